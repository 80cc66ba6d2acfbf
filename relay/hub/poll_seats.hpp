// The seats of a team's waiting long polls: one per device and poll kind, so that one
// device cannot hold more than one worker thread per kind in a wait. A poll that finds its
// seat taken answers at once instead of waiting.
// Thread-safety: all methods may be called from any thread; the mutex is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel_relay::server::hub {

class PollSeats {
 public:
  // Takes the seat of `device` for `kind`; false when a poll already holds it.
  bool take(std::string_view kind, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    return taken_.emplace(std::string(kind), device).second;
  }
  void give(std::string_view kind, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    taken_.erase({std::string(kind), device});
  }
  // The team's waiting question and answer polls together.
  std::atomic<std::uint64_t>& question_polls() { return question_polls_; }

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::uint64_t>> taken_;
  std::atomic<std::uint64_t> question_polls_{0};
};

}  // namespace tovrel_relay::server::hub
