// The per-device call allowances of the peer endpoints: fixed 60-second windows per device,
// one map per allowance, so reading other accounts' lists and asking about shared vaults
// are counted apart. The account service state holds both; in memory only.
//
// Thread-safety: `take` may be called from any thread; one mutex guards the map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::peers {

inline constexpr std::uint64_t kCallWindowSeconds = 60;
inline constexpr std::uint32_t kCallsPerWindow = 60;
// A full map is pruned only when a new device arrives.
inline constexpr std::size_t kMaxCallDevices = 100000;

struct CallRefusal {
  tovrel::Error error;
  std::uint64_t wait = 0;  // seconds, for the Retry-After of the refusal
};

class PeerCalls {
 public:
  PeerCalls(std::string message, std::uint32_t allowance) : message_(std::move(message)), allowance_(allowance) {}
  PeerCalls(const PeerCalls&) = delete;
  PeerCalls& operator=(const PeerCalls&) = delete;

  // Counts one call of the device at `now`, or refuses it: rate_limited with the
  // allowance's message once the window is spent, busy when too many devices are counted.
  std::expected<void, CallRefusal> take(std::string_view device_id, std::uint64_t now);

 private:
  struct Window {
    std::uint64_t start = 0;
    std::uint32_t calls = 0;
  };

  const std::string message_;
  const std::uint32_t allowance_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace tovrel_relay::server::peers
