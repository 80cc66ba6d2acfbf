/*
 * Decides whether a feed poll may wait and until when, and meters the bytes a device reads per
 * minute. A hold collects the device's poll seat, a member seat and, for hosted teams, a relay
 * unit; short of these its deadline is already reached, so the loop in long_poll reads once and
 * answers. The counters are shared across the team's requests, so whatever was taken before a
 * refusal or a drop must be given back exactly once.
 */
#include "relay/feed/polls.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "relay/admin/rows.hpp"
#include "relay/feed/steps.hpp"
#include "relay/principal/auth.hpp"
#include "relay/sync_routes/long_poll.hpp"
#include "relay/sync_routes/snapshots.hpp"

namespace tovrel_relay::server::feed {
namespace {

// Indexed by the numeric value of Lane, so the order must follow the enum: list 0, actions 1,
// status 2.
constexpr std::string_view kPollKinds[] = {"feed_list", "feed_actions", "feed_status"};

// The team's seats F: the relay setting, at most 3 on a Connect team.
std::uint64_t team_seats(const Core& team) {
  const auto seats = team.config().feed_lanes;
  return team.kind() == TeamKind::connect ? std::min<std::uint64_t>(seats, 3) : seats;
}

// Null means the lane has no cap of its own: actions are bound only by the member and team limits.
std::atomic<std::uint64_t>* lane_counter(FeedState& state, Lane lane) {
  switch (lane) {
    case Lane::list: return &state.list_seats;
    case Lane::status: return &state.status_seats;
    case Lane::actions: return nullptr;
  }
  return nullptr;
}

// With 10 seats, list gets 5 and status 2; with 3 seats both get 1, since the floor keeps each
// lane open.
std::uint64_t lane_cap(std::uint64_t seats, Lane lane) {
  return std::max<std::uint64_t>(lane == Lane::list ? seats / 2 : seats / 4, 1);
}

void give_member(FeedState& state, std::uint64_t member) {
  std::lock_guard lock(state.members_mutex);
  auto found = state.member_seats.find(member);
  if (found == state.member_seats.end()) return;
  if (--found->second == 0) state.member_seats.erase(found);
}

}  // namespace

RelayStatus still_the_caller(Connection& conn, const Caller& caller) {
  auto member = auth::device_member(conn, caller.device_id);
  if (!member) return std::unexpected(member.error());
  if (member->id != caller.member_id) return tovrel::fail(auth::unauthenticated());
  return {};
}

std::optional<MemberSeat> MemberSeat::take(Core& team, const Caller& caller, Lane lane) {
  auto& state = state_of(team);
  const auto seats = team_seats(team);
  auto* lane_count = lane_counter(state, lane);
  if (lane_count && !sync::take_unit(*lane_count, lane_cap(seats, lane))) return std::nullopt;
  const auto give_lane = [&] {
    if (lane_count) lane_count->fetch_sub(1);
  };
  // One seat is kept back for each other member with a feed: of 8 seats, a member may hold 5
  // beside 3 others, and still 1 beside 10.
  auto others = team.store()->with([&](Connection& conn) {
    return admin::count(conn, "SELECT count(DISTINCT member_id) FROM feed WHERE member_id <> ?1", caller.member_id);
  });
  if (!others) {
    give_lane();
    return std::nullopt;
  }
  {
    // This lock must end with the block, because give_member below takes the same mutex.
    std::lock_guard lock(state.members_mutex);
    auto& held = state.member_seats[caller.member_id];
    if (held >= std::max<std::uint64_t>(sub_floor(seats, *others), 1)) {
      if (held == 0) state.member_seats.erase(caller.member_id);
      give_lane();
      return std::nullopt;
    }
    ++held;
  }
  if (!sync::take_unit(state.seats, seats)) {
    give_member(state, caller.member_id);
    give_lane();
    return std::nullopt;
  }
  return MemberSeat(team, caller.member_id, lane_count);
}

// The source is left with a null team, so its destructor does nothing and the seat is given back
// once.
MemberSeat::MemberSeat(MemberSeat&& other) noexcept
    : team_(std::exchange(other.team_, nullptr)), member_(other.member_), lane_(other.lane_) {}

MemberSeat::~MemberSeat() {
  if (!team_) return;
  auto& state = state_of(*team_);
  state.seats.fetch_sub(1);
  if (lane_) lane_->fetch_sub(1);
  give_member(state, member_);
}

FeedHold::FeedHold(Core& team, const Caller& caller, Lane lane, std::uint64_t wait)
    : team_(team), lane_(lane), device_(caller.device_id), peer_(plainhttp::current_peer()) {
  bool waits = false;
  if (wait > 0) {
    entered_ = team.poll_seats().take(kPollKinds[static_cast<int>(lane)], device_, peer_);
    if (entered_) {
      if (auto seat = MemberSeat::take(team, caller, lane)) seat_.emplace(std::move(*seat));
    }
    waits = seat_.has_value();
    if (waits && team.hosted()) {
      waits = relay_unit_ = sync::take_unit(*team.counters().feed_polls, team.config().feed_long_polls);
    }
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(waits ? std::min(wait, sync::kMaxWaitSeconds) : 0);
}

FeedHold::~FeedHold() {
  if (relay_unit_) team_.counters().feed_polls->fetch_sub(1);
  // Reset by hand because members are destroyed after this body: the member seat must be free
  // before the device's next poll can enter.
  seat_.reset();
  if (entered_) team_.poll_seats().give(kPollKinds[static_cast<int>(lane_)], device_, *entered_);
}

bool FeedHold::over() const {
  return std::chrono::steady_clock::now() >= deadline_ || team_.stopping() || team_.closed() ||
         plainhttp::peer_gone(peer_);
}

void FeedHold::wait_round(std::uint64_t counter) const {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  // Rounds are bounded so that long_poll returns to over() and notices a stopping relay, a closed
  // team or a gone client.
  const auto round = std::min<std::chrono::steady_clock::duration>(left, sync::kPollRound);
  team_.notifier().wait_past(counter, std::chrono::steady_clock::now() + round, peer_);
}

RelayResult<std::unique_ptr<ReadTicket>> ReadTicket::take(Core& team, std::uint64_t device, std::uint64_t now) {
  auto& state = state_of(team);
  const std::uint64_t minute = now / 60;
  std::lock_guard lock(state.reads_mutex);
  auto& reads = state.reads[device];
  // A new minute clears the bytes but carries in_flight over, as tickets from the earlier minute
  // may still be alive.
  if (reads.minute != minute) reads = {minute, 0, reads.in_flight};
  if (reads.in_flight >= kInFlight) {
    return tovrel::fail("feed_rate", "This device has 2 feed reads in flight. Wait for one to end.");
  }
  // Room for a whole reserve must remain: eleven reads of 1398102 bytes make 15379122, above the
  // threshold of 15379114, so a twelfth is refused.
  if (reads.bytes > kPerMinute - kReserve) {
    return tovrel::fail("feed_rate", fmt::format("This device read 16 MiB of feeds this minute. Read again at {}.",
                                                 (minute + 1) * 60));
  }
  reads.bytes += kReserve;
  ++reads.in_flight;
  return std::unique_ptr<ReadTicket>(new ReadTicket(team, device, minute));
}

ReadTicket::~ReadTicket() {
  auto& state = state_of(team_);
  const std::uint64_t minute = now_unix() / 60;
  std::lock_guard lock(state.reads_mutex);
  auto& reads = state.reads[device_];
  if (reads.in_flight > 0) --reads.in_flight;
  // In the ticket's own minute the reserve is swapped for the real size; once another read has
  // rolled the minute over, the reserve is already cleared and only the size is added.
  if (reads.minute == minute_) {
    reads.bytes = saturating_add_u64(sub_floor(reads.bytes, kReserve), returned_);
  } else if (reads.minute == minute) {
    reads.bytes = saturating_add_u64(reads.bytes, returned_);
  } else {
    reads.minute = minute;
    reads.bytes = returned_;
  }
}

}  // namespace tovrel_relay::server::feed
