// The agents folder holds the agents and what lets them act: tokens, grants, exceptions,
// declarations, bindings, activity and short-lived credentials.
//
// Agents: the programs the owner lets ask for the use of credentials. One `agent` row
// each, a bearer token for local agents (only its 32 bytes are stored), rotation,
// revocation and listing, plus the checks that many record modules share and what a
// restored copy does to agent state. Connection functions run inside the caller's hold
// of the vault (and transaction, for the writers).
#pragma once

#include <cstdint>
#include <string>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents {

inline constexpr std::size_t kMaxAgentNameBytes = 64;
inline constexpr std::uint64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kMinLifetimeDays = 1;
inline constexpr std::int64_t kMaxLifetimeDays = 365;

struct AgentSummary {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t created_at = 0;
  bool revoked = false;
  std::uint64_t token_issued_at = 0;
  // token_issued_at + the lifetime setting in days; derived, never stored.
  std::uint64_t token_expires_at = 0;
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// What registration hands back: the agent and the only copy of its token text.
struct RegisteredAgent {
  AgentSummary agent;
  SecretText token;
};

// "YYYY-MM-DD HH:MM:SS UTC" (proleptic Gregorian, the year at least 4 digits).
std::string format_utc(std::uint64_t seconds);

// The agent row exists (NotFound) and is not revoked (InvalidInput). Kind is not checked.
Status require_active_agent(sql::Connection& conn, std::int64_t agent_id);
// The item row exists (NotFound).
Status require_item(sql::Connection& conn, std::int64_t item_id);
// Removes the agent-side rows of an item that is being deleted.
Status delete_item_links(sql::Connection& conn, std::int64_t item_id);
// Resets agent state in a restored copy: every agent revoked, every grant and answer
// dropped, the items agents could use marked for review. One transaction of its own.
Status prepare_restored(sql::Connection& conn);

}  // namespace tovrel::vault::agents
