/*
 * Bounds how long a poll may wait and on what terms. The constructor takes a seat and count units
 * and fixes the deadline; the caller then alternates its own read, over() and wait_round() until
 * over() is true, and the destructor returns whatever was taken.
 */
#include "relay/sync_routes/long_poll.hpp"

#include <algorithm>

#include "relay/sync_routes/snapshots.hpp"

namespace tovrel_relay::server::sync {

// A failed exchange reloads the count into seen, so the cap is tested again before each retry. A
// cap of 0 refuses at once.
bool take_unit(std::atomic<std::uint64_t>& count, std::uint64_t cap) {
  auto seen = count.load();
  while (seen < cap) {
    if (count.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

PollHold::PollHold(Core& team, std::string_view kind, std::uint64_t device, std::uint64_t wait,
                   std::optional<std::uint64_t> team_cap)
    : team_(team), kind_(kind), device_(device), peer_(plainhttp::current_peer()) {
  if (wait > 0) {
    // The device's newest poll is the one that waits: an older one may be a poll its client
    // already cut, which the relay cannot tell in time from one still listening.
    seat_ = team.poll_seats().take_over(kind, device);
    bool ok = true;
    if (ok && team_cap) ok = team_unit_ = take_unit(team.poll_seats().question_polls(), *team_cap);
    if (ok && team.hosted()) ok = relay_unit_ = take_unit(*team.counters().polls, team.config().long_polls);
    waits_ = ok;
  }
  // A poll that got no unit has a deadline of now, so over() is true at its first look.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(waits_ ? std::min(wait, kMaxWaitSeconds) : 0);
}

PollHold::~PollHold() {
  if (relay_unit_) team_.counters().polls->fetch_sub(1);
  if (team_unit_) team_.poll_seats().question_polls().fetch_sub(1);
  if (seat_) team_.poll_seats().give(kind_, device_, *seat_);
}

bool PollHold::over() const {
  return std::chrono::steady_clock::now() >= deadline_ || team_.stopping() || team_.closed() ||
         plainhttp::peer_gone(peer_) || (seat_ && team_.poll_seats().holder(kind_, device_) != seat_);
}

void PollHold::wait_round(std::uint64_t counter) const {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  // With 20 seconds left the round is 500 ms, with 200 ms left it is 200 ms. Short rounds let
  // over() notice a lost seat.
  const auto round = std::min<std::chrono::steady_clock::duration>(left, kPollRound);
  team_.notifier().wait_past(counter, std::chrono::steady_clock::now() + round, peer_);
}

}  // namespace tovrel_relay::server::sync
