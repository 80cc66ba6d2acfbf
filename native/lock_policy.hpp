// The auto-lock policy as the key store helper stores it: "never", "15m", "1h", "4h" or
// "session". The desktop's auto-lock uses the same values. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrel::native {

enum class LockPolicy : std::uint8_t { Never, FifteenMinutes, OneHour, FourHours, Session };

// The policy for exactly one of the five texts (case-sensitive, whole text), else none.
std::optional<LockPolicy> parse_lock_policy(std::string_view text);
std::string_view text(LockPolicy policy);

}  // namespace tovrel::native
