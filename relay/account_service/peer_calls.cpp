/*
 * Finds or opens the device's window under one lock and counts the call, or refuses it with the
 * seconds to wait.
 */
#include "relay/account_service/peer_calls.hpp"

#include <algorithm>

namespace tovrel_relay::server::peers {

std::expected<void, CallRefusal> PeerCalls::take(std::string_view device_id, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(device_id);
  if (found == windows_.end()) {
    // A full map drops just the windows that have ended, so no device loses a running count.
    if (windows_.size() >= kMaxCallDevices) {
      std::erase_if(windows_, [&](const auto& entry) {
        return now >= saturating_add_u64(entry.second.start, kCallWindowSeconds);
      });
    }
    if (windows_.size() >= kMaxCallDevices) {
      return std::unexpected(
          CallRefusal{{"busy", "The relay counts too many devices now. Try again in a minute."}, kCallWindowSeconds});
    }
    found = windows_.emplace(std::string(device_id), Window{now, 0}).first;
  }
  Window& window = found->second;
  const std::uint64_t ends = saturating_add_u64(window.start, kCallWindowSeconds);
  if (now >= ends) window = Window{now, 0};
  if (window.calls < allowance_) {
    ++window.calls;
    return {};
  }
  // A call 20 seconds into a spent window is told to wait 40. The minimum of 1 matters where the
  // saturated sum leaves 0.
  const std::uint64_t left = saturating_add_u64(window.start, kCallWindowSeconds) - now;
  return std::unexpected(CallRefusal{{"rate_limited", message_}, std::max<std::uint64_t>(left, 1)});
}

}  // namespace tovrel_relay::server::peers
