/*
 * Answers what an agent may use by reading the vault under one lock and writing the answer as JSON
 * text. The handler first needs an open vault, a known token, readable connector grants and
 * readable exceptions, and refuses the call when one of them fails. The connector and run lists
 * are then built as small documents, from which archived and hidden items are dropped, while the
 * catalogue goes straight into the text. The handler joins these parts by hand, so the order of
 * its writes is the order of the members in the answer.
 */
#include "broker/actions/list_access.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/decide/decide.hpp"
#include "broker/actions/profile.hpp"
#include "broker/run/check.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/access/access.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {

// A const at namespace scope is private to its source file by default. The extern declaration in
// the header, which is included above, is what lets other files use this one.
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

// First room for the answer text, and for each catalogue entry in it.
constexpr std::size_t kAnswerStart = 4096;
// A catalogue of 1000 entries starts with 4096 + 1000 * 256 = 260096 bytes of room. It is an
// estimate that saves growing the text, not a limit on an entry.
constexpr std::size_t kEntryStart = 256;

// The two lists built here skip an item for which this is true, so a failed read hides an item and
// does not offer it.
bool archived(vault::Vault& vault, std::uint64_t id) {
  auto value = vault.is_archived(static_cast<std::int64_t>(id));
  return !value || *value;  // unreadable counts as archived
}

// A failed read counts as needing review. Unlike an archived item, such an item stays in the list
// and carries the flag.
bool review_needed(vault::Vault& vault, std::uint64_t id) {
  auto value = vault.needs_review(static_cast<std::int64_t>(id));
  return !value || *value;
}

// An id of 0 names no item, so it is turned away before the exceptions are asked.
bool visible(const vault::exceptions::AgentView& view, std::uint64_t id) { return id != 0 && view.is_visible(id); }

// A missing connection and a binding that cannot be read both give nullopt. The caller then leaves
// the item out, as it would have no variable name to show.
std::optional<vault::agents::EnvBinding> binding_of(vault::Vault& vault, std::uint64_t id) {
  auto conn = vault.connection();
  if (!conn) return std::nullopt;
  auto binding = vault::agents::process_binding_in(**conn, static_cast<std::int64_t>(id));
  if (!binding) return std::nullopt;
  return *binding;
}

Json connector_items(vault::Vault& vault, const vault::exceptions::AgentView& view,
                     const std::vector<vault::agents::GrantSummary>& grants) {
  // Collects the grants, one per operation, into one entry per item. The map and the set also
  // order items by id and operations by name, and drop repeated grants.
  std::map<std::uint64_t, std::set<std::string>> by_item;
  for (const auto& grant : grants) by_item[grant.item_id].insert(grant.operation);
  Json items = Json::array();
  for (const auto& [id, operations] : by_item) {
    if (archived(vault, id) || !visible(view, id)) continue;
    auto details = vault.details(static_cast<std::int64_t>(id));
    if (!details) continue;
    auto destination = vault.destination(static_cast<std::int64_t>(id));
    // Only items bound to the reporting profile are listed. An unreadable or absent destination is
    // skipped in the same way.
    if (!destination || !*destination || (*destination)->profile != profile::kReportingProfile) continue;
    Json described = Json::array();
    for (const std::string& name : operations) {
      // A grant may name an operation that the profile does not know. It is left out, and the item
      // stays in the list with the operations that remain, possibly none.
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

// The checks run from the strictest rule down, and the first that applies gives the text. A
// production credential that is also marked to ask each time gets the first text, without the
// exception for production.
std::string approval_of(vault::Vault& vault, const vault::exceptions::AgentView& view, std::uint64_t id) {
  auto always = vault.always_ask(static_cast<std::int64_t>(id));
  // The rule can come from this agent's exceptions or from the item itself. If the item's setting
  // cannot be read, it counts as set.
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
  // Unreadable run grants give an empty list, whereas unreadable connector grants refuse the whole
  // call.
  if (!grants) return out;
  // Makes one entry per grant, not per item, so a credential granted for two folders appears
  // twice, each time with its own folder and command rules.
  for (const auto& grant : *grants) {
    const std::uint64_t id = grant.item_id;
    if (archived(vault, id) || !visible(view, id)) continue;
    auto details = vault.details(static_cast<std::int64_t>(id));
    if (!details) continue;
    auto binding = binding_of(vault, id);
    if (!binding) continue;
    // A null pointer means that the binding has no list of hosts. It decides two members together:
    // with hosts the variable holds a placeholder and the hosts are listed, without them it holds
    // the real value and the list is empty.
    const auto* hosts = binding->delivery.hosts();
    // Null when the grant is not tied to one project. Then any_folder is true and project_dir is
    // null, so the two members cannot contradict each other.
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

// Fields by label in ascending byte order; of two fields with one label the later one wins.
void write_details(json::TextWriter& out, const std::vector<std::pair<std::string, std::string>>& details) {
  // Items have a handful of fields: sorting pointers in place beats building a map.
  using Detail = std::pair<std::string, std::string>;
  // Up to 16 fields are sorted in an array on the stack. An item with 17 or more takes the vector
  // and pays for one allocation.
  constexpr std::size_t kInline = 16;
  std::array<const Detail*, kInline> inline_fields{};
  std::vector<const Detail*> more;
  // Views whichever of the two holds the pointers, so the sorting and writing below exist once.
  // Both are declared in the outer scope because the span must not outlive them.
  std::span<const Detail*> fields;
  if (details.size() <= kInline) {
    for (std::size_t i = 0; i < details.size(); ++i) inline_fields[i] = &details[i];
    fields = std::span(inline_fields.data(), details.size());
  } else {
    more.reserve(details.size());
    for (const Detail& detail : details) more.push_back(&detail);
    fields = more;
  }
  // Has to be stable: fields with the same label keep their stored order, so the last of them is
  // the later one, which the loop below relies on.
  std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out.raw("{");
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Skips a field when the next one has the same label. From host = a.example and host =
    // b.example only b.example is written, so the object has no repeated member.
    if (i + 1 < fields.size() && fields[i + 1]->first == fields[i]->first) continue;
    // The comma depends on what has been written and not on the index, because the first field may
    // itself have been skipped.
    if (!first) out.raw(",");
    first = false;
    out.string(fields[i]->first);
    out.raw(":");
    out.string(fields[i]->second);
  }
  out.raw("}");
}

// The member names are written as literal text (none needs an escape), which saves a
// thousand entries most of their small appends.
void write_entry(json::TextWriter& out, const vault::access::CatalogEntry& entry) {
  // The literal opens the object and leaves it open. Each later piece brings its own leading
  // comma, and the last line closes it.
  out.raw(entry.has_binding ? R"({"access":"can_use")" : R"({"access":"needs_field")");
  // Stands here because code_env_name sorts between access and details. Moving a block would break
  // the ascending order of the members.
  if (entry.has_code) {
    out.raw(R"(,"code_env_name":)");
    out.string(run::code_variable(static_cast<std::uint64_t>(entry.id)));
  }
  out.raw(R"(,"details":)");
  write_details(out, entry.details);
  // Needs both a binding and a name, so an entry can say "can_use" and still have no env_name.
  if (entry.has_binding && entry.env_name) {
    out.raw(R"(,"env_name":)");
    out.string(*entry.env_name);
  }
  out.raw(R"(,"folder":[)");
  for (std::size_t i = 0; i < entry.folder.size(); ++i) {
    if (i > 0) out.raw(",");
    out.string(entry.folder[i]);
  }
  // The leading bracket closes the folder list, which is empty for an item outside any folder.
  out.raw(entry.has_code ? R"(],"has_code":true,"item_id":)" : R"(],"has_code":false,"item_id":)");
  out.number(entry.id);
  out.raw(R"(,"item_name":)");
  out.string(entry.title);
  out.raw(R"(,"kind":)");
  out.string(vault::kind_text(entry.kind));
  out.raw("}");
}

}  // namespace

void write_catalog(json::TextWriter& out, const std::vector<vault::access::CatalogEntry>& entries) {
  out.raw("[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.raw(",");
    write_entry(out, entries[i]);
  }
  out.raw("]");
}

wire::WireResponse list_access(const vault::SharedVaultSlot& slot, std::string_view token) {
  // Taken before the vault pointer is read and kept until the answer is written, so the lists all
  // describe the same state of the vault.
  VaultGuard guard = lock(slot);
  vault::Vault* vault = slot->usable();
  // Comes before the token check, since tokens are checked against the vault. A locked vault
  // therefore gives the same answer for a good token and a bad one.
  if (vault == nullptr) return vault_locked();
  auto agent = authenticate(*vault, token, "list_access");
  if (!agent) return std::move(agent.error());
  const auto agent_id = static_cast<std::int64_t>(agent->id);

  auto grants = vault->grants_for_agent(agent_id);
  if (!grants) return vocab::refuse(vocab::kCannotReadGrants);
  auto conn = vault->connection();
  // An id below 1 belongs to no stored agent and is refused like settings that cannot be read.
  if (!conn || agent_id < 1) return vocab::refuse(vocab::kCannotReadAgentSettings);
  auto view = vault::exceptions::view_in(**conn, agent->id);
  if (!view) return vocab::refuse(vocab::kCannotReadAgentSettings);

  const Json items = connector_items(*vault, *view, *grants);
  const Json runs = process_access(*vault, *view, agent_id);
  auto sees_all = vault->agent_sees_all(agent_id);
  // True only when the setting can be read, is on, and no exception restricts the agent. An agent
  // that sees all but has a list of only certain items gets false.
  const bool sees_all_credentials = sees_all && *sees_all && !view->restricted;
  auto entries = vault->catalog_for_agent(agent_id);
  Json listed = Json::array();
  // When the requests cannot be read the list stays empty, and the answer looks as if there were
  // none.
  if (auto requests = vault->query_requests(agent_id, false, kListedRequests); requests) {
    for (const auto& request : *requests) {
      listed.push_back(Json{{"item_id", request.item_id},
                            {"request_id", request.id},
                            {"state", std::string(vault::access::state_text(request.state))}});
    }
  }

  // The members in ascending name order, as every wire object.
  json::TextWriter out(kAnswerStart + (entries ? entries->size() * kEntryStart : 0));
  // The member appears only when there are requests. As access_requests sorts before agent,
  // whichever comes first has to bring the opening brace.
  if (!listed.empty()) {
    out.raw(R"({"access_requests":)");
    wire::write_json(out, listed);
    out.raw(R"(,"agent":)");
  } else {
    out.raw(R"({"agent":)");
  }
  out.string(agent->name);
  out.raw(R"(,"catalog":)");
  if (entries) {
    write_catalog(out, *entries);
  } else {
    // A catalogue that cannot be read is written as an empty list, so the member is present in
    // either case.
    out.raw("[]");
  }
  out.raw(R"(,"items":)");
  wire::write_json(out, items);
  out.raw(R"(,"note":)");
  out.string(kCatalogNote);
  out.raw(R"(,"process_access":)");
  wire::write_json(out, runs);
  // This member sorts last, so its literal also closes the object.
  out.raw(sees_all_credentials ? R"(,"sees_all_credentials":true})" : R"(,"sees_all_credentials":false})");
  return wire::WireResponse::success_text(out.take());
}

}  // namespace tovrel::broker::decide
