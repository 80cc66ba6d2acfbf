// The per-device memory of request nonces that refuses a replayed request. Shared by all
// connection threads of the companion server; every call holds the cache's mutex for its
// whole length, so of two requests with one nonce exactly one insert succeeds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tovrel::companion::limits {

inline constexpr std::chrono::seconds kNonceLifetime{300};
inline constexpr std::size_t kMaxNoncesPerDevice = 4096;

using Nonce = std::array<std::uint8_t, 16>;

class NonceCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  NonceCache();
  // For tests: the cache reads its time from `now`.
  explicit NonceCache(Now now);
  NonceCache(const NonceCache&) = delete;
  NonceCache& operator=(const NonceCache&) = delete;

  // True while the device's nonce was accepted less than 300 seconds ago; changes nothing.
  bool seen(std::string_view device_id, const Nonce& nonce) const;
  // Forgets expired nonces of every device, then remembers this one; false when the
  // device already holds it or already holds 4096.
  bool insert(std::string_view device_id, const Nonce& nonce);

 private:
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<Nonce, Clock::time_point>, std::less<>> devices_;
};

}  // namespace tovrel::companion::limits
