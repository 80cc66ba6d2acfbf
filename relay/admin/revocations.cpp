/*
 * Denies waiting runs and ends open sessions when an agent or member loses access. revoke_runs
 * does both with one pick: it loads the pending runs on the caller's connection, tests each with
 * picks, writes the denial and its audit row, then passes the same pick to the session ender. The
 * ender and the feed dropper are process-wide pointers that other services set; with none set,
 * end_sessions succeeds and does nothing, while drop_device_feeds fails. drop_release_keys stands
 * apart, as the last step after the commit.
 */
#include "relay/admin/revocations.hpp"

#include <atomic>
#include <vector>

#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "relay/admin/rows.hpp"

namespace tovrel_relay::server::admin {
namespace {

using tovrel::json::Json;

// Stored on each denied run as fixed text; the caller's own reason goes into the audit row
// instead.
constexpr std::string_view kInvalidatedNote = "The agent or its access changed while the run waited.";

// Atomic, so an install and a request on another thread do not race. Users load the pointer once
// into a local, so the null check and the call see the same value.
std::atomic<SessionEnder> session_ender{nullptr};
std::atomic<FeedDropper> feed_dropper{nullptr};

// A copy of the row, so that the read is finished before invalidate_pending starts updating the
// same table.
struct PendingRun {
  std::uint64_t id = 0;
  std::uint64_t agent = 0;
  std::uint64_t member = 0;
  std::set<std::uint64_t> items;
};

// A run's item list; ids that do not read are left out (an unreadable list picks by agent
// and member alone).
std::set<std::uint64_t> run_items(const std::string& text) {
  std::set<std::uint64_t> out;
  const auto parsed = tovrel::json::parse_or_discarded(text);
  if (!parsed.is_array()) return out;
  for (const auto& id : parsed) {
    // Negative numbers and strings are skipped and duplicates merge: [3, "4", -1, 3] gives {3}.
    if (id.is_number_unsigned()) out.insert(id.get<std::uint64_t>());
  }
  return out;
}

RelayResult<std::vector<PendingRun>> pending_runs(Connection& conn) {
  auto stmt = prepared(conn, "SELECT id, agent_id, member_id, items FROM run WHERE status = 'pending' ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<PendingRun> runs;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) break;
    runs.push_back({unsigned_of(stmt->column_int(0)), unsigned_of(stmt->column_int(1)),
                    unsigned_of(stmt->column_int(2)), run_items(stmt->column_text(3))});
  }
  return runs;
}

}  // namespace

bool picks(const RunPick& pick, std::uint64_t agent, std::uint64_t member, const std::set<std::uint64_t>& items) {
  if (pick.agent && *pick.agent != agent) return false;
  if (pick.member && *pick.member != member) return false;
  // A run with an empty item set fails this test and the next, so only a pick without item parts
  // can select it.
  if (pick.uses_any) {
    bool any = false;
    for (auto id : items) any = any || pick.uses_any->contains(id);
    if (!any) return false;
  }
  // With uses_outside {1, 2}, a run on {1, 3} is picked because of 3, and a run on {1, 2} is not.
  if (pick.uses_outside) {
    bool outside = false;
    for (auto id : items) outside = outside || !pick.uses_outside->contains(id);
    if (!outside) return false;
  }
  return true;
}

RelayResult<DeniedRuns> invalidate_pending(Core& core, Connection& conn, std::uint64_t now, std::string_view actor,
                                           std::string_view reason, const RunPick& pick) {
  auto runs = pending_runs(conn);
  if (!runs) return std::unexpected(runs.error());
  DeniedRuns denied;
  for (const auto& run : *runs) {
    if (!picks(pick, run.agent, run.member, run.items)) continue;
    auto set = changed(conn,
                       "UPDATE run SET status = 'denied', code = 'approval_invalidated', note = ?2, "
                       "decided_by = 'revocation', decided_at = ?3 WHERE id = ?1 AND status = 'pending'",
                       run.id, kInvalidatedNote, now);
    if (!set) return std::unexpected(set.error());
    auto audited = core.audit().write_on(conn, now, actor, "run_invalidated", ids::RunId(run.id),
                                         Json{{"reason", reason}});
    if (!audited) return std::unexpected(audited.error());
    denied.push_back(ids::RunId(run.id));
  }
  return denied;
}

void install_feed_dropper(FeedDropper dropper) { feed_dropper.store(dropper); }

error::RelayStatus drop_device_feeds(Core& core, Connection& conn, const std::vector<std::uint64_t>& devices,
                                     std::string_view actor, std::string_view reason, std::uint64_t now) {
  const FeedDropper dropper = feed_dropper.load();
  if (!dropper) return tovrel::fail("relay_error", "The feed service is not running.");
  return dropper(core, conn, devices, actor, reason, now);
}

void install_session_ender(SessionEnder ender) { session_ender.store(ender); }

error::RelayStatus end_sessions(Core& core, Connection& conn, std::uint64_t now, std::string_view reason,
                                const RunPick& pick) {
  const SessionEnder ender = session_ender.load();
  if (!ender) return {};
  return ender(core, conn, now, reason, pick);
}

RelayResult<DeniedRuns> revoke_runs(Core& core, Connection& conn, std::uint64_t now, std::string_view actor,
                                    std::string_view reason, const RunPick& pick) {
  auto denied = invalidate_pending(core, conn, now, actor, reason, pick);
  if (!denied) return denied;
  // The denials are already written on this connection, so on an error the caller has to roll back
  // to undo them.
  if (auto ended = end_sessions(core, conn, now, reason, pick); !ended) return tovrel::fail(ended.error());
  return denied;
}

// The removal takes no connection, so a rollback would not undo it: called too early, it could
// leave a run pending without its key.
void drop_release_keys(Core& core, const DeniedRuns& runs) {
  for (const auto run : runs) core.run_keys().remove(run);
}

}  // namespace tovrel_relay::server::admin
