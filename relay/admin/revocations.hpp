// What every change that takes access away from agents does inside its own transaction:
// the pending runs it picks are denied (their release keys dropped), and the ready proxy
// sessions it picks are ended. The run rows live in the team store; the sessions live in
// the run service's table, which installs its `SessionEnder` when it starts.
//
// Thread-safety: each call runs on a connection the caller holds; the ender is installed
// once at start, before requests are served.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"

namespace tovrel_relay::server::admin {

// Which runs (and sessions) a change touches. Every present part must hold.
struct RunPick {
  std::optional<std::uint64_t> agent;
  std::optional<std::uint64_t> member;
  // The run uses at least one of these items.
  std::optional<std::set<std::uint64_t>> uses_any;
  // The run uses at least one item outside these (an agent's narrowed list).
  std::optional<std::set<std::uint64_t>> uses_outside;
};

using DeniedRuns = std::vector<ids::RunId>;

// Denies every pending run that the pick selects, in id order: status "denied", code
// "approval_invalidated", decider "revocation", and one "run_invalidated" audit row each.
// The denied runs, whose release keys the caller drops once the change has committed.
error::RelayResult<DeniedRuns> invalidate_pending(Core& core, tovrel::sql::Connection& conn, std::uint64_t now,
                                                     std::string_view actor, std::string_view reason,
                                                     const RunPick& pick);

// Ends the ready proxy sessions that the pick selects, inside the caller's transaction.
using SessionEnder = error::RelayStatus (*)(Core& core, tovrel::sql::Connection& conn, std::uint64_t now,
                                            std::string_view reason, const RunPick& pick);
// The run service's ender; without one no proxy session is open to end.
void install_session_ender(SessionEnder ender);
error::RelayStatus end_sessions(Core& core, tovrel::sql::Connection& conn, std::uint64_t now, std::string_view reason,
                                const RunPick& pick);

// Both of the above: the denial and the session ending of one change.
error::RelayResult<DeniedRuns> revoke_runs(Core& core, tovrel::sql::Connection& conn, std::uint64_t now,
                                           std::string_view actor, std::string_view reason, const RunPick& pick);
// After the commit: the release keys of the denied runs.
void drop_release_keys(Core& core, const DeniedRuns& runs);

// The feed of revoked devices, inside the revoking transaction: their entries go, the open
// actions to and from them expire, each with its "feed_deleted" row. The feed service owns
// that removal and installs it when it is linked in; without it a revocation fails.
using FeedDropper = error::RelayStatus (*)(Core& core, tovrel::sql::Connection& conn,
                                           const std::vector<std::uint64_t>& devices, std::string_view actor,
                                           std::string_view reason, std::uint64_t now);
void install_feed_dropper(FeedDropper dropper);
error::RelayStatus drop_device_feeds(Core& core, tovrel::sql::Connection& conn,
                                     const std::vector<std::uint64_t>& devices, std::string_view actor,
                                     std::string_view reason, std::uint64_t now);

// Whether a run with these agent, member and item ids is one the pick selects.
bool picks(const RunPick& pick, std::uint64_t agent, std::uint64_t member, const std::set<std::uint64_t>& items);

}  // namespace tovrel_relay::server::admin
