/*
 * Counts failures per client in fixed windows that open at a client's first failure. record() adds
 * one and limited() only reads, so a caller has to use both.
 */
#include "relay/rates/client_failures.hpp"

#include <algorithm>
#include <limits>

namespace tovrel_relay::server::oauth {
namespace {

// The second test covers a start so large that adding 60 wraps around; such a window counts as
// ended.
bool ended(std::uint64_t start, std::uint64_t now) {
  return now >= start + ClientFailures::kWindowSeconds || start > std::numeric_limits<std::uint64_t>::max() - 60;
}

}  // namespace

bool ClientFailures::limited(std::string_view client_id, std::uint64_t now) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(std::string(client_id));
  return found != windows_.end() && !ended(found->second.start, now) && found->second.count >= kLimit;
}

void ClientFailures::record(std::string_view client_id, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const std::string id(client_id);
  // Only a new client needs room: ended windows go first, then the oldest one if the map is still
  // full.
  if (windows_.size() >= kMaxClients && !windows_.contains(id)) {
    std::erase_if(windows_, [now](const auto& entry) { return ended(entry.second.start, now); });
    if (windows_.size() >= kMaxClients) {
      const auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
      });
      windows_.erase(oldest);
    }
  }
  auto& window = windows_.try_emplace(id, Window{now, 0}).first->second;
  if (window.count == 0 || ended(window.start, now)) window = Window{now, 0};
  // Stops at the maximum, since wrapping to 0 would lift the limit.
  if (window.count < std::numeric_limits<std::uint64_t>::max()) ++window.count;
}

}  // namespace tovrel_relay::server::oauth
