/*
 * Runs the database side of relay upkeep: changing limits, deleting and suspending teams, ending
 * unfinished runs, measuring a team, and queueing device removals with retries. Two kinds of
 * database are involved, the directory's and each team's own store. Where one operation needs
 * both, it enters the directory's transaction first and the team store inside it; the opposite
 * order elsewhere could deadlock. A removal enters through queue_store_removal, is read back by
 * due_removals or team_removals, and ends in settle_removal, which deletes it or sets a later
 * attempt.
 */
#include "relay/hub/maintenance.hpp"

#include <algorithm>

namespace tovrel_relay::server::hub {
namespace {

using store::db;
using tovrel::json::Json;

constexpr std::int64_t kFirstRetrySeconds = 60;
// Bounds the shift in removal_delay: 60 << 6 is 3840, already above the one-hour maximum, so a
// larger shift would gain nothing and could in the end overflow.
constexpr std::int64_t kMaxRetryShift = 6;
constexpr std::int64_t kMaxRetrySeconds = 3600;

constexpr const char* kRunInterruptedNote =
    "The relay restarted and discarded this run's one-time key. Request a new run when you are ready; the command "
    "was not rerun.";

// Takes the result of prepare itself, so callers bind only when it succeeded and leave a failed
// prepare to be reported here together with a failed run.
RelayStatus run_stmt(tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Reads the whole list before returning, so a caller can update the same table without a SELECT
// still stepping through it.
RelayResult<std::vector<std::int64_t>> ids_of(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    out.push_back(stmt->column_int(0));
  }
  return out;
}

// Reads the first column of the first row; `param`, when given, is bound as ?1. An aggregate
// without GROUP BY gives a row even on an empty table, so a missing row is treated as an error and
// not as zero.
RelayResult<std::int64_t> count_of(Connection& conn, const char* sql, std::optional<std::int64_t> param = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (param) stmt->bind(1, *param);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(db(tovrel::sql::DbError{1, "no row"}));
  return stmt->column_int(0);
}

// Reads two column layouts. With `with_team`, column 0 is the team and the device, device id and
// attempts follow in columns 1 to 3; without it they sit in columns 0 to 2 and `team` fills in the
// missing value.
RelayResult<std::vector<PendingRemoval>> removals(tovrel::sql::Statement& stmt, bool with_team,
                                                  std::string_view team) {
  std::vector<PendingRemoval> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    const int at = with_team ? 1 : 0;
    out.push_back(PendingRemoval{with_team ? stmt.column_text(0) : std::string(team),
                                 unsigned_of(stmt.column_int(at)), stmt.column_text(at + 1), stmt.column_int(at + 2)});
  }
  return out;
}

// Lets a body that yields only a status run in Store::tx: success becomes a dummy 0, and an error
// is handed on as the transaction's own failure.
template <class F>
RelayStatus tx_status(store::Store& s, F&& body) {
  auto done = s.tx([&](Connection& conn) -> RelayResult<int> {
    if (auto ok = body(conn); !ok) return std::unexpected(ok.error());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// Reads the row, applies the update and writes the result within one directory transaction, so the
// update starts from the limits stored at that moment. The change is audited both in the directory
// and in the team's own store. Gives back the new limits, or the first error met.
RelayResult<directory::TeamLimits> change_limits(directory::Directory& dir, const config::RelayConfig& config,
                                                 const ids::TeamId& team, const directory::TeamLimitsUpdate& update,
                                                 std::optional<OpenStore> open, std::uint64_t now) {
  // Lives outside the lambda because the OpenStore made below for a team that is not open keeps a
  // pointer to it.
  std::optional<audit::Audit> own_audit;
  std::optional<Json> detail;
  auto limits = dir.store()->tx([&](Connection& conn) -> RelayResult<directory::TeamLimits> {
    auto row = directory::team_by_id(conn, team);
    if (!row) return std::unexpected(row.error());
    if (!*row) return tovrel::fail("not_found", "No such team.");
    auto next = directory::apply((*row)->limits, update);
    if (!next) return next;
    // Without a store from the caller, the team's file is opened just for this change, either
    // plain or with the file key from the team's row, as the configuration allows.
    if (!open) {
      const auto path = config.team_path(team);
      auto opened = store::plain_allowed(config) ? store::Store::open_team_plain(path, config)
                                                 : store::Store::open_team(path, (*row)->file_key.view());
      if (!opened) return std::unexpected(opened.error());
      own_audit.emplace();
      open = OpenStore{std::move(*opened), &*own_audit};
    }
    // Built once and used for both audit rows, so they record the same limits.
    detail = Json{{"limits", next->to_json()}, {"team_id", team.str()}};
    auto text = directory::TeamLimits::stored_json(*next, (*row)->kind);
    if (!text) return std::unexpected(text.error());
    auto stmt = conn.prepare("UPDATE team SET limits = ?1 WHERE id = ?2");
    if (stmt) stmt->bind(1, *text).bind(2, team.str());
    if (auto ok = run_stmt(stmt); !ok) return std::unexpected(ok.error());
    if (auto ok = dir.audit().write_on(conn, now, "operator", "limits_changed", std::nullopt, *detail); !ok) {
      return std::unexpected(ok.error());
    }
    // The team's own row, on its own connection (team store lock after the directory's).
    auto team_row = open->store->with([&](Connection& team_conn) {
      return open->audit->write_on(team_conn, now, "operator", "limits_changed", std::nullopt, *detail);
    });
    // The team's row is written before the directory's callback returns, so its failure becomes
    // the failure of the whole change and is not lost after a commit.
    if (!team_row) return std::unexpected(team_row.error());
    return next;
  });
  return limits;
}

// Removes the team's row and the account rows that refer to it in one transaction, and gives the
// id of the audit row. Only directory rows go: the team's database file is not touched here. An
// unknown team matches no rows, but the audit row is still written.
RelayResult<ids::AuditId> delete_vault_store(directory::Directory& dir, const ids::TeamId& team,
                                             std::string_view actor, std::uint64_t now) {
  return dir.store()->tx([&](Connection& conn) -> RelayResult<ids::AuditId> {
    for (const char* sql : {"DELETE FROM team WHERE id = ?1", "DELETE FROM account_store_device WHERE team_id = ?1",
                            "DELETE FROM account_store_removal WHERE team_id = ?1",
                            "DELETE FROM account_join_share WHERE team_id = ?1"}) {
      auto stmt = conn.prepare(sql);
      if (stmt) stmt->bind(1, team.str());
      if (auto ok = run_stmt(stmt); !ok) return std::unexpected(ok.error());
    }
    return dir.audit().write_on(conn, now, actor, "vault_store_deleted", std::nullopt, Json{{"team_id", team.str()}});
  });
}

// A team is idle when it has no sync_head row and its latest sign of life is at or before
// `cutoff`. That sign is the newest last_seen_at, or created_at for a device never seen, among
// unrevoked devices of unrevoked members. A device created at 100 and never seen is idle for a
// cutoff of 100, but not for 99.
RelayResult<bool> team_is_idle(Connection& conn, std::uint64_t created_at, std::uint64_t cutoff) {
  auto stmt = conn.prepare(
      "SELECT (SELECT max(coalesce(d.last_seen_at, d.created_at)) FROM device d JOIN member m ON m.id = d.member_id "
      "WHERE d.revoked_at IS NULL AND m.revoked_at IS NULL), (SELECT count(*) FROM sync_head)");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return false;
  // With no such device max() gives NULL, and the team's own creation time stands in, so a new
  // team without devices is not idle at once.
  const std::int64_t last = stmt->column_optional_int(0).value_or(clamp_i64(created_at));
  return stmt->column_int(1) == 0 && last <= clamp_i64(cutoff);
}

// Tells whether the store has rows in a state that still awaits something. For questions, feeds
// and feed actions any row counts; runs count while pending or ready, join requests while pending,
// and device links until confirmed.
RelayResult<bool> holds_timed_rows(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM run WHERE status IN ('pending', 'ready')) OR EXISTS (SELECT 1 FROM question) "
      "OR EXISTS (SELECT 1 FROM feed) OR EXISTS (SELECT 1 FROM feed_action) "
      "OR EXISTS (SELECT 1 FROM join_request WHERE state = 'pending') "
      "OR EXISTS (SELECT 1 FROM device_link WHERE state <> 'confirmed')");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // A missing row answers true, so the doubtful case reads as still holding such rows.
  return !*row || stmt->column_int(0) != 0;
}

// Gives true when the team was suspended or, with `report_only`, when it would have been. The row
// is read again inside the transaction, so a team deleted or suspended in the meantime gives
// false. Only the directory is changed; an open team is not closed here.
RelayResult<bool> suspend_idle(directory::Directory& dir, const config::RelayConfig& config, const ids::TeamId& team,
                               store::Store& team_store, std::uint64_t cutoff, bool report_only, std::uint64_t now) {
  return dir.store()->tx([&](Connection& conn) -> RelayResult<bool> {
    auto row = directory::team_by_id(conn, team);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    const auto& r = **row;
    // Only connect teams whose limits still match the preset qualify, so a team with individually
    // changed limits is never suspended for being idle.
    if (r.suspended || r.kind != directory::TeamKind::connect ||
        !directory::TeamLimits::is_connect_preset(r.limits, config.connect_sync_bytes)) {
      return false;
    }
    auto idle = team_store.with([&](Connection& team_conn) { return team_is_idle(team_conn, r.created_at, cutoff); });
    // One exit for three cases: a failed check returns its error, a busy team returns false, and a
    // report returns true before anything is written.
    if (!idle || !*idle || report_only) return idle;
    auto stmt = conn.prepare(
        "UPDATE team SET state = 'suspended', suspended_at = ?2, suspend_reason = 'idle' WHERE id = ?1");
    if (stmt) stmt->bind(1, team.str()).bind(2, clamp_i64(now));
    if (auto ok = run_stmt(stmt); !ok) return std::unexpected(ok.error());
    auto written = dir.audit().write_on(conn, now, "operator", "team_suspended", std::nullopt,
                                        Json{{"reason", "idle"}, {"team_id", team.str()}});
    if (!written) return std::unexpected(written.error());
    return true;
  });
}

// Revokes the device and audits it in one transaction, and falls back to revoking alone if that
// fails. The error returned is that of the second attempt.
RelayStatus revoke_in_store(store::Store& team_store, std::uint64_t store_device, std::uint64_t now,
                            std::string_view name, const audit::Audit& audit) {
  const auto attempt = [&](bool audited) {
    return tx_status(team_store, [&](Connection& conn) -> RelayStatus {
      // The condition on revoked_at keeps the time of the first revocation, so a repeated call is
      // harmless.
      auto stmt = conn.prepare("UPDATE device SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
      if (stmt) stmt->bind(1, clamp_i64(store_device)).bind(2, clamp_i64(now));
      if (auto ok = run_stmt(stmt); !ok) return ok;
      // No row changed means that the device is unknown or already revoked; this counts as
      // success, and no second audit row is written.
      if (conn.changes() == 0 || !audited) return {};
      auto row = audit.write_on(conn, now, "relay", "device_revoked", std::nullopt,
                                Json{{"device_id", store_device}, {"name", name}});
      if (!row) return std::unexpected(row.error());
      return {};
    });
  };
  if (auto first = attempt(true); first) return first;
  // A revocation whose audit row cannot be written still revokes.
  return attempt(false);
}

// Wraps end_ready_runs_on in a transaction of its own; a caller already working on a connection
// uses that function directly.
RelayStatus end_ready_runs(store::Store& team_store, const audit::Audit& audit, std::uint64_t now) {
  return tx_status(team_store, [&](Connection& conn) { return end_ready_runs_on(conn, audit, now); });
}

// Ends runs that are pending or ready, with one audit row for each. Pending runs go straight to
// 'ended', so the second query does not pick them up again. After a complete pass a further call
// finds nothing to do. The first error stops the loop.
RelayStatus end_ready_runs_on(Connection& conn, const audit::Audit& audit, std::uint64_t now) {
  auto pending = ids_of(conn, "SELECT id FROM run WHERE status = 'pending'");
  if (!pending) return std::unexpected(pending.error());
  for (std::int64_t run : *pending) {
    auto stmt = conn.prepare(
        "UPDATE run SET status = 'ended', code = ?2, decided_by = 'revocation', decided_at = ?3, note = ?4 WHERE id = "
        "?1");
    if (stmt) stmt->bind(1, run).bind(2, "run_interrupted").bind(3, clamp_i64(now)).bind(4, kRunInterruptedNote);
    if (auto ok = run_stmt(stmt); !ok) return ok;
    auto row = audit.write_on(conn, now, "relay", "run_interrupted", ids::RunId(unsigned_of(run)),
                              Json{{"reason", "restart"}});
    if (!row) return std::unexpected(row.error());
  }
  auto ready = ids_of(conn, "SELECT id FROM run WHERE status = 'ready'");
  if (!ready) return std::unexpected(ready.error());
  for (std::int64_t run : *ready) {
    // Unlike a pending run, a ready one keeps its code, decision and note as they are; only its
    // status changes.
    auto stmt = conn.prepare("UPDATE run SET status = 'ended' WHERE id = ?1");
    if (stmt) stmt->bind(1, run);
    if (auto ok = run_stmt(stmt); !ok) return ok;
    auto row = audit.write_on(conn, now, "relay", "session_ended", ids::RunId(unsigned_of(run)),
                              Json{{"reason", "restart"}});
    if (!row) return std::unexpected(row.error());
  }
  return {};
}

// Takes all the figures during one hold of the store's connection, so other users of that
// connection cannot change rows between the queries.
RelayResult<TeamCounts> team_counts(store::Store& team_store, std::uint64_t now) {
  return team_store.with([&](Connection& conn) -> RelayResult<TeamCounts> {
    TeamCounts counts;
    {
      auto stmt = conn.prepare("SELECT max(at) FROM audit");
      if (!stmt) return std::unexpected(db(stmt.error()));
      if (auto row = stmt->step(); !row) return std::unexpected(db(row.error()));
      // An empty audit gives NULL, and last_audit_at then keeps its initial value.
      if (auto at = stmt->column_optional_int(0)) counts.last_audit_at = unsigned_of(*at);
    }
    {
      // The size comes from the row with the highest version, not from the largest size: versions
      // 3 and 4 with sizes 20 and 10 give 4 and 10. An empty table gives 0 and 0.
      auto stmt = conn.prepare(
          "SELECT coalesce(max(version), 0), coalesce((SELECT size FROM sync_head ORDER BY version DESC LIMIT 1), 0) "
          "FROM sync_head");
      if (!stmt) return std::unexpected(db(stmt.error()));
      if (auto row = stmt->step(); !row) return std::unexpected(db(row.error()));
      counts.sync_version = unsigned_of(stmt->column_int(0));
      counts.sync_size = unsigned_of(stmt->column_int(1));
    }
    {
      // A question that expires exactly at `now` is no longer counted as open.
      auto stmt = conn.prepare(
          "SELECT (SELECT count(*) FROM question WHERE state = 'open' AND expires_at > ?1), (SELECT count(*) FROM "
          "push_token)");
      if (!stmt) return std::unexpected(db(stmt.error()));
      stmt->bind(1, clamp_i64(now));
      if (auto row = stmt->step(); !row) return std::unexpected(db(row.error()));
      counts.open_questions = unsigned_of(stmt->column_int(0));
      counts.push_tokens = unsigned_of(stmt->column_int(1));
    }
    auto members = count_of(conn, "SELECT count(*) FROM member WHERE revoked_at IS NULL");
    if (!members) return std::unexpected(members.error());
    auto items = count_of(conn, "SELECT count(*) FROM item WHERE archived_at IS NULL");
    if (!items) return std::unexpected(items.error());
    // An agent counts only while it is unrevoked, expires after `now`, and belongs to a member who
    // is not revoked.
    auto agents = count_of(conn,
                           "SELECT count(*) FROM agent a JOIN member m ON m.id = a.member_id WHERE a.revoked_at IS "
                           "NULL AND a.expires_at > ?1 AND m.revoked_at IS NULL",
                           clamp_i64(now));
    if (!agents) return std::unexpected(agents.error());
    counts.members = unsigned_of(*members);
    counts.items = unsigned_of(*items);
    counts.agents = unsigned_of(*agents);
    return counts;
  });
}

// False means that the integrity check could not run or did not answer "ok"; an error means that
// the team table could not be read afterwards.
RelayResult<bool> readiness(store::Store& team_store) {
  return team_store.with([](Connection& conn) -> RelayResult<bool> {
    std::string verdict;
    {
      // The argument 1 makes SQLite stop at the first problem, which is enough for a yes or no.
      auto stmt = conn.prepare("PRAGMA quick_check(1)");
      if (!stmt) return false;
      auto row = stmt->step();
      if (!row || !*row) return false;
      verdict = stmt->column_text(0);
    }
    // The number itself is not used; the query only proves that an ordinary table can be read.
    auto team = count_of(conn, "SELECT count(*) FROM team");
    if (!team) return std::unexpected(team.error());
    return verdict == "ok";
  });
}

// Doubles the wait with each earlier failure: 0 attempts give 60 seconds, 1 gives 120, 5 give
// 1920, and 6 or more give 3600. Negative counts are treated as 0.
std::int64_t removal_delay(std::int64_t attempts) {
  const std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, kMaxRetryShift);
  return std::min(kFirstRetrySeconds << shift, kMaxRetrySeconds);
}

// Asks for the store device and the device id together, so a removal queued for the same store
// device under another id does not match.
RelayResult<bool> removal_pending(directory::Directory& dir, std::string_view team, std::uint64_t store_device,
                                  std::string_view device_id) {
  return dir.store()->with([&](Connection& conn) -> RelayResult<bool> {
    auto stmt = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM account_store_removal WHERE team_id = ?1 AND store_device = ?2 AND device_id = "
        "?3)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, team).bind(2, clamp_i64(store_device)).bind(3, device_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    return *row && stmt->column_int(0) != 0;
  });
}

// Deleting a row that is already gone succeeds, so this may be repeated.
RelayStatus clear_removal(directory::Directory& dir, std::string_view team, std::uint64_t store_device) {
  return tx_status(*dir.store(), [&](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare("DELETE FROM account_store_removal WHERE team_id = ?1 AND store_device = ?2");
    if (stmt) stmt->bind(1, team).bind(2, clamp_i64(store_device));
    return run_stmt(stmt);
  });
}

// Gives removals whose time has come, including those due exactly at `now`, longest overdue first.
// At most kDueRemovalsPerPass are returned; the rest stay queued for a later call.
RelayResult<std::vector<PendingRemoval>> due_removals(directory::Directory& dir, std::uint64_t now) {
  return dir.store()->with([&](Connection& conn) -> RelayResult<std::vector<PendingRemoval>> {
    auto stmt = conn.prepare(
        "SELECT team_id, store_device, device_id, attempts FROM account_store_removal WHERE next_at <= ?1 ORDER BY "
        "next_at LIMIT ?2");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(now)).bind(2, clamp_i64(kDueRemovalsPerPass));
    return removals(*stmt, true, {});
  });
}

// Closes one attempt: an applied removal leaves the queue, a failed one stays with a later
// next_at. `attempts` is the count read before this attempt.
RelayStatus settle_removal(directory::Directory& dir, bool applied, std::string_view team, std::uint64_t store_device,
                           std::int64_t attempts, std::uint64_t now) {
  if (applied) return clear_removal(dir, team, store_device);
  return tx_status(*dir.store(), [&](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare(
        "UPDATE account_store_removal SET attempts = attempts + 1, next_at = ?3 WHERE team_id = ?1 AND store_device = "
        "?2");
    if (stmt) {
      // The wait follows from the count before this failure, while the SQL raises the stored
      // count. A first failure at 1000 with 0 attempts stores 1 and next_at 1060; the next failure
      // then waits 120 seconds. The addition saturates instead of overflowing.
      stmt->bind(1, team).bind(2, clamp_i64(store_device))
          .bind(3, saturating_add(clamp_i64(now), removal_delay(std::max<std::int64_t>(attempts, 0))));
    }
    return run_stmt(stmt);
  });
}

// Lists the team's whole queue, including removals whose next attempt is still in the future.
RelayResult<std::vector<PendingRemoval>> team_removals(directory::Directory& dir, std::string_view team) {
  return dir.store()->with([&](Connection& conn) -> RelayResult<std::vector<PendingRemoval>> {
    auto stmt = conn.prepare("SELECT store_device, device_id, attempts FROM account_store_removal WHERE team_id = ?1");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, team);
    return removals(*stmt, false, team);
  });
}

// Works on the caller's connection, so dropping the device's row and queueing its removal can
// share a transaction with the caller's other changes. Outside one, a failure between the two
// statements would lose the link without queueing the removal.
RelayStatus queue_store_removal(Connection& conn, const PendingRemoval& removal, std::uint64_t now) {
  auto dropped = conn.prepare("DELETE FROM account_store_device WHERE team_id = ?1 AND device_id = ?2");
  if (dropped) dropped->bind(1, removal.team_id).bind(2, removal.device_id);
  if (auto ok = run_stmt(dropped); !ok) return ok;
  // The new row has next_at equal to created_at, so it is due at once. If the same store device is
  // already queued, the existing row stays with its attempts and next_at, and queueing again does
  // not reset the waiting time.
  auto queued = conn.prepare(
      "INSERT INTO account_store_removal (team_id, store_device, device_id, created_at, attempts, next_at) VALUES (?1, "
      "?2, ?3, ?4, 0, ?4) ON CONFLICT(team_id, store_device) DO NOTHING");
  if (queued) {
    queued->bind(1, removal.team_id).bind(2, clamp_i64(removal.store_device)).bind(3, removal.device_id)
        .bind(4, clamp_i64(now));
  }
  return run_stmt(queued);
}

}  // namespace tovrel_relay::server::hub
