/*
 * Turns an agent's request for one item into a stored request card, or into a refusal. create runs
 * its checks one after another and stops at the first that fails; the card goes to the vault only
 * as the last step, so an earlier refusal stores no card. A missing folder, project or host list
 * does not refuse the request but narrows the card to a denial. create_with_source turns the
 * outcome into the wire answer, and dispatch_legacy rebuilds an older request as a ScopedRequest
 * and sends it down the same path.
 */
#include "broker/access_once/requests.hpp"

#include <algorithm>
#include <system_error>

#include "broker/access_once/admission.hpp"
#include "broker/access_once/answers.hpp"
#include "common/text.hpp"
#include "companion/membership.hpp"
#include "questions/envelope.hpp"
#include "vault/access/access.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::access_once {

namespace {

namespace ar = vault::access_request;
using agent::wire::WireResponse;
using vault::VaultErrorKind;

// The vault replaces it with the id it assigns before it validates and stores the card.
constexpr std::string_view kUnassignedRequestId = "1";

constexpr std::string_view kNote =
    "Access consent only. The bouncer still checks each command. Query status, then explicitly attach "
    "access_request_id to one matching one-item run. Cancel if abandoning this request.";

// Why a step failed: the vault was busy (budget or another active scope), or anything else.
enum class Refusal { Busy, NotVisible };

template <class T>
using Step = std::expected<T, Refusal>;

// Folds every vault error except Busy into NotVisible, so the agent cannot tell a failed lookup
// from an item that is hidden from it.
std::unexpected<Refusal> refused(VaultErrorKind kind) {
  return std::unexpected(kind == VaultErrorKind::Busy ? Refusal::Busy : Refusal::NotVisible);
}
std::unexpected<Refusal> not_visible() { return std::unexpected(Refusal::NotVisible); }

vault::ActionKind action_kind(agent::wire::AccessAction action) {
  switch (action) {
    case agent::wire::AccessAction::Read: return vault::ActionKind::Read;
    case agent::wire::AccessAction::Change: return vault::ActionKind::Change;
    case agent::wire::AccessAction::Deploy: return vault::ActionKind::Deploy;
    case agent::wire::AccessAction::Delete: return vault::ActionKind::Delete;
  }
  // Reached only by a value outside the four cases, which is then recorded as a read. With no
  // default label, a compiler can warn when a new action has no case.
  return vault::ActionKind::Read;
}

// An item is hidden either because the agent has a visible set that lacks it, or because a Never
// exception names it. An empty visible set pointer or optional hides nothing by itself, and a
// Never exception wins even over an item that the set contains.
Step<bool> hidden_from(vault::Vault& v, std::int64_t agent_id, std::int64_t item_id) {
  auto visible = v.visible_items_for_agent(agent_id);
  if (!visible) return refused(visible.error().kind());
  if (*visible && !(*visible)->contains(static_cast<std::uint64_t>(item_id))) return true;
  auto exceptions = v.query_exceptions(vault::exceptions::kExceptionsByAgent, agent_id);
  if (!exceptions) return refused(exceptions.error().kind());
  return std::ranges::any_of(*exceptions, [&](const auto& e) {
    return e.item_id == static_cast<std::uint64_t>(item_id) && e.kind == vault::exceptions::ExceptionKind::Never;
  });
}

// A requested host is covered by a binding host of the same port whose name it equals or
// lies below.
bool covered(std::string_view requested, const std::vector<std::string>& binding_hosts) {
  // A requested host that does not parse counts as not covered, so the request is refused.
  const auto want = vault::agents::parse_placeholder_host(requested);
  if (!want) return false;
  return std::ranges::any_of(binding_hosts, [&](const std::string& text) {
    const auto have = vault::agents::parse_placeholder_host(text);
    if (!have || have->port != want->port) return false;
    // The dot is what makes this a test for a subdomain: with a binding for stripe.com,
    // api.stripe.com ends with ".stripe.com" and passes, while evilstripe.com ends only with
    // "stripe.com" and fails.
    return want->host == have->host || want->host.ends_with("." + have->host);
  });
}

// The environment that goes on the card. An item without a declaration is Unconfirmed, development
// and staging are taken as declared, and an item declared local ends the request.
Step<ar::Environment> environment_of(vault::Vault& v, std::int64_t item_id) {
  auto declared = v.declaration(item_id);
  if (!declared) return refused(declared.error().kind());
  if (!*declared) return ar::Environment::Unconfirmed;
  switch ((*declared)->environment) {
    case vault::agents::Environment::Local: return not_visible();
    case vault::agents::Environment::Development: return ar::Environment::Development;
    case vault::agents::Environment::Staging: return ar::Environment::Staging;
    // Production leaves the switch because it needs a second look at where the declaration came
    // from.
    case vault::agents::Environment::Production: break;
  }
  auto sources = v.declaration_sources(item_id);
  if (!sources) return refused(sources.error().kind());
  // Production that was only filled in as a default is shown as Unconfirmed, so the owner does not
  // read it as something that was really declared.
  return sources->environment == vault::policy::DeclarationSource::Default ? ar::Environment::Unconfirmed
                                                                           : ar::Environment::Production;
}

// The vault's sync identity: its id from the sync records, its name from its file.
Step<std::pair<std::string, std::string>> sync_identity(vault::Vault& v) {
  auto conn = v.connection();
  if (!conn) return refused(conn.error().kind());
  auto row = (*conn)->prepare("SELECT vault_id FROM sync_meta WHERE id = 1");
  if (!row) return not_visible();
  auto stepped = row->step();
  // A failed read and a missing row end the same way, so a vault without this sync_meta row cannot
  // create scoped requests.
  if (!stepped || !*stepped) return not_visible();
  return std::pair(row->column_text(0), v.path().stem().string());
}

// Who asks, as the owner's other devices see it: this computer in the vault's questions team and
// the id of the key that seals the question. A vault without a membership asks as a
// local Mac, and one without a question key names no key.
struct Asking {
  std::string team_id = "local";
  ar::Asker asker{"00000000-0000-0000-0000-000000000000", 1, "this computer"};
  std::string key_id = "0000000000000000";
};

Step<Asking> asking(vault::Vault& v) {
  Asking out;
  auto membership = relay::membership::questions_membership(v);
  if (!membership) return refused(membership.error().kind());
  // Each lookup that finds something replaces part of the defaults. A membership without a device
  // record therefore keeps the default device id and name next to the real relay device id.
  if (*membership) {
    out.team_id = (*membership)->team_id;
    out.asker.relay_device_id = static_cast<std::uint64_t>((*membership)->device_id);
    auto mac = relay::membership::this_device(v, **membership);
    if (!mac) return refused(mac.error().kind());
    // The right side is built before the assignment, so it still reads the relay device id set
    // above and carries it over.
    if (*mac) out.asker = {(*mac)->uuid, out.asker.relay_device_id, short_text((*mac)->name, 64)};
  }
  auto key = v.question_key();
  if (!key) return refused(key.error().kind());
  if (*key) out.key_id = (*key)->key_id();
  return out;
}

Step<std::pair<std::uint64_t, bool>> create(vault::Vault& v, const ScopedRequest& request,
                                            const ProjectOf& project_of, const std::optional<std::string>& home) {
  const std::int64_t item_id = request.item_id;
  // Later steps also use these details: the title and revision on the card come from this read.
  auto details = v.details(item_id);
  if (!details) return refused(details.error().kind());
  if (!v.connection() || request.agent.id < 1) return not_visible();

  // Must come before hidden_from and the policy digest, which cast the id to unsigned; a negative
  // id would become a huge positive one there.
  if (item_id < 1) return not_visible();
  auto hidden = hidden_from(v, request.agent.id, item_id);
  if (!hidden) return std::unexpected(hidden.error());
  if (*hidden) return not_visible();

  auto archived = v.is_archived(item_id);
  if (!archived) return refused(archived.error().kind());
  auto review = v.needs_review(item_id);
  if (!review) return refused(review.error().kind());
  if (*archived || *review) return not_visible();

  auto binding = v.env_binding(item_id);
  if (!binding) return refused(binding.error().kind());
  auto uuid = v.item_uuid(item_id);
  if (!uuid) return refused(uuid.error().kind());
  // Both are needed: the card names the item by its uuid and the variable it is bound to.
  if (!*binding || !*uuid) return not_visible();
  // Points into binding, so binding must stay alive and unchanged until the card is built. Null
  // for every other kind of delivery.
  const auto* placeholder = std::get_if<vault::agents::EnvDelivery::Placeholder>(&(*binding)->delivery.kind);

  std::string cwd;
  std::optional<project::Project> project;
  if (request.cwd) {
    std::error_code ec;
    // Resolves symlinks and dot segments, so different spellings of a folder give the same cwd.
    // With the error code it reports a missing folder instead of throwing, and the request goes on
    // with an empty cwd and no project.
    const auto canonical = std::filesystem::canonical(*request.cwd, ec);
    if (!ec && std::filesystem::is_directory(canonical, ec) && !ec && text::is_valid_utf8(canonical.string())) {
      cwd = canonical.string();
      if (project_of) project = project_of(canonical, home);
      if (project) {
        // The root must already be in canonical form, because its text is used as the project's
        // key. Otherwise the project is dropped while cwd stays, which leaves a card that can only
        // be denied.
        const auto again = std::filesystem::canonical(project->root, ec);
        if (ec || again != project->root || !text::is_valid_utf8(project->label)) project.reset();
      }
    }
  }

  std::vector<std::string> hosts;
  for (const auto& host : request.scope.hosts) {
    // Brings spellings of one host together: "API.Stripe.com" and "api.stripe.com:443" both become
    // "api.stripe.com". One host that cannot be normalised refuses the whole request.
    auto normal = ar::normal_host(host);
    if (!normal) return not_visible();
    hosts.push_back(std::move(*normal));
  }
  // Sorted so that the order in which the agent lists its hosts makes no difference to the card.
  // Duplicates are kept and not merged, so two spellings of one host reach the check below as a
  // repeated entry.
  std::sort(hosts.begin(), hosts.end());
  if (!ar::hosts_valid(hosts)) return not_visible();
  // A placeholder binding limits where the value may go, so every requested host must be covered;
  // one that is not refuses the whole request. An empty request passes here and ends in local
  // review instead.
  if (placeholder && !hosts.empty()) {
    for (const auto& host : hosts)
      if (!covered(host, placeholder->hosts)) return not_visible();
  }

  auto who = asking(v);
  if (!who) return std::unexpected(who.error());

  // The owner can allow a request only if folder, project and hosts are all known. A converted
  // older request counts as incomplete even when its folder and project were found.
  const bool local_review = request.source == ar::ScopeSource::LegacyIncomplete || !project || cwd.empty() ||
                            hosts.empty();
  // Read once, so that the card's creation and expiry times differ by exactly the request
  // lifetime.
  const std::uint64_t now = vault::access_once::now();
  auto mask = v.vault_command_mask();
  if (!mask) return refused(mask.error().kind());
  // The reason is free text from the agent and may hold a secret, so it passes through the mask
  // before it reaches the card. This cut comes after the mask, since a secret cut in half might no
  // longer be recognised.
  const std::string reason(text::cut_to(mask->summary(request.reason, 500), 500));

  auto environment = environment_of(v, item_id);
  if (!environment) return std::unexpected(environment.error());

  // A project is named by its root folder on the card and in the policy digest.
  const std::optional<std::string> project_key =
      project ? std::optional<std::string>(project->root.string()) : std::nullopt;
  // The digest covers the same agent, item, folder and project that the card states. project_key
  // is a named variable because the string_view passed here needs its text to outlive the call.
  auto digest = v.access_policy_digest(static_cast<std::uint64_t>(request.agent.id),
                                       static_cast<std::uint64_t>(item_id), cwd,
                                       project_key ? std::optional<std::string_view>(*project_key) : std::nullopt);
  if (!digest) return refused(digest.error().kind());
  auto identity = sync_identity(v);
  if (!identity) return std::unexpected(identity.error());
  // New on every call, also when the agent repeats a request, so a repeat cannot be recognised by
  // its qid.
  auto qid = questions::envelope::new_qid();
  if (!qid) return not_visible();

  ar::Card card;
  card.vault_id = identity->first;
  card.vault_name = short_text(identity->second, 128);
  card.team_id = std::move(who->team_id);
  card.qid = *qid;
  card.key_id = std::move(who->key_id);
  card.request_id = std::string(kUnassignedRequestId);
  card.asker = std::move(who->asker);
  card.agent = {std::to_string(request.agent.id), short_text(request.agent.name, 64), std::nullopt,
                ar::HostSource::Unknown};
  // A placeholder binding without hosts is listed as RealValue. It gets this far only when the
  // request names no hosts either, since covered finds no match in an empty list.
  card.item = {std::to_string(item_id),
               **uuid,
               std::to_string(details->revision),
               short_text(details->title, 128),
               *environment,
               placeholder && !placeholder->hosts.empty() ? ar::Delivery::Placeholder : ar::Delivery::RealValue,
               (*binding)->env_name};
  if (project) card.project = ar::Project{*project_key, short_text(project->label, 256)};
  card.cwd = cwd;
  card.action = action_kind(request.scope.action);
  card.hosts = hosts;
  card.scope_source = request.source;
  card.reason = reason;
  card.policy_digest = *digest;
  card.created_at = now;
  card.expires_at = now + vault::access_once::kRequestLifetimeSeconds;
  card.valid_answers = local_review ? std::vector{ar::Choice::Deny} : std::vector{ar::Choice::Deny, ar::Choice::AllowOnce};
  if (local_review) card.local_review_reason = std::string(kLocalReviewReason);

  // The card is moved away here and must not be read afterwards. The result is the request id and
  // whether it is new; a repeat of an open request gives the existing id and false.
  auto stored = v.create_scoped_access_request(std::move(card));
  if (!stored) return refused(stored.error().kind());
  return *stored;
}

// Busy means another scope of this agent is active, or the request budget is spent.
WireResponse busy(vault::Vault& v, std::int64_t agent_id) {
  // Chooses between the two codes; the message is the same for both. If the listing fails, this
  // stays false and the answer is access_request_rate_limited.
  bool active = false;
  if (auto listed = v.query_scoped_access(std::nullopt)) {
    for (const auto& record : *listed) {
      // The card keeps the agent id as decimal text, so the number is converted before comparing.
      if (record.card.agent.id != std::to_string(agent_id)) continue;
      if (record.state == "open") active = true;
      auto status = v.access_status(static_cast<std::uint64_t>(agent_id), record.id);
      // A record that is no longer open still blocks a new scope while its permit is available.
      if (status && status->permit == "available") active = true;
    }
  }
  return WireResponse::failure(active ? "access_request_waiting" : "access_request_rate_limited",
                               "Review on this computer. Another scope is active or the conservative local request "
                               "budget is exhausted.");
}

// The vault checks a card's folder again whenever it decides whether the request is live;
// it must find the project the same way as the card was made, by its root folder.
void install_vault_lookup(const ProjectOf& project_of) {
  // dispatch_legacy may be called without a lookup; then the one the vault already has stays in
  // place.
  if (!project_of) return;
  vault::access_once::set_project_lookup(
      [project_of](const std::filesystem::path& folder, const std::optional<std::string>& home) -> std::optional<std::string> {
        auto found = project_of(folder, home);
        if (!found) return std::nullopt;
        return found->root.string();
      });
}

}  // namespace

WireResponse create_with_source(vault::Vault& vault, const ScopedRequest& request, const ProjectOf& project_of,
                                const std::optional<std::string>& home) {
  // Comes before create, so the vault already has the lookup when it stores the card.
  install_vault_lookup(project_of);
  auto made = create(vault, request, project_of, home);
  if (!made) {
    if (made.error() == Refusal::Busy) return busy(vault, request.agent.id);
    return WireResponse::failure("not_visible",
                                 "This credential or scope is unavailable to this agent. Review on this computer.");
  }
  agent::wire::Json result = agent::wire::Json::object();
  result["request_id"] = made->first;
  result["new"] = made->second;
  result["state"] = "open";
  result["note"] = std::string(kNote);
  return WireResponse::success(std::move(result));
}

WireResponse dispatch_legacy(vault::Vault& vault, std::int64_t request_id, const ProjectOf& project_of,
                             const std::optional<std::string>& home) {
  // Every failed step below gives this one answer, so the caller cannot tell an unknown id from
  // one that was already converted.
  const auto unavailable = [] {
    return WireResponse::failure(std::string(kUnavailableCode), std::string(kUnavailableMessage));
  };
  auto open = vault.query_requests(std::nullopt, true, kLegacyListed);
  if (!open) return unavailable();
  const auto older = std::ranges::find(*open, request_id, &vault::access::AccessRequest::id);
  // Only the kLegacyListed newest open requests are searched; an older one beyond them is treated
  // as unknown.
  if (older == open->end()) return unavailable();
  auto scoped = vault.query_scoped_access(static_cast<std::uint64_t>(request_id));
  // An id that already has a scoped record is not converted again.
  if (!scoped || !scoped->empty()) return unavailable();
  auto agents = vault.list_agents();
  if (!agents) return unavailable();
  const auto agent = std::ranges::find(*agents, static_cast<std::uint64_t>(older->agent_id),
                                       &vault::agents::AgentSummary::id);
  if (agent == agents->end()) return unavailable();

  ScopedRequest request;
  request.agent = {older->agent_id, agent->name};
  request.item_id = older->item_id;
  request.reason = older->reason;
  // An empty folder stays unset, since an empty path would otherwise be handed to the folder check
  // in create.
  if (!older->cwd.empty()) request.cwd = std::filesystem::path(older->cwd);
  request.scope.action = agent::wire::AccessAction::Read;
  // This alone makes create offer nothing but a denial, whatever else it finds out about the
  // folder.
  request.source = ar::ScopeSource::LegacyIncomplete;
  return create_with_source(vault, request, project_of, home);
}

}  // namespace tovrel::broker::access_once
