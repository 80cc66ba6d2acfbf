/*
 * Reads and changes how agents may use one item, and turns vault results into sentences for the
 * owner. Setters check what they can without the vault, then take a guard on the unlocked vault,
 * have the proof checked against the exact action, and only then write. Where the action depends
 * on vault contents, as for variable bindings, the guard comes first and the proof is checked
 * under it. The listing methods hold the slot's mutex while they walk the items. Correcting a
 * waiting run goes through the approval queue instead of writing a setting.
 */
#include "owner/store_session/declarations.hpp"

#include <fmt/format.h>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/http.hpp"
#include "broker/proxy_per_run/swap.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/text.hpp"
#include "owner/store_session/item_reading.hpp"
#include "owner/store_session/one_time_codes.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/declarations/suggestions.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;
using vault::agents::Environment;

// For the methods that lock the slot directly and so have to word the locked case themselves.
constexpr std::string_view kLocked = "The vault is locked. Unlock it first.";
// One answer for three cases in correct_environment: an environment that is not offered, a run
// that is not pending, and a run that was settled before the approval arrived.
constexpr std::string_view kNotWaiting = "The question no longer offers this correction.";

ModelError invalid(std::string_view message) { return fail("invalid_input", message); }

// The catalogue returns a Suggestion even when it knows nothing, so one set field is what makes it
// count. An environment alone is enough.
bool names_something(const vault::providers::Suggestion& s) {
  return s.provider || s.environment || s.risk || s.scope || s.reversibility;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> reporting_operations() {
  return {{"get_sales_summary", "Read one sales summary for one project and one date range."},
          {"get_report_job_status", "Read the state of one report job."}};
}

// With raised set, neither the correction's kind nor its proposed word is looked at. Without it,
// only an environment correction counts: a project correction that proposes "development" gives
// nullopt, although the word would parse.
std::optional<Environment> suggestion_environment(const vault::agent_items::Correction& correction, bool raised) {
  if (raised) {
    // Facts that are not an object take the same way out as a missing key, since end() stands for
    // both.
    const auto it = correction.facts.is_object() ? correction.facts.find("raised_from") : correction.facts.end();
    // The type has to be checked first because get_ref throws on a value that is not a string. A
    // raised_from of 3 therefore gives nullopt.
    if (it == correction.facts.end() || !it->is_string()) return std::nullopt;
    return vault::agents::parse<Environment>(it->get_ref<const std::string&>());
  }
  if (correction.kind != vault::agent_items::CorrectionKind::Environment) return std::nullopt;
  return vault::agents::parse<Environment>(correction.proposed);
}

// A stored declaration wins in every field, the project included, and the project argument is then
// ignored. Without one, the argument is trimmed and used, and a suggestion may replace the
// cautious defaults.
DeclarationForm DeclarationForm::for_item(
    const std::optional<std::pair<vault::agents::Declaration, std::optional<std::string>>>& declared,
    const vault::providers::Suggestion& suggestion, std::string_view project) {
  DeclarationForm form;
  const bool suggests = names_something(suggestion);
  if (declared) {
    const auto& [d, provider] = *declared;
    form.project = d.project;
    form.provider = provider;
    form.risk = d.risk;
    form.scope = d.scope;
    form.reversibility = d.reversibility;
    form.environment = d.environment;
    form.declared = true;
    // Attached only, never merged: the stored values above stay as they are even where the
    // suggestion differs.
    if (suggests) form.suggestion = suggestion;
    return form;
  }
  form.project = std::string(text::trim_white_space(project));
  if (suggests) {
    const auto prefilled = suggestion.prefilled();
    form.provider = prefilled.provider;
    form.risk = prefilled.risk;
    form.scope = prefilled.scope;
    form.reversibility = prefilled.reversibility;
    form.environment = prefilled.environment;
    form.suggestion = suggestion;
  }
  return form;
}

// A success that holds nullopt means that the item has no declaration; an error means that the
// vault could not be read.
ModelResult<std::optional<vault::agents::Declaration>> OwnerSession::declaration(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto d = (*guard)->declaration(item);
  if (!d) return std::unexpected(map_err(d.error()));
  return std::move(*d);
}

// Gathers the item's project field, the catalogue's suggestion and any stored declaration, and
// leaves the choice between them to for_item.
ModelResult<DeclarationForm> OwnerSession::declaration_form(std::int64_t item) {
  std::string project;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto value = plain_value(**guard, item, "project");
    if (!value) return std::unexpected(value.error());
    project = std::move(*value);
  }
  // The first guard ended with the block above, so the two are never held together. This second
  // call can fail on its own and is checked again.
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // Has to come before the cast: as an unsigned number, -1 would become 18446744073709551615.
  if (item < 1) return std::unexpected(invalid_input());
  auto suggestion = (*guard)->suggest_declaration(static_cast<std::uint64_t>(item));
  if (!suggestion) return std::unexpected(map_err(suggestion.error()));
  auto stored = (*guard)->declaration(item);
  if (!stored) return std::unexpected(map_err(stored.error()));
  std::optional<std::pair<vault::agents::Declaration, std::optional<std::string>>> declared;
  if (*stored) {
    // The provider is stored apart from the declaration, so it is read separately, and only when a
    // declaration exists.
    auto provider = (*guard)->declaration_provider(item);
    if (!provider) return std::unexpected(map_err(provider.error()));
    declared.emplace(**stored, *provider);
  }
  return DeclarationForm::for_item(declared, *suggestion, project);
}

// Replaces the item's declaration with the form's values. The form's declared flag is not
// consulted, so a first save and a later change take the same path.
ModelStatus OwnerSession::set_declaration(std::int64_t item, const DeclarationForm& form, OwnerProof proof) {
  const std::string_view project = text::trim_white_space(form.project);
  if (project.empty()) return std::unexpected(invalid("Type the project name."));
  // A missing provider is allowed; a given one must match a catalogue id exactly, letter case
  // included.
  if (form.provider && vault::providers::find(*form.provider) == nullptr) {
    return std::unexpected(invalid("The provider is not known."));
  }
  std::optional<vault::suggestions::SuggestedDeclaration> prefilled;
  // Worked out again from the suggestion the form carried, not from a fresh lookup, so the save
  // compares the owner's choices with what the form was filled from.
  if (form.suggestion) prefilled = form.suggestion->prefilled();
  // The proof is tied to this item. set_connector asks for the same kind of action.
  auto guard = unlocked_for(std::move(proof), act::ChangeItemAgentSettings{static_cast<std::uint64_t>(item)});
  if (!guard) return std::unexpected(guard.error());
  vault::agents::Declaration declaration;
  declaration.project = std::string(project);
  declaration.environment = form.environment;
  declaration.risk = form.risk;
  declaration.scope = form.scope;
  declaration.reversibility = form.reversibility;
  if (auto saved = (*guard)->save_declaration(item, declaration, form.provider, prefilled); !saved) {
    return std::unexpected(map_err(saved.error()));
  }
  return {};
}

// Only a convenience for filling in a form: a locked vault, an unknown item and an item without a
// provider all give an empty list. The provider may come from the stored declaration or from a
// suggestion.
std::vector<std::string> OwnerSession::suggested_placeholder_hosts(std::int64_t item) {
  auto form = declaration_form(item);
  if (!form || !form->provider) return {};
  const auto hosts = vault::providers::known_hosts(*form->provider);
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

ModelResult<std::vector<ConnectorRow>> OwnerSession::connectors() {
  std::lock_guard lock(slot_->mutex);
  // No vault in the slot and a locked vault get the same answer. The null test must come first.
  if (!slot_->vault || slot_->vault->is_locked()) return std::unexpected(fail("vault_locked", kLocked));
  Vault& vault = *slot_->vault;
  auto items = all_items(vault);
  if (!items) return std::unexpected(items.error());
  std::vector<ConnectorRow> rows;
  for (auto& [id, title] : *items) {
    auto destination = vault.destination(id);
    // One failed read fails the whole list, so a caller never takes a partial list for a complete
    // one.
    if (!destination) return std::unexpected(map_err(destination.error()));
    // Skips items without a destination and those stored under another profile. connector() does
    // not filter by profile.
    if (!*destination || (*destination)->profile != kReportingProfile) continue;
    rows.push_back(ConnectorRow{id, std::move(title), (*destination)->base_url, std::string(kReportingLabel),
                                reporting_operations()});
  }
  return rows;
}

ModelResult<std::optional<vault::agents::Destination>> OwnerSession::connector(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto destination = (*guard)->destination(item);
  if (!destination) return std::unexpected(map_err(destination.error()));
  return std::move(*destination);
}

// The checks run from cheap to costly: profile and address need no vault, then comes the proof,
// and the item's kind is read last because that needs the unlocked vault.
ModelStatus OwnerSession::set_connector(std::int64_t item, std::string_view profile, std::string_view base_url,
                                        OwnerProof proof) {
  if (profile != kReportingProfile) return std::unexpected(invalid("The connector profile is not known."));
  const std::string_view url = text::trim_white_space(base_url);
  if (auto checked = http::parse_destination(url); !checked) return std::unexpected(invalid(checked.error()));
  auto guard = unlocked_for(std::move(proof), act::ChangeItemAgentSettings{static_cast<std::uint64_t>(item)});
  if (!guard) return std::unexpected(guard.error());
  auto details = (*guard)->details(item);
  if (!details) return std::unexpected(map_err(details.error()));
  if (details->kind != vault::CredentialKind::ApiKey) {
    return std::unexpected(invalid("This connector needs an API key item."));
  }
  if (auto set = (*guard)->set_destination(item, kReportingProfile, url); !set) {
    return std::unexpected(map_err(set.error()));
  }
  return {};
}

ModelStatus OwnerSession::clear_connector(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = (*guard)->clear_destination(item); !cleared) return std::unexpected(map_err(cleared.error()));
  return {};
}

ModelResult<std::optional<vault::agents::EnvBinding>> OwnerSession::env_binding(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto binding = (*guard)->env_binding(item);
  if (!binding) return std::unexpected(map_err(binding.error()));
  return std::move(*binding);
}

// hosts chooses the delivery: nullopt gives the run the real value, a list gives it a placeholder.
// An empty list is not the same as nullopt and is refused. Nothing is written until name, hosts,
// proof and, for a placeholder, the value itself have passed.
ModelStatus OwnerSession::set_env_binding(std::int64_t item, std::string_view name, std::string_view field,
                                          const std::optional<std::vector<std::string>>& hosts, OwnerProof proof) {
  const std::string_view trimmed = text::trim_white_space(name);
  const std::string default_name = vault::agents::default_env_name(item);
  // The item's own default name is let through by comparison because checked_env_name refuses
  // names of that form. Item 7 may use TOVREL_ITEM_7, but item 8 may not.
  if (!trimmed.empty() && trimmed != default_name && !vault::agents::checked_env_name(trimmed)) {
    return std::unexpected(invalid(
        "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted."));
  }
  if (hosts) {
    bool fine = !hosts->empty() && hosts->size() <= kMaxPlaceholderHosts;
    for (const auto& host : *hosts) fine = fine && vault::agents::parse_placeholder_host(host).has_value();
    if (!fine) {
      return std::unexpected(
          invalid("Type 1 to 16 hosts, one per line, such as api.example.com or uploads.example.com:8443."));
    }
  }
  // Taken before the proof check because the action says whether the field holds a setup key, and
  // only the vault knows that.
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  const bool setup_key = owner_store::holds_setup_key(**guard, static_cast<std::uint64_t>(item), field);
  const auto delivery = hosts ? vault::agents::EnvDelivery::placeholder(*hosts) : vault::agents::EnvDelivery::value();
  // The action carries the trimmed name as typed, before a default name is turned into an empty
  // one, and the delivery with its hosts. A proof made for the real value does not fit a
  // placeholder, nor one made for other hosts.
  const OwnerAction action =
      act::BindVariable{std::string(field), std::string(trimmed), delivery, static_cast<std::uint64_t>(item), setup_key};
  // Must stay ahead of reveal below, so that the secret is not read for a call whose proof fails.
  if (auto checked = check_proof(**guard, proof, action, clock_()); !checked) return checked;
  if (hosts) {
    auto value = (*guard)->reveal(item, field);
    if (!value) return std::unexpected(map_err(value.error()));
    // Only whether a placeholder can be made matters here; the value is wiped with `value`.
    if (!broker::proxy::swap::mint_placeholder(value->view())) {
      return std::unexpected(invalid(
          "This value is too short to hide behind a placeholder. Use the real value, or a key with at least 16 "
          "random characters."));
    }
  }
  // A default name is stored as an empty one, the same as when nothing was typed, and is worked
  // out from the item id on reading.
  const std::string_view stored = trimmed == default_name ? std::string_view() : trimmed;
  if (auto set = (*guard)->set_env_binding_with(item, stored, field, hosts); !set) {
    // Singled out because here the clash is over the variable name, which the owner can change.
    if (set.error() == VaultErrorKind::AlreadyExists) {
      return std::unexpected(fail("already_exists", "Another item already uses this variable name."));
    }
    return std::unexpected(map_err(set.error()));
  }
  return {};
}

ModelStatus OwnerSession::clear_env_binding(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = (*guard)->clear_env_binding(item); !cleared) return std::unexpected(map_err(cleared.error()));
  return {};
}

ModelResult<std::vector<BoundItem>> OwnerSession::env_bound_items() {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault || slot_->vault->is_locked()) return std::unexpected(fail("vault_locked", kLocked));
  Vault& vault = *slot_->vault;
  auto items = all_items(vault);
  if (!items) return std::unexpected(items.error());
  std::vector<BoundItem> bound;
  for (auto& [id, title] : *items) {
    auto binding = vault.env_binding(id);
    if (!binding) return std::unexpected(map_err(binding.error()));
    if (!*binding) continue;
    // process_env_name turns an empty stored name into the item's default, so the row shows the
    // name a run sees.
    bound.push_back(BoundItem{std::move(title), id, vault::agents::process_env_name(id, (*binding)->env_name)});
  }
  return bound;
}

// Reads the binding over the vault's connection instead of through env_binding. The lock is tested
// before the id, so a locked vault is reported even for item 0.
ModelResult<std::optional<vault::agents::EnvBinding>> OwnerSession::process_binding(std::int64_t item) {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault || slot_->vault->is_locked()) return std::unexpected(fail("vault_locked", kLocked));
  auto conn = slot_->vault->connection();
  if (!conn) return std::unexpected(fail("vault_locked", kLocked));
  if (item < 1) return std::unexpected(invalid_input());
  auto binding = vault::agents::process_binding_in(**conn, item);
  if (!binding) return std::unexpected(map_err(binding.error()));
  return std::move(*binding);
}

ModelStatus OwnerSession::correct_environment(ApprovalQueue& queue, const broker::approvals::PendingRun& run,
                                              std::int64_t item, Environment environment, OwnerProof proof) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  // Staging, for example, is turned away here, before the queue or the proof is looked at.
  if (environment != Environment::Development && environment != Environment::Production) {
    return std::unexpected(fail("not_waiting", kNotWaiting));
  }
  const auto item_id = static_cast<std::uint64_t>(item);
  const OwnerAction action = act::MarkDevelopment{run.id, item_id};
  const Instant now = clock_();
  // The result has two layers: an empty outer one means that the queue has no such pending run for
  // this item, while the inner one carries the outcome of the proof check.
  auto checked = queue.with_pending_development(run, item_id, [&] { return check_proof(**guard, proof, action, now); });
  if (!checked) return std::unexpected(fail("not_waiting", kNotWaiting));
  if (!*checked) return std::unexpected(checked->error());
  // Built from the proof that was just checked and the digest of this run's request, which ties
  // the approval to that request.
  auto approval = broker::approvals::owner_auth::approval_proof(proof, slot_, queue.request_digest(run.id), 0);
  // The run may have been settled since the check above, as the two queue calls are separate, so a
  // refusal here is again "not waiting".
  if (!queue.classify_and_approve(run, static_cast<std::uint8_t>(environment), item_id, std::move(approval))) {
    return std::unexpected(fail("not_waiting", kNotWaiting));
  }
  return {};
}

}  // namespace tovrel::owner::owner_store
