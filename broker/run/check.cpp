/*
 * Decides whether an agent's request to run a command may use the vault items it names, and later
 * records that use. check_inner validates the request, resolves the working directory and the
 * project, reads the agent's view once, and then hands the items one by one to check_item. That
 * function either returns a refusal, which ends the whole check, or appends its results to the
 * Checked being built. One set of variable names is shared across the items, so a clash between
 * two credentials is caught as well as one within a single credential. store_uses takes the
 * finished Checked and writes usage rows whose command text has gone through a mask built from the
 * items' secret values.
 */
#include "broker/run/check.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "broker/run/request.hpp"
#include "broker/run/rules.hpp"
#include "common/text.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/otp.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::broker::run {

namespace {

using vault::agents::Environment;
using vault::policy::DeclarationSource;

Refusal refuse(std::string code, std::string message) { return Refusal{std::move(code), std::move(message)}; }

std::unexpected<Refusal> refused(std::string code, std::string message) {
  return std::unexpected(refuse(std::move(code), std::move(message)));
}

// Used both for an id that is not in the vault and for an item hidden from the agent, so the
// refusal does not tell the agent which of the two it met.
std::string not_granted(std::uint64_t id) { return fmt::format("The owner did not let this agent use item {}.", id); }

// Letters and digits only, letters in lower case: how project names are compared.
std::string reduced(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The casts to unsigned char matter: a negative char passed to isalnum or tolower is undefined
    // behaviour. For example, "My-App 2" becomes "myapp2".
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A default environment gives true whatever the risk source is. Otherwise a risk that was set
// explicitly gives false. With a default risk, only an environment set by the owner can still give
// false, and only when it is neither Staging nor Production: owner plus Staging gives true.
bool needs_certain_kind(const std::optional<vault::agents::Declaration>& declaration,
                        const vault::policy::DeclarationSources& sources) {
  if (sources.environment == DeclarationSource::Default) return true;
  if (sources.risk != DeclarationSource::Default) return false;
  if (sources.environment != DeclarationSource::Owner || !declaration) return true;
  return declaration->environment == Environment::Staging || declaration->environment == Environment::Production;
}

// The run's names so far; a second use of a name is a refusal.
bool insert_name(std::set<std::string>& names, const std::string& name) { return names.insert(name).second; }

// Runs the refusals for one item in order and fills its entries in out. The id must be in
// run.items, run.codes or both. A refusal can leave names and out.env_names partly extended, so
// the caller must drop out when this fails.
std::expected<void, Refusal> check_item(vault::Vault& vault, const CheckInputs& in, const vault::exceptions::AgentView& view,
                                        std::uint64_t id, std::set<std::string>& names, Checked& out) {
  const auto& run = in.request->run;
  const auto sid = static_cast<std::int64_t>(id);
  const bool in_items = std::find(run.items.begin(), run.items.end(), id) != run.items.end();
  const bool in_codes = std::find(run.codes.begin(), run.codes.end(), id) != run.codes.end();

  // Id 0 counts as not found without asking the vault.
  auto details = id == 0 ? vault::Result<vault::ItemDetails>(std::unexpected(vault::VaultError(vault::VaultErrorKind::NotFound)))
                         : vault.details(sid);
  if (!details) {
    if (details.error() == vault::VaultErrorKind::NotFound) return refused("not_granted", not_granted(id));
    return refused("broker_error", "The broker cannot read the credential revision.");
  }
  if (!view.is_visible(id)) return refused("not_granted", not_granted(id));
  // A failed read refuses just like a pending review, so an unknown state does not let the item
  // through. The archive test below follows the same pattern.
  if (auto review = vault.needs_review(sid); !review || *review) {
    return refused("review_required",
                   fmt::format("The vault was restored from a backup. The owner must review the agent settings of item {} "
                               "in Tovrel (open the credential, Confirm settings) before an agent can use it.",
                               id));
  }
  if (auto archived = vault.is_archived(sid); !archived || *archived) {
    return refused("item_archived", fmt::format("The owner archived item {} in Tovrel. An archived credential stays in "
                                                "the vault, but agents cannot use it.",
                                                id));
  }
  ItemAuthorization auth;
  auth.includes_value = in_items;
  // A negative revision is raised to 0 before the cast; otherwise -1 would become
  // 18446744073709551615.
  auth.revision = static_cast<std::uint64_t>(std::max<std::int64_t>(details->revision, 0));
  if (in_codes) {
    // The result has two layers: an outer error means the detail cannot be determined, while an
    // empty inner value means the item has none.
    auto field = vault.code_field(sid);
    if (!field) return refused("invalid_code", "The item must have exactly one readable one-time password detail.");
    if (!*field) return refused("no_code", fmt::format("Item {} has no one-time password detail.", id));
    auth.code_field = **field;
  }
  std::vector<vault::agents::EnvBinding> extra;
  // A fill run checks its site and leaves extra empty. Items requested only for their code also
  // get no extra bindings, because those belong to the item's value.
  if (in.fill) {
    if (auto message = in.fill->validate_site(vault)) return refused("refused", *message);
  } else if (in_items) {
    auto bindings = vault.run_extra_bindings(sid);
    if (!bindings) {
      const auto& kind = bindings.error().kind;
      const std::string message = bindings.error().message(id);
      if (std::holds_alternative<vault::run_bindings::RunBindingError::ShortLivedEnabled>(kind)) {
        return refused("lease_failed", message);
      }
      if (std::holds_alternative<vault::run_bindings::RunBindingError::Unusable>(kind)) return refused("needs_field", message);
      return refused("broker_error", message);
    }
    extra = std::move(*bindings);
  }

  // Picks the main variable. For item 7, a code-only request gives TOVREL_ITEM_7_OTP, a fill gives
  // TOVREL_BROWSER_7 with the password field, and other requests take the stored process binding
  // or else TOVREL_ITEM_7 with an empty field. The code-only branch dereferences code_field, which
  // was set above because the id is then in run.codes.
  if (!in_items) {
    auth.binding = vault::agents::EnvBinding{sid, code_variable(id), *auth.code_field, vault::agents::EnvDelivery::value()};
  } else if (in.fill) {
    auth.binding = vault::agents::EnvBinding{sid, fmt::format("TOVREL_BROWSER_{}", id), "password",
                                             vault::agents::EnvDelivery::value()};
  } else {
    auto conn = vault.connection();
    if (!conn) return refused("broker_error", "The broker cannot read the process field.");
    auto binding = vault::agents::process_binding_in(**conn, sid);
    if (!binding) return refused("broker_error", "The broker cannot read the process field.");
    if (*binding) auth.binding = std::move(**binding);
    else auth.binding = vault::agents::EnvBinding{sid, fmt::format("TOVREL_ITEM_{}", id), "", vault::agents::EnvDelivery::value()};
  }
  // Catches the fallback binding made just above, whose field is empty, as well as a stored
  // binding without a field.
  if (auth.binding.field.empty()) {
    return refused("needs_field", fmt::format("The owner must select one secret field for item {} in Tovrel before a "
                                              "process can use it.",
                                              id));
  }

  const auto duplicate = [](const std::string& name) {
    return refused("duplicate_env_name", fmt::format("Two requested credentials use the process variable {}. The owner "
                                                     "must select different variable names in Tovrel before this run.",
                                                     name));
  };
  if (!insert_name(names, auth.binding.env_name)) return duplicate(auth.binding.env_name);
  for (const auto& e : extra) {
    if (!insert_name(names, e.env_name)) return duplicate(e.env_name);
  }
  for (const auto& e : extra) out.env_names.push_back(e.env_name);
  // Only an item requested for both value and code needs this second name. For a code-only item
  // the main binding already holds the code variable, and inserting it again would be refused as a
  // duplicate of itself.
  if (in_items && in_codes) {
    const auto code_name = code_variable(id);
    if (!insert_name(names, code_name)) {
      return refused("duplicate_env_name", "A code variable conflicts with another process variable.");
    }
    out.env_names.push_back(code_name);
  }

  auto declaration = vault.declaration(sid);
  if (!declaration) return refused("broker_error", "The broker cannot read the owner declaration.");
  auth.declaration = *declaration;
  auto always = vault.always_ask(sid);
  auto sources = vault.declaration_sources(sid);
  auto host_field = vault.item_host_field(sid);
  if (!always || !sources || !host_field) return refused("broker_error", "The broker cannot read the settings of the credential.");
  auth.always_ask = *always;
  auth.sources = *sources;
  auth.host_field = *host_field;
  // Standing comes from this agent's view, whereas always_ask above is read for the item alone;
  // both are kept because either can be set without the other.
  auth.standing = view.always_ask.contains(id) ? vault::exceptions::Standing::AlwaysAsk : vault::exceptions::Standing::Normal;

  std::optional<vault::agents::Declaration> model;
  // The model list gets the declaration after judged has weighed it by its sources, while auth
  // keeps it as read from the vault. Without a declaration the entry stays empty, but it is still
  // appended.
  if (auth.declaration) model = auth.sources.judged(*auth.declaration);

  ItemFacts facts;
  facts.title = in_codes ? fmt::format("{} (includes one-time code)", details->title) : details->title;
  facts.includes_code = in_codes;
  facts.always_ask = auth.always_ask;
  facts.standing = auth.standing;
  // At most one of the two production facts is true: Production set by the owner sets production,
  // and Production that is merely the default sets default_production.
  const bool declared_production = auth.declaration && auth.declaration->environment == Environment::Production;
  facts.production = declared_production && auth.sources.environment != DeclarationSource::Default;
  facts.default_production = declared_production && auth.sources.environment == DeclarationSource::Default;
  facts.needs_certain_kind = needs_certain_kind(auth.declaration, auth.sources);

  auto provider = vault.declaration_provider(sid);
  if (!provider) return refused("broker_error", "The broker cannot read the credential provider.");
  auth.provider = *provider;
  std::vector<std::string> hosts;
  if (auth.provider) {
    for (const auto& h : vault::providers::known_hosts(*auth.provider)) hosts.push_back(h);
  }
  // Placeholder hosts are added to the provider's known hosts only if they parse and are not
  // listed yet.
  if (const auto* placeholder_hosts = auth.binding.delivery.hosts()) {
    for (const auto& h : *placeholder_hosts) {
      if (vault::agents::parse_placeholder_host(h) && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) {
        hosts.push_back(h);
      }
    }
  }
  // Without hosts, neither list gets an entry, even when the binding is not delivered by value.
  if (!hosts.empty()) {
    out.provider_hosts.push_back(shell_risk::ProviderHosts{auth.binding.env_name, hosts});
    if (!auth.binding.delivery.is_value()) out.placeholder_env_names.push_back(auth.binding.env_name);
  }
  // Hosts that cannot be normalized are left out of the facts but stay in provider_hosts. Sorting
  // must come before unique, which removes only adjacent duplicates.
  for (const auto& h : hosts) {
    if (auto normal = vault::answers::normal_host(h)) facts.hosts.push_back(*normal);
  }
  if (auth.host_field) facts.hosts.push_back(*auth.host_field);
  std::sort(facts.hosts.begin(), facts.hosts.end());
  facts.hosts.erase(std::unique(facts.hosts.begin(), facts.hosts.end()), facts.hosts.end());

  // A mismatch is recorded as a fact and does not refuse the run. A blank project in the
  // declaration is not compared.
  if (out.project && auth.declaration) {
    const auto declared = text::trim_white_space(auth.declaration->project);
    if (!declared.empty() && !project_matches(declared, *out.project)) facts.project_mismatch = std::string(declared);
  }

  // The name is copied before auth is moved away on the next line. The four lists after it grow
  // together, and only once nothing can refuse any more, so index i in each belongs to
  // out.items[i]. env_names has no such alignment, since an item may add several names.
  out.env_names.push_back(auth.binding.env_name);
  out.authorizations.push_back(std::move(auth));
  out.facts.push_back(std::move(facts));
  out.model_declarations.push_back(std::move(model));
  out.extra_bindings.push_back(std::move(extra));
  return {};
}

}  // namespace

std::string code_variable(std::uint64_t item_id) { return fmt::format("TOVREL_ITEM_{}_OTP", item_id); }

// Resolves symbolic links and requires an existing directory. File system errors come back as an
// empty result instead of an exception.
std::optional<std::filesystem::path> canonical_dir(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec) || ec) return std::nullopt;
  return canonical;
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return canonical_dir(home);
}

// A declared absolute path matches by its resolved root or, failing that (for instance when the
// directory is gone), by exact text against the project key. Other text is compared in reduced
// form with the label and the root's directory name, so "Web Shop" matches a root ending in
// web-shop.
bool project_matches(std::string_view declared, const project::Project& project) {
  if (declared.starts_with("/")) {
    const auto canonical = canonical_dir(std::filesystem::path(declared));
    if (canonical && project::same_root(*canonical, project.root)) return true;
    return std::filesystem::path(declared).string() == project.key;
  }
  const auto name = reduced(declared);
  return name == reduced(project.label) || name == reduced(project.root.filename().string());
}

std::expected<Checked, Refusal> check_inner(vault::Vault& vault, const CheckInputs& in) {
  if (auto message = validate(*in.request)) return refused("invalid_request", *message);
  auto cwd = canonical_dir(in.request->run.cwd);
  if (!cwd) return refused("invalid_request", "The working directory does not exist.");

  const auto agent_settings = [] { return refused("broker_error", "The broker cannot read the agent settings."); };
  auto conn = vault.connection();
  // The upper bound keeps the id within a signed 64-bit integer, the type store_uses casts it to.
  if (!conn || in.agent->id == 0 || in.agent->id > static_cast<std::uint64_t>(INT64_MAX)) return agent_settings();
  auto view = vault::exceptions::view_in(**conn, in.agent->id);
  if (!view) return agent_settings();

  Checked out;
  out.agent = *in.agent;
  out.vault_epoch = vault.epoch();
  out.vault_path = vault.path();
  out.cwd = *cwd;
  // This has to run before the item loop, because check_item compares declarations with
  // out.project. Without a project_of callback the project stays empty and no mismatch is
  // reported.
  if (in.project_of) {
    const auto home = home_dir();
    out.project = in.project_of(*cwd, home ? std::optional<std::string>(home->string()) : std::nullopt);
  }
  out.items = all_items(*in.request);
  std::set<std::string> names;
  for (const auto id : out.items) {
    if (auto checked = check_item(vault, in, *view, id, names, out); !checked) return std::unexpected(checked.error());
  }
  // Gives the working directory relative to the project root, or "." when it is the root or lies
  // outside it. With root /w/app, /w/app/src gives "src", while /w/other gives "../other" and is
  // replaced by ".".
  const auto& root = out.project ? out.project->root : out.cwd;
  auto rest = out.cwd.lexically_relative(root);
  if (rest.empty() || rest.string().starts_with("..")) rest = out.cwd.lexically_relative(out.cwd);
  out.cwd_rel = rest.empty() || rest == "." ? "." : rest.string();
  return out;
}

// Works on a best-effort basis and reports nothing to the caller. If the secret values cannot be
// read, no row is written at all, because the command could not be masked.
void store_uses(vault::Vault& vault, const UseRecord& use) {
  const auto hosts = run_hosts(use.request->run.command);
  std::vector<std::int64_t> ids;
  for (const auto id : use.checked->items) ids.push_back(static_cast<std::int64_t>(id));
  auto values = vault.secret_values(ids);
  if (!values) return;
  std::string summary;
  {
    // The block ends the mask's life, and with it the values moved into it, before any row is
    // written.
    const vault::usage::CommandMask mask(std::move(*values));
    summary = mask.summary(fmt::format("{}", fmt::join(use.request->run.command, " ")), 256);
  }
  for (const auto id : ids) {
    // An item whose details can no longer be read gets no row; the others are still recorded.
    if (!vault.details(id)) continue;
    vault::usage::NewItemUse row;
    row.item_id = id;
    row.agent_id = static_cast<std::int64_t>(use.checked->agent.id);
    row.agent_name = use.checked->agent.name;
    if (use.checked->project) {
      row.project_key = use.checked->project->key;
      row.project_label = use.checked->project->label;
    }
    row.action_kind = use.action;
    row.command = summary;
    row.hosts = hosts;
    row.outcome = use.outcome;
    row.decided_by = use.decided_by;
    row.answered_on = use.answered_on;
    row.decision_log_id = use.decision_log_id;
    // One row that cannot be written does not stop the others.
    (void)vault.record_item_use(row);
  }
}

}  // namespace tovrel::broker::run
