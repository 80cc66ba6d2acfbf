// A team's change counter with the wait of its long polls: every change that a waiting
// poll may care about (a decided run, a new sync head, the team closing) bumps it and wakes
// every waiter. The run and host request polls wait on it; those of sync, feed and
// questions join them with their services.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "relay/plainhttp/peer.hpp"

namespace tovrel_relay::server::hub {

// How often a waiting poll looks whether its client has gone.
inline constexpr std::chrono::milliseconds kPeerCheck{50};

class Notifier {
 public:
  // Bumps the counter and wakes every waiter.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++version_;
    }
    changed_.notify_all();
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Waits until the counter differs from `seen` or the deadline passes; the counter then.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return version_ != seen; });
    return version_;
  }
  // The same, but ending early, within `kPeerCheck`, once the client behind `peer` has gone.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                          const plainhttp::PeerRef& peer) {
    if (!peer) return wait_past(seen, deadline);
    for (;;) {
      const auto step = std::min(deadline, std::chrono::steady_clock::now() + kPeerCheck);
      const auto now_seen = wait_past(seen, step);
      if (now_seen != seen || step >= deadline || peer->gone()) return now_seen;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t version_ = 0;
};

}  // namespace tovrel_relay::server::hub
