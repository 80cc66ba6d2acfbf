// A team's agents, grants and the access view: members make agents with their own tokens,
// owners and managers grant collections to members, and an agent reads which items it may
// name in a run. Revoking an agent or a grant denies the pending runs and ends the
// sessions that lose their access, in the same transaction.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"

#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/agents.hpp"

namespace tovrel_relay::server::admin {

using error::RelayResult;
using tovrel::json::Json;

// An agent token lives this many days unless the request says otherwise, and at most the last.
inline constexpr std::uint32_t kAgentDays = 30;
inline constexpr std::uint32_t kMaxAgentDays = 365;

// POST "/v1/agents": the token is shown once, in this answer.
RelayResult<Json> agent_create(Core& core, const auth::MemberAuth& caller, const api::AgentCreate& body,
                               std::uint64_t now);
// An agent of the caller's member with its new token, for the in-app node: limited to
// the listed items when a list is given, else free to use every item its member may.
struct IssuedAgent {
  std::uint64_t id = 0;
  tovrel::SecretText token;
  std::uint64_t expires_at = 0;
};
RelayResult<IssuedAgent> insert_agent(Core& core, const auth::MemberAuth& caller, const api::AgentCreate& body,
                                      const std::optional<std::vector<std::uint64_t>>& items, std::uint64_t now);
// The stored text of an agent's item list: at most 500 distinct live items, in order.
RelayResult<std::string> checked_agent_items(tovrel::sql::Connection& conn, const std::vector<std::uint64_t>& items);
// Replaces the live agent's list (none: every item), denies its pending runs and ends its
// sessions that use an item outside the new list, and wakes the team's long polls.
error::RelayStatus agent_set_items(Core& core, const auth::MemberAuth& caller, std::uint64_t agent,
                                   const std::optional<std::vector<std::uint64_t>>& items, std::uint64_t now);
// DELETE "/v1/agents/{n}": members revoke their own agents only.
RelayResult<Json> agent_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t agent, std::uint64_t now);
// GET "/v1/agents": revoked and expired ones too; a member sees its own.
RelayResult<Json> agent_list(Core& core, const auth::MemberAuth& caller);

// POST "/v1/grants".
RelayResult<Json> grant_create(Core& core, const auth::MemberAuth& caller, const api::GrantCreate& body,
                               std::uint64_t now);
// DELETE "/v1/grants/{n}".
RelayResult<Json> grant_revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t grant, std::uint64_t now);
// GET "/v1/grants": the live grants.
RelayResult<Json> grant_list(Core& core);

// GET "/v1/access": the items the agent may name, with the approval and rule of each.
RelayResult<Json> access_view(Core& core, const auth::AgentAuth& agent);

}  // namespace tovrel_relay::server::admin
