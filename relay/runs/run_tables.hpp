// What the run service keeps of one open team in memory: its proxy sessions and the seat
// tables of its run polls and host request polls. Made on the team's first use of runs and
// cleared with the team (`Core::close`).
//
// Thread-safety: the tables guard themselves; `tables` may be called from any thread.
#pragma once

#include <cstdint>

#include "relay/hub/core.hpp"
#include "relay/runs/long_polls.hpp"
#include "relay/runs/sessions.hpp"

namespace tovrel_relay::server::approvals {

// Polls of one agent on its runs, and of one member on the host requests, that may wait at once.
inline constexpr std::uint64_t kRunPollSeats = 4;
inline constexpr std::uint64_t kHostPollSeats = 2;
// The longest a long poll waits, and the longest one round of its wait.
inline constexpr std::uint64_t kMaxWaitSeconds = 25;
inline constexpr std::chrono::milliseconds kWaitRound{500};

struct RunTables final : RunState {
  explicit RunTables(Core& core) : sessions(core.id(), core.store(), core.audit_handle()) {}
  void clear() override { sessions.clear(); }

  sessions::SessionTable sessions;
  LongPolls run_polls{kRunPollSeats};
  LongPolls host_polls{kHostPollSeats};
};

RunTables& tables(Core& core);

// The seat of one long poll and, for a hosted team, its unit of the relay-wide budget;
// without either the poll answers at once. A wait of 0 takes neither. The hold knows the
// client of the request it was made for, so the poll can end once the client has gone.
class PollHold {
 public:
  PollHold(Core& core, LongPolls& table, std::uint64_t key, std::uint64_t wait);
  bool waits() const { return seat_.has_value() && (unit_.has_value() || !hosted_); }
  bool client_gone() const { return plainhttp::peer_gone(peer_); }
  // Waits for a team change after `seen` until `until`, ending early once the client has gone.
  void wait_round(Core& core, std::uint64_t seen, std::chrono::steady_clock::time_point until) const;

 private:
  bool hosted_;
  plainhttp::PeerRef peer_;
  std::optional<PollSeat> seat_;
  std::optional<BudgetUnit> unit_;
};

}  // namespace tovrel_relay::server::approvals
