// What a waiting long poll holds: its device's seat for the poll kind, a unit of the team's
// count of waiting polls when the kind has one, and for a hosted team a unit of the
// relay-wide count. A poll that cannot get all of them answers at once; whatever it got
// is given back when the hold is dropped. The device's next poll of the kind takes the
// seat over at once, and the poll it took it from answers at its next look; a poll whose
// client goes away ends its wait at once too.
// Thread-safety: one hold per request thread; the counts are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/hub/core.hpp"

namespace tovrel_relay::server::sync {

// A unit of a count while the count is below its cap.
bool take_unit(std::atomic<std::uint64_t>& count, std::uint64_t cap);

class PollHold {
 public:
  // `team_cap` bounds the team's question polls when the kind counts against it.
  PollHold(Core& team, std::string_view kind, std::uint64_t device, std::uint64_t wait,
           std::optional<std::uint64_t> team_cap = std::nullopt);
  PollHold(const PollHold&) = delete;
  PollHold& operator=(const PollHold&) = delete;
  ~PollHold();

  bool waits() const { return waits_; }
  // The end of the poll: now plus the wait (at most 25 seconds) when it waits, else now.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Waits for a change after `counter`, at most one round or until the deadline.
  void wait_round(std::uint64_t counter) const;
  // Whether the poll should answer now whatever it found: its time is up, the team stops,
  // its client has gone, or a newer poll of its device took its seat.
  bool over() const;

 private:
  Core& team_;
  std::string_view kind_;
  std::uint64_t device_;
  plainhttp::PeerRef peer_;
  std::optional<std::uint64_t> seat_;
  bool team_unit_ = false;
  bool relay_unit_ = false;
  bool waits_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tovrel_relay::server::sync
