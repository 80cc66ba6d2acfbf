/*
 * Maps policies to texts and back by table position, so kTexts must keep the order of LockPolicy:
 * "1h" at index 2 is OneHour.
 */
#include "native/lock_policy.hpp"

#include <array>

namespace tovrel::native {
namespace {
constexpr std::array<std::string_view, 5> kTexts = {"never", "15m", "1h", "4h", "session"};
}  // namespace

std::optional<LockPolicy> parse_lock_policy(std::string_view value) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == value) return static_cast<LockPolicy>(i);
  }
  return std::nullopt;
}

std::string_view text(LockPolicy policy) { return kTexts[static_cast<std::size_t>(policy)]; }

}  // namespace tovrel::native
