// The owner's operations on agents: registering, connecting with a fresh token, rotating
// and revoking tokens, the "sees all" setting, notes, an agent's activity and the
// vault-wide token lifetime. What gives an agent more (a token, sight of all names, a new
// lifetime) needs an owner proof for that exact action; reading and taking away need none.
// Input is checked before the proof is looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "owner/store_session/owner_session.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::owner::owner_store {

inline constexpr std::uint32_t kMaxTokenLifetimeDays = 365;
// The uses of one agent that its weekly overview reads.
inline constexpr std::int64_t kAgentUsesRead = 500;

namespace decisions {

// One use of a credential, with the title the window shows for that credential.
struct RecentUse {
  vault::usage::ItemUse use;
  std::string title;
};

// One agent's week: its uses in the last 7 days, its projects (most used first) and its
// newest uses.
struct AgentActivity {
  vault::agents::AgentSummary agent;
  std::vector<std::string> projects;
  std::vector<RecentUse> recent;
  std::uint64_t uses_this_week = 0;
};

}  // namespace decisions

// 1 to 365 from the typed text (outer white space and one leading "+" allowed).
[[nodiscard]] ModelResult<std::uint32_t> parse_lifetime_days(std::string_view text);

}  // namespace tovrel::owner::owner_store
