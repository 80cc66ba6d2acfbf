// Two read-only views of a team: its audit log as the owner or a manager lists it, and what
// an agent may use, with the rule and the approval that apply to each item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/collections.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// A row of GET "/v1/audit".
struct AuditEntry {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  std::string actor;   // "member:7", "agent:3", ...
  std::string action;  // "collection_created", "policy_changed", ...
  std::optional<ids::RunId> run_id;
  Json detail;  // whatever the log holds for the entry; null included

  static constexpr std::string_view kName = "AuditEntry";
  static constexpr auto fields() {
    using M = AuditEntry;
    return std::tuple{field("id", &M::id),         field("at", &M::at),
                      field("actor", &M::actor),   field("action", &M::action),
                      field("run_id", &M::run_id, Need::optional, Emit::skip_none),
                      field("detail", &M::detail)};
  }
};
using AuditPage = std::vector<AuditEntry>;

// One item that an agent may name in a run.
struct AccessItem {
  ids::ItemId item_id;
  std::string item_name;
  std::string collection;
  std::string env_name;
  std::vector<std::string> hosts;
  std::string environment;
  std::vector<std::string> base_url_vars;
  std::string approval;  // how a run with this item gets approved
  ExecRule rule;         // of the policy of the item's collection

  static constexpr std::string_view kName = "AccessItem";
  static constexpr auto fields() {
    using M = AccessItem;
    return std::tuple{field("item_id", &M::item_id),         field("item_name", &M::item_name),
                      field("collection", &M::collection),   field("env_name", &M::env_name),
                      field("hosts", &M::hosts),             field("environment", &M::environment),
                      field("base_url_vars", &M::base_url_vars), field("approval", &M::approval),
                      field("rule", &M::rule)};
  }
};

// GET "/v1/access" with an agent token.
struct AccessView {
  ids::AgentId agent_id;
  std::string agent;
  std::string member;
  std::vector<AccessItem> items;
  std::string note;

  static constexpr std::string_view kName = "AccessView";
  static constexpr auto fields() {
    using M = AccessView;
    return std::tuple{field("agent_id", &M::agent_id), field("agent", &M::agent), field("member", &M::member),
                      field("items", &M::items), field("note", &M::note)};
  }
};

// The notes of an access view without items and with some.
inline constexpr std::string_view kAccessNoteNoGrant =
    "No collection is granted to your member yet. Ask the owner for a grant.";
inline constexpr std::string_view kAccessNote =
    "Ask for a run with the exact command, the purpose, and the user's request. The relay swaps placeholders for "
    "values in auth positions only.";

}  // namespace tovrel_relay::api
