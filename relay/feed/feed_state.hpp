// What a team keeps in memory for its feed: each device's last write, its read budget, the
// long-poll seats by member and lane, and what the audit log last said of each device's
// feed. None of it survives a restart; the store holds what must. It is the team's core's
// (`Core::feed_memory`), so it lives and ends with the open team.
// Thread-safety: each map has its own mutex, held only for a lookup or an update, never
// across a store call or a wait; the seat counts are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "relay/hub/core.hpp"

namespace tovrel_relay::server::feed {

struct FeedReads {
  std::uint64_t minute = 0;
  std::uint64_t bytes = 0;
  std::uint32_t in_flight = 0;
};

// The last feed event audited for a device, and whether a flip since waits for its row.
struct FeedAudit {
  std::string kind;  // "feed_started" or "feed_deleted"
  std::uint64_t at = 0;
  bool pending = false;
};

struct FeedState : FeedMemory {
  std::mutex writes_mutex;
  std::map<std::uint64_t, std::uint64_t> last_write;  // device → seconds

  std::mutex reads_mutex;
  std::map<std::uint64_t, FeedReads> reads;  // device → this minute's reads

  std::atomic<std::uint64_t> seats{0};
  std::atomic<std::uint64_t> list_seats{0};    // lane 0
  std::atomic<std::uint64_t> status_seats{0};  // lane 2
  std::mutex members_mutex;
  std::map<std::uint64_t, std::uint64_t> member_seats;  // member → seats held

  std::mutex audit_mutex;
  std::map<std::uint64_t, FeedAudit> audit;  // device → last audited event
};

// The feed state of the team.
FeedState& state_of(const Core& team);

}  // namespace tovrel_relay::server::feed
