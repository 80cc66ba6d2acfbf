// What ties an OAuth connection to its team agent: the agent's current connection and the
// public origin it may be used at, whether an agent is live and a client was ever allowed,
// cutting off an agent's access token without revoking the agent, forgetting a revoked
// agent's OAuth state, and the pruning that keeps the OAuth tables small.
// Connection-level functions run in the caller's transaction; the others take their store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/hub/hub.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::oauth {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

// The agent's live refresh token: when its family began, when it expires, its client.
struct AgentConnection {
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> client_id;
};

// The in-app node's agent list shows it.
RelayResult<AgentConnection> connection_of(store::Store& directory, std::string_view team, std::uint64_t agent,
                                           std::uint64_t now);
// The origin of the agent's newest client; none with one public origin or without OAuth.
RelayResult<std::optional<std::string>> agent_origin(hub::Hub& hub, const Core& team, std::uint64_t agent);
RelayResult<bool> agent_is_live(store::Store& team, std::uint64_t agent);
RelayResult<bool> allowed_once(Connection& conn, std::string_view client_id);
// Replaces the agent's token by one nobody holds; "No such agent." without its row.
RelayStatus drop_access(Core& team, std::uint64_t agent, std::string_view reason, std::uint64_t now);
// The same by team id text; every failure is swallowed.
void drop_access_of(hub::Hub& hub, std::string_view team, std::uint64_t agent, std::string_view reason,
                    std::uint64_t now);
// Denies the agent's waiting requests and revokes its refresh tokens; the caller (the in-app
// node's agent revocation) revokes the agent itself in its team store.
RelayStatus forget_agent(directory::Directory& directory, std::string_view team, std::uint64_t agent,
                         std::uint64_t now);
// Old requests, expired refresh tokens, clients never used within an hour, idle clients.
RelayStatus prune(Connection& conn, std::uint64_t now);

}  // namespace tovrel_relay::server::oauth
