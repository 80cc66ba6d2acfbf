// The admission and the wait that the three feed long polls share: a device's one waiting
// poll per route, a seat of its member in the route's lane, a relay-wide unit for hosted
// teams, and for entry reads the device's read budget. A poll that cannot take all of them
// reads once and answers; what it took is given back when it answers. A poll whose client
// goes away answers at once, and its device's next poll may take over the device's seat.
// Thread-safety: one hold or ticket per request thread; the team's feed state is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "relay/feed/feed.hpp"
#include "relay/feed/feed_state.hpp"

namespace tovrel_relay::server::feed {

// Lanes of the member seats: entries, actions, action status.
enum class Lane : std::uint8_t { list = 0, actions = 1, status = 2 };

// The caller's device must still be live under the caller's member.
RelayStatus still_the_caller(Connection& conn, const Caller& caller);

// A seat of a member in a lane, given back when dropped.
class MemberSeat {
 public:
  // A seat while the team, the lane and the member have room; none otherwise.
  static std::optional<MemberSeat> take(Core& team, const Caller& caller, Lane lane);
  MemberSeat(MemberSeat&& other) noexcept;
  MemberSeat& operator=(MemberSeat&&) = delete;
  MemberSeat(const MemberSeat&) = delete;
  ~MemberSeat();

 private:
  MemberSeat(Core& team, std::uint64_t member, std::atomic<std::uint64_t>* lane)
      : team_(&team), member_(member), lane_(lane) {}
  Core* team_;
  std::uint64_t member_;
  std::atomic<std::uint64_t>* lane_;
};

class FeedHold {
 public:
  FeedHold(Core& team, const Caller& caller, Lane lane, std::uint64_t wait);
  FeedHold(const FeedHold&) = delete;
  FeedHold& operator=(const FeedHold&) = delete;
  ~FeedHold();

  // Whether the poll should answer now whatever it read (also once its client has gone).
  bool over() const;
  // Waits for a change after `counter`, at most one round or until the deadline.
  void wait_round(std::uint64_t counter) const;

 private:
  Core& team_;
  Lane lane_;
  std::uint64_t device_;
  plainhttp::PeerRef peer_;
  std::optional<std::uint64_t> entered_;
  std::optional<MemberSeat> seat_;
  bool relay_unit_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Reads with `read` until `ready` holds or the hold is over; each read re-checks the caller.
template <class T, class Read, class Ready>
RelayResult<T> long_poll(Core& team, const Caller& caller, Lane lane, std::uint64_t wait, bool may_hold, Read read,
                         Ready ready) {
  const FeedHold hold(team, caller, lane, may_hold ? wait : 0);
  while (true) {
    const auto counter = team.notifier().version();
    auto got = team.store()->with([&](Connection& conn) -> RelayResult<T> {
      if (auto ok = still_the_caller(conn, caller); !ok) return std::unexpected(ok.error());
      return read(conn);
    });
    if (!got || ready(*got) || hold.over()) return got;
    hold.wait_round(counter);
  }
}

// A device's entry read within its per-minute budget; dropping it settles the budget with
// the bytes the read returned.
class ReadTicket {
 public:
  static constexpr std::uint64_t kReserve = 1398102;
  static constexpr std::uint64_t kPerMinute = 16777216;
  static constexpr std::uint32_t kInFlight = 2;

  // Admits a read, or "feed_rate".
  static RelayResult<std::unique_ptr<ReadTicket>> take(Core& team, std::uint64_t device, std::uint64_t now);
  ReadTicket(const ReadTicket&) = delete;
  ReadTicket& operator=(const ReadTicket&) = delete;
  ~ReadTicket();

  void returned(std::uint64_t bytes) { returned_ = bytes; }

 private:
  ReadTicket(Core& team, std::uint64_t device, std::uint64_t minute) : team_(team), device_(device), minute_(minute) {}
  Core& team_;
  std::uint64_t device_;
  std::uint64_t minute_;
  std::uint64_t returned_ = 0;
};

}  // namespace tovrel_relay::server::feed
