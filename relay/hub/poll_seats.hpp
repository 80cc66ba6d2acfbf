// The seats of a team's waiting long polls: one per device and poll kind, so that one
// device cannot hold more than one worker thread per kind in a wait. With `take`, a poll
// that finds its seat taken answers at once instead of waiting, unless the client of the
// poll in the seat has gone away: the newer poll then takes the seat over. With
// `take_over`, the newer poll always takes it and the older one answers at once, so a
// client that cut its poll and asks again waits whether or not the relay saw the cut yet.
// Thread-safety: all methods may be called from any thread; the mutex is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/plainhttp/peer.hpp"

namespace tovrel_relay::server::hub {

using plainhttp::peer_gone;
using plainhttp::PeerRef;

class PollSeats {
 public:
  // Takes the seat of `device` for `kind` with a ticket that `give` needs; nothing while a
  // poll whose client is still there holds it.
  std::optional<std::uint64_t> take(std::string_view kind, std::uint64_t device, PeerRef peer) {
    std::lock_guard lock(mutex_);
    auto [place, fresh] = taken_.try_emplace({std::string(kind), device});
    if (!fresh && !peer_gone(place->second.peer)) return std::nullopt;
    place->second = {++tickets_, std::move(peer)};
    return place->second.ticket;
  }
  // Takes the seat of `device` for `kind` from whichever poll holds it; that poll sees
  // `holder` name another ticket and ends its wait.
  std::uint64_t take_over(std::string_view kind, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    auto& place = taken_[{std::string(kind), device}];
    place = {++tickets_, nullptr};
    return place.ticket;
  }
  // The ticket of the poll in the seat, if one is.
  std::optional<std::uint64_t> holder(std::string_view kind, std::uint64_t device) {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find({std::string(kind), device});
    if (found == taken_.end()) return std::nullopt;
    return found->second.ticket;
  }
  // Gives the seat back unless a newer poll took it over.
  void give(std::string_view kind, std::uint64_t device, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find({std::string(kind), device});
    if (found != taken_.end() && found->second.ticket == ticket) taken_.erase(found);
  }
  // The team's waiting question and answer polls together.
  std::atomic<std::uint64_t>& question_polls() { return question_polls_; }

 private:
  struct Holder {
    std::uint64_t ticket = 0;
    PeerRef peer;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint64_t>, Holder> taken_;
  std::uint64_t tickets_ = 0;
  std::atomic<std::uint64_t> question_polls_{0};
};

}  // namespace tovrel_relay::server::hub
