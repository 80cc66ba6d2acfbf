#include "relay/error/relay_error.hpp"

#include <chrono>
#include <limits>
#include <utility>

namespace tovrel_relay::error {

int status_of(std::string_view code) {
  // The codes the store core gives; the HTTP front adds the codes of its own routes.
  static constexpr std::pair<std::string_view, int> kStatuses[] = {
      {"team_limit", 403},
      {"conflict", 409},
      {"relay_error", 500},
  };
  for (const auto& [name, status] : kStatuses) {
    if (name == code) return status;
  }
  return 500;
}

}  // namespace tovrel_relay::error

namespace tovrel_relay {

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

std::uint64_t unsigned_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace tovrel_relay
