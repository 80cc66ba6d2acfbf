/*
 * Drives remote runs while the node is there. Each pass fetches the pending runs, polls the
 * connect requests and starts a thread for each run that is neither held off nor already in
 * flight. From time to time a pass also closes ended sessions, refreshes the node's catalogue and
 * joins finished run threads. All state lives in Shared, which the loop and the run threads use at
 * the same time. Once the stop flag is up, the loop ends and waits for the run threads that are
 * left.
 */
#include "node/host/loop.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "node/host/decide.hpp"
#include "vault/agent_records/activity.hpp"

namespace tovrel::node::host {
namespace {

using Clock = std::chrono::steady_clock;

// The node is asked first and the vault written afterwards, so the two are not held together. If
// the node is gone or its audit cannot be read, the rows stay empty and the end goes to the vault
// with zero counts.
void close_session(Shared& shared, const LiveSession& session, std::string_view reason) {
  std::vector<backend::AuditRow> rows;
  shared.with_node([&](backend::RunningNode& node, const std::string& team) {
    if (auto audit = node.recent_audit(team, session.run, 500)) rows = std::move(*audit);
  });
  const auto counts = ProxyCounts::of(rows);
  shared.with_vault([&](vault::Vault& vault) {
    (void)vault.end_cloud_run(static_cast<std::int64_t>(session.run), unix_now(), counts.forwarded, counts.refused,
                              counts.failed);
    vault::agents::NewActivity row;
    row.agent_id = session.agent;
    if (!session.items.empty()) row.item_id = session.items.front();
    row.agent_name = session.agent_name;
    row.operation = "cloud session end";
    row.decision = vault::agents::ActivityDecision::Allow;
    row.reason = fmt::format("The session of cloud run {} ended ({}). {}", session.run, reason, counts.text());
    (void)vault.record_activity_for_items(row, session.items);
  });
}

// Gives the run its own decision thread unless one runs or it is held off.
bool begin(const std::shared_ptr<Shared>& shared, const backend::PendingRun& run) {
  if (shared->held_off(run.run_id, Clock::now())) return false;
  // A later pass may fetch the same run while it is still being decided. The entry is made before
  // the thread exists, so that pass is turned away here.
  if (!shared->enter_flight(run.run_id)) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    NamedThread thread("tovrel-node-run", [shared, run, done] {
      decide(shared, run);
      shared->leave_flight(run.run_id);
      // Set last: a thread whose flag is seen has only to return, so joining it hardly waits.
      done->store(true, std::memory_order_release);
    });
    shared->add_run_thread(std::move(thread), std::move(done));
    return true;
  } catch (const std::system_error&) {
    shared->leave_flight(run.run_id);  // the node still lists the run; a later pass takes it up
    return false;
  }
}

void housekeeping(const std::shared_ptr<Shared>& shared) {
  check_sessions(*shared);
  (void)shared->refresh();
  // held_off already ignores these entries, so dropping them only keeps the map small.
  shared->drop_hold_offs_before(Clock::now() - kHoldOffKept);
  shared->join_run_threads(false);
}

}  // namespace

std::expected<NamedThread, std::string> spawn(std::shared_ptr<Shared> shared) {
  try {
    return NamedThread("tovrel-node-host", [shared = std::move(shared)] { run(shared); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void run(const std::shared_ptr<Shared>& shared) {
  std::optional<Clock::time_point> last_check;
  while (!shared->stopping()) {
    std::optional<backend::NodeResult<std::vector<backend::PendingRun>>> fetched;
    const bool present = shared->with_node([&](backend::RunningNode& node, const std::string& team) {
      fetched = node.wait_pending(team, std::chrono::duration_cast<std::chrono::seconds>(kFetchWait));
    });
    shared->poll_connects();
    if (present && !*fetched) {
      std::this_thread::sleep_for(kFetchWait);
    } else {
      bool started = false;
      if (present) {
        // begin stands left of the || on purpose: the other way round, the first started run would
        // short-circuit the rest.
        for (const auto& pending : **fetched) started = begin(shared, pending) || started;
      }
      if (!started && !shared->stopping()) std::this_thread::sleep_for(kIdleSleep);
    }
    // last_check is empty at first, so the first pass does the housekeeping at once.
    if (!last_check || Clock::now() - *last_check >= kHousekeepingEvery) {
      last_check = Clock::now();
      housekeeping(shared);
    }
  }
  shared->join_run_threads(true);
}

void end_all_sessions(Shared& shared, std::string_view reason) {
  // take_sessions empties the shared list first, so check_sessions cannot pick these sessions up
  // afterwards.
  for (const auto& session : shared.take_sessions()) close_session(shared, session, reason);
}

void check_sessions(Shared& shared) {
  // Walks a copy, so remove_sessions may change the real list inside the loop and no session lock
  // is held during the node calls.
  for (const auto& session : shared.live_sessions()) {
    std::optional<backend::NodeResult<backend::RunState>> state;
    if (!shared.with_node([&](backend::RunningNode& node, const std::string& team) {
          state = node.run_state(team, session.run);
        })) {
      return;
    }
    std::string reason;
    if (!*state) {
      reason = (*state).error().code;
    } else if ((*state)->status != backend::RunStatus::ready) {
      reason = std::string(backend::status_word((*state)->status));
    } else if ((*state)->session_expires_at && unix_now() >= *(*state)->session_expires_at) {
      reason = "expired";
    } else {
      continue;
    }
    close_session(shared, session, reason);
    shared.remove_sessions(session.run);
  }
}

}  // namespace tovrel::node::host
