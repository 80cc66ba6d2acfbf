/*
 * Builds the answer that tells an agent which credentials and connector operations it may use.
 * list_access locks the vault slot, authenticates the token and reads the agent's grants and
 * exception view, and refuses if one of these steps fails. The same view then filters both the
 * connector items and the command grants, so an exception hides an item from the two lists alike.
 * After that point a failed read no longer refuses the request: it leaves out an entry, shortens a
 * list or picks the more cautious value. The catalogue entries come from the vault already chosen
 * for the agent and are only reshaped into JSON here.
 */
#include "broker/list_access.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/decide.hpp"
#include "broker/profile.hpp"
#include "broker/run_check.hpp"
#include "vault/agents/bindings.hpp"
#include "vault/agents/exceptions.hpp"
#include "vault/access/access.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agents/activity.hpp"
#include "vault/agents/agent_token.hpp"
#include "vault/agents/agents.hpp"
#include "vault/agents/declaration.hpp"
#include "vault/agents/exec_rule.hpp"
#include "vault/agents/grants.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file. The adjacent literals are joined without a
// separator, so each line but the last needs its trailing space.
const std::string_view kCatalogNote =
    "Secret values are never returned. `catalog` lists the credentials that this agent may use, without secret "
    "values, with the folder of each. A credential with access \"can_use\" works in tovrel_run_with_secrets with its "
    "env_name: the bouncer decides each use, and it can ask the owner in the Tovrel app while the call waits (up to "
    "5 minutes). When the call fails with question_waiting, another question of this agent waits: wait, then call "
    "again with the same request, which joins the waiting question. Use tovrel_use_credential for a connector "
    "operation.";

namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
using json::Json;

bool archived(vault::Vault& vault, std::uint64_t id) {
  auto value = vault.is_archived(static_cast<std::int64_t>(id));
  return !value || *value;  // unreadable counts as archived
}

// As in archived, a failed read gives the cautious answer, here that a review is needed.
bool review_needed(vault::Vault& vault, std::uint64_t id) {
  auto value = vault.needs_review(static_cast<std::int64_t>(id));
  return !value || *value;
}

bool visible(const vault::exceptions::AgentView& view, std::uint64_t id) { return id != 0 && view.is_visible(id); }

// A missing connection and a failed lookup both give nullopt, and process_access then leaves the
// item out.
std::optional<vault::agents::EnvBinding> binding_of(vault::Vault& vault, std::uint64_t id) {
  auto conn = vault.connection();
  if (!conn) return std::nullopt;
  auto binding = vault::agents::process_binding_in(**conn, static_cast<std::int64_t>(id));
  if (!binding) return std::nullopt;
  return *binding;
}

Json connector_items(vault::Vault& vault, const vault::exceptions::AgentView& view,
                     const std::vector<vault::agents::GrantSummary>& grants) {
  // The map gives one entry per item in ascending id order, and the set sorts the operation names
  // and drops duplicates. Grants (7, b), (3, a), (7, a), (7, b) become 3: {a} and 7: {a, b}.
  std::map<std::uint64_t, std::set<std::string>> by_item;
  for (const auto& grant : grants) by_item[grant.item_id].insert(grant.operation);
  Json items = Json::array();
  for (const auto& [id, operations] : by_item) {
    if (archived(vault, id) || !visible(view, id)) continue;
    auto details = vault.details(static_cast<std::int64_t>(id));
    if (!details) continue;
    auto destination = vault.destination(static_cast<std::int64_t>(id));
    // Three cases skip the item: the read failed, no destination is set, or the destination
    // belongs to another profile.
    if (!destination || !*destination || (*destination)->profile != profile::kReportingProfile) continue;
    Json described = Json::array();
    for (const std::string& name : operations) {
      // An operation name that the profile does not know is dropped. The item itself stays listed,
      // even when its operations array ends up empty.
      if (const auto* op = profile::reporting().operation(name)) described.push_back(op->describe());
    }
    items.push_back(Json{{"item_id", id},
                         {"item_name", details->title},
                         {"operations", std::move(described)},
                         {"owner_review_needed", review_needed(vault, id)},
                         {"profile", std::string(profile::kReportingProfile)}});
  }
  return items;
}

std::string approval_of(vault::Vault& vault, const vault::exceptions::AgentView& view, std::uint64_t id) {
  auto always = vault.always_ask(static_cast<std::int64_t>(id));
  // This test must come before the production one, whose text mentions an exception that does not
  // hold when each run is approved. Either the agent's view or the item's own flag is enough, and
  // an unreadable flag counts as set.
  if (view.always_ask.contains(id) || !always || *always) return "the owner approves each run";
  auto declaration = vault.declaration(static_cast<std::int64_t>(id));
  if (declaration && *declaration && (*declaration)->environment == vault::agents::Environment::Production) {
    return "production credential: the owner approves each run, unless the owner allowed production for the project "
           "and the kind of action";
  }
  return "the bouncer decides each run; when it is not sure, it asks the owner in Decisions";
}

Json process_access(vault::Vault& vault, const vault::exceptions::AgentView& view, std::int64_t agent_id) {
  Json out = Json::array();
  auto grants = vault.exec_grants_for_agent(agent_id);
  // A failed read gives an empty list here, so the rest of the listing still reaches the agent.
  if (!grants) return out;
  // There is one entry per grant, not per item, because each grant carries its own folder,
  // instruction and command prefixes.
  for (const auto& grant : *grants) {
    const std::uint64_t id = grant.item_id;
    if (archived(vault, id) || !visible(view, id)) continue;
    auto details = vault.details(static_cast<std::int64_t>(id));
    if (!details) continue;
    auto binding = binding_of(vault, id);
    if (!binding) continue;
    // Both pointers look into binding and grant, so they are valid only within this pass of the
    // loop. Null hosts means that the environment gets the real value; a null project means that
    // the grant is not tied to a folder.
    const auto* hosts = binding->delivery.hosts();
    const auto* project = std::get_if<vault::agents::GrantPlace::ProjectDir>(&grant.place.where);
    out.push_back(Json{{"any_folder", project == nullptr},
                       {"approval", approval_of(vault, view, id)},
                       {"env_holds", hosts != nullptr ? "a placeholder" : "the real value"},
                       {"env_name", binding->env_name},
                       {"item_id", id},
                       {"item_name", details->title},
                       {"owner_instruction", grant.rule.instruction},
                       {"owner_review_needed", review_needed(vault, id)},
                       {"permitted_command_prefixes", grant.rule.allowed_prefixes},
                       {"project_dir", project != nullptr ? Json(project->path) : Json(nullptr)},
                       {"real_value_only_for_hosts", hosts != nullptr ? Json(*hosts) : Json::array()}});
  }
  return out;
}

}  // namespace

// The catalogue has read each item's code field and binding with the whole list, so
// nothing here reads the vault again per item. The members are placed in name order at
// the end of each object, which spares a thousand items the cost of building every
// member as a temporary pair first.
Json catalog(std::vector<vault::access::CatalogEntry> entries) {
  Json out = Json::array();
  // A reference to the array inside out, so reserve and push_back work on the result itself
  // without a copy.
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(entries.size());
  // The entries were passed by value, so their strings can be moved out. The id and the flags are
  // plain values and stay readable after the moves.
  for (auto& entry : entries) {
    Json details = Json::object();
    // Of two fields with one name the later one wins.
    for (auto& [name, value] : entry.details) details[name] = std::move(value);
    Json folder = Json::array();
    auto& names = folder.get_ref<Json::array_t&>();
    names.reserve(entry.folder.size());
    for (std::string& name : entry.folder) names.emplace_back(std::move(name));

    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    // The hint at the end is right only while keys arrive in ascending order, as the calls below
    // do from access to kind. A new member belongs at its sorted place; elsewhere the object would
    // still be correct, but the insertion would need a search.
    const auto add = [&members](std::string_view key, Json value) {
      members.emplace_hint(members.end(), std::string(key), std::move(value));
    };
    add("access", entry.has_binding ? "can_use" : "needs_field");
    // The variable name is derived from the item id, so item 7 gets TOVREL_ITEM_7_OTP. The code
    // itself is not part of the listing.
    if (entry.has_code) add("code_env_name", run::code_variable(static_cast<std::uint64_t>(entry.id)));
    add("details", std::move(details));
    // A binding may come without a name; the member is then absent rather than null.
    if (entry.has_binding && entry.env_name) add("env_name", std::move(*entry.env_name));
    add("folder", std::move(folder));
    add("has_code", entry.has_code);
    add("item_id", entry.id);
    add("item_name", std::move(entry.title));
    add("kind", std::string(vault::kind_text(entry.kind)));
    list.push_back(std::move(object));
  }
  return out;
}

wire::WireResponse list_access(const vault::SharedVaultSlot& slot, std::string_view token) {
  // The guard must outlive every use of the vault pointer taken from the slot below, so it is held
  // until the function returns.
  VaultGuard guard = lock(slot);
  vault::Vault* vault = slot->usable();
  if (vault == nullptr) return vault_locked();
  auto agent = authenticate(*vault, token, "list_access");
  // The error is already a complete wire response and goes back as it is.
  if (!agent) return std::move(agent.error());
  const auto agent_id = static_cast<std::int64_t>(agent->id);

  auto grants = vault->grants_for_agent(agent_id);
  // An empty list would look like an agent without grants, so a failed read refuses the request
  // instead.
  if (!grants) return vocab::refuse(vocab::kCannotReadGrants);
  auto conn = vault->connection();
  // An unsigned id above the signed 64-bit range turns negative in the cast; this check stops it,
  // and zero, before the exceptions are read.
  if (!conn || agent_id < 1) return vocab::refuse(vocab::kCannotReadAgentSettings);
  auto view = vault::exceptions::view_in(**conn, agent->id);
  if (!view) return vocab::refuse(vocab::kCannotReadAgentSettings);

  Json result = Json::object();
  result["agent"] = agent->name;
  result["items"] = connector_items(*vault, *view, *grants);
  result["process_access"] = process_access(*vault, *view, agent_id);
  auto sees_all = vault->agent_sees_all(agent_id);
  // True only when the setting was read, is on, and no exception restricts the view. An agent set
  // to see all but limited to one item therefore gets false.
  result["sees_all_credentials"] = sees_all && *sees_all && !view->restricted;
  auto entries = vault->catalog_for_agent(agent_id);
  result["catalog"] = entries ? catalog(std::move(*entries)) : Json::array();
  result["note"] = std::string(kCatalogNote);
  // The member is added only when there is something to list; no requests and a failed read both
  // leave it out.
  if (auto requests = vault->query_requests(agent_id, false, kListedRequests); requests && !requests->empty()) {
    Json listed = Json::array();
    for (const auto& request : *requests) {
      listed.push_back(Json{{"item_id", request.item_id},
                            {"request_id", request.id},
                            {"state", std::string(vault::access::state_text(request.state))}});
    }
    result["access_requests"] = std::move(listed);
  }
  return wire::WireResponse::success(std::move(result));
}

}  // namespace tovrel::broker::decide
