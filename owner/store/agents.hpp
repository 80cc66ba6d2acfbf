// The owner's operations on agents: registering, connecting with a fresh token, rotating
// and revoking tokens, the "sees all" setting, notes, an agent's activity and the
// vault-wide token lifetime. What gives an agent more (a token, sight of all names, a new
// lifetime) needs an owner proof for that exact action; reading and taking away need none.
// Input is checked before the proof is looked at.
#pragma once

#include <cstdint>
#include <string_view>

#include "owner/store/owner_session.hpp"

namespace tovrel::owner::owner_store {

inline constexpr std::uint32_t kMaxTokenLifetimeDays = 365;

// 1 to 365 from the typed text (outer white space and one leading "+" allowed).
[[nodiscard]] ModelResult<std::uint32_t> parse_lifetime_days(std::string_view text);

}  // namespace tovrel::owner::owner_store
