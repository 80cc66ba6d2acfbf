/*
 * Carries run requests through their states in the run table: pending, ready, denied, timed out or
 * ended. get_run, end_run and deny load a run and pass it through settle first, so that an expiry
 * that has come due is written before the run is shown or changed. A change made here writes the
 * row and its audit entry on the same connection, inside the caller's transaction, and a run that
 * stops being pending also loses its one-time key. Live sessions and poll seats sit in RunTables,
 * reached through the core, and the notifier's version counter wakes waiting polls.
 */
#include "relay/runs/approvals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <set>
#include <unordered_set>

#include "common/json_bounded.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::approvals {
namespace {

using error::RelayResult;
using error::RelayStatus;
using store::db;
using tovrel::json::Json;

constexpr std::size_t kMaxReasonBytes = 500;

// Takes the result of prepare itself, so a caller can bind only when there is a statement and
// still check for both a prepare and a run failure in one place.
RelayStatus run_sql(tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

std::optional<std::uint64_t> optional_time(tovrel::sql::Statement& row, int col) {
  if (auto value = row.column_optional_int(col)) return unsigned_of(*value);
  return std::nullopt;
}

// A JSON column that does not parse, or holds something else, reads as an empty list.
Json list_column(const std::string& text) {
  Json value = tovrel::json::parse_or_discarded(text);
  if (value.is_discarded() || !value.is_array()) return Json::array();
  return value;
}

std::vector<std::string> strings_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& value : list_column(text)) {
    // One element of another type discards the whole list: ["ls",5] reads as empty, not as ["ls"],
    // so a damaged command is never shown in part.
    if (!value.is_string()) return {};
    out.push_back(value.get<std::string>());
  }
  return out;
}

std::vector<ids::ItemId> items_of(const std::string& text) {
  std::vector<ids::ItemId> out;
  for (const auto& value : list_column(text)) {
    // As in strings_of, one bad element empties the list: [3,1.5] gives no items at all. Unsigned
    // values are read as such, since those above the signed range would not survive the int64
    // path.
    if (!value.is_number_integer()) return {};
    out.emplace_back(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                : unsigned_of(value.get<std::int64_t>()));
  }
  return out;
}

// The enum value is used as an index into the word table, so the words must stand in the order of
// the enumerators. parse_status and parse_decided rely on the same order when they cast an index
// back.
std::string status_word(api::RunStatus status) { return std::string(api::kRunStatusWords[static_cast<int>(status)]); }
std::string decided_word(api::DecidedBy by) { return std::string(api::kDecidedByWords[static_cast<int>(by)]); }

// The text in `where` follows the column list directly, so it has to begin with " FROM run". It
// must use ?1 exactly when `now` is given, because only then is a value bound.
RelayResult<std::vector<RunRow>> runs_where(Connection& conn, std::string_view where, std::optional<std::uint64_t> now) {
  auto stmt = conn.prepare(std::string(kRunColumns) + std::string(where));
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (now) stmt->bind(1, clamp_i64(*now));
  std::vector<RunRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    out.push_back(run_from_row(*stmt));
  }
}

// Writes through the caller's connection, so the entry belongs to the same transaction as the
// change it records. Callers pass a failure on, which makes the whole change fail when its audit
// entry cannot be written.
RelayStatus audit_row(Core& core, Connection& conn, std::uint64_t now, std::string_view actor,
                      std::string_view action, ids::RunId run, const Json& detail) {
  auto row = core.audit().write_on(conn, now, actor, action, run, detail);
  if (!row) return std::unexpected(row.error());
  return {};
}

error::RelayError no_such_run() { return {"not_found", "No such run."}; }

// A pending run whose agent no longer waits for it: nothing may be released to it later.
RelayStatus withdraw(Core& core, Connection& conn, RunRow& run, std::uint64_t now) {
  // The status condition keeps the update from overwriting a run that is already decided.
  // decided_by stays null, so a withdrawn run is recognised by its code, as not_waiting does.
  auto stmt = conn.prepare(
      "UPDATE run SET status = 'ended', code = ?2, decided_at = ?3, note = ?4 WHERE id = ?1 AND status = 'pending'");
  if (stmt) {
    stmt->bind(1, clamp_i64(run.id.value)).bind(2, kWithdrawnCode).bind(3, clamp_i64(now)).bind(4, kWithdrawnNote);
  }
  if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
  core.run_keys().remove(run.id);
  if (auto ok = audit_row(core, conn, now, "agent:" + run.agent_id.str(), "run_withdrawn", run.id, Json::object()); !ok) {
    return std::unexpected(ok.error());
  }
  // The caller's copy gets the same values as the row, so end_run can build its view from it
  // without loading the run again.
  run.status = api::RunStatus::ended;
  run.code = std::string(kWithdrawnCode);
  run.note = std::string(kWithdrawnNote);
  run.decided_at = now;
  return {};
}

// The run, loaded and settled inside the caller's transaction; not_found when missing.
RelayResult<RunRow> settled_run(Core& core, Connection& conn, ids::RunId id, std::uint64_t now) {
  auto run = load_run(conn, id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return tovrel::fail(no_such_run());
  return settle(core, conn, std::move(**run), now);
}

// The agent's own run, loaded and settled; another agent's run is not_found as a missing one.
RelayResult<RunRow> agents_settled_run(Core& core, Connection& conn, ids::AgentId agent, ids::RunId id,
                                       std::uint64_t now) {
  auto run = load_run(conn, id);
  if (!run) return std::unexpected(run.error());
  if (!*run || (*run)->agent_id != agent) return tovrel::fail(no_such_run());
  return settle(core, conn, std::move(**run), now);
}

}  // namespace

// The cast holds only while the core's run state is the RunTables that this factory makes; a
// different type registered there would make it undefined behaviour.
RunTables& tables(Core& core) {
  return static_cast<RunTables&>(core.run_state([&core] { return std::make_unique<RunTables>(core); }));
}

// Later initializers read earlier members, and members are initialized in declaration order, so
// the class must declare hosted_ and peer_ before seat_, and seat_ before unit_. A wait of 0 takes
// no seat. A unit of the long-poll budget is asked for only on a hosted core and only once a seat
// was given, so a poll refused a seat uses up no budget.
PollHold::PollHold(Core& core, LongPolls& table, std::uint64_t key, std::uint64_t wait)
    : hosted_(core.hosted()),
      peer_(plainhttp::current_peer()),
      seat_(wait > 0 ? table.enter(key, peer_) : std::nullopt),
      unit_(seat_ && hosted_ ? BudgetUnit::take(core.counters().polls, core.config().long_polls) : std::nullopt) {}

// Whether the round ended by a notification or by time does not matter, as get_run reads the run
// again in either case.
void PollHold::wait_round(Core& core, std::uint64_t seen, std::chrono::steady_clock::time_point until) const {
  (void)core.notifier().wait_past(seen, until, peer_);
}

api::RunStatus parse_status(std::string_view word) {
  // The loop stops before the last word of the table. That word, like one that is not in the
  // table, falls through to ended, so an unreadable status can never make a run look pending or
  // ready.
  for (std::size_t i = 0; i + 1 < api::kRunStatusWords.size(); ++i) {
    if (api::kRunStatusWords[i] == word) return static_cast<api::RunStatus>(i);
  }
  return api::RunStatus::ended;
}

std::optional<api::DecidedBy> parse_decided(std::string_view word) {
  for (std::size_t i = 0; i < api::kDecidedByWords.size(); ++i) {
    if (api::kDecidedByWords[i] == word) return static_cast<api::DecidedBy>(i);
  }
  return std::nullopt;
}

// Reads columns by position, so the numbers must follow the order of kRunColumns. Column 0 is the
// id; from 1 to 18 they match the parameter numbers in insert_run, for example 8 for ttl_secs in
// both. A new column has to be added in all three places.
RunRow run_from_row(tovrel::sql::Statement& row) {
  RunRow run;
  run.id = ids::RunId(unsigned_of(row.column_int(0)));
  run.agent_id = ids::AgentId(unsigned_of(row.column_int(1)));
  run.member_id = ids::MemberId(unsigned_of(row.column_int(2)));
  run.items = items_of(row.column_text(3));
  run.command = strings_of(row.column_text(4));
  run.purpose = row.column_text(5);
  run.user_request = row.column_optional_text(6);
  run.cwd = row.column_optional_text(7);
  run.ttl_secs = unsigned_of(row.column_int(8));
  run.flags = strings_of(row.column_text(9));
  run.note = row.column_text(10);
  run.status = parse_status(row.column_text(11));
  if (auto by = row.column_optional_text(12)) run.decided_by = parse_decided(*by);
  if (auto approver = row.column_optional_int(13)) run.approver_id = ids::MemberId(unsigned_of(*approver));
  run.code = row.column_optional_text(14);
  run.created_at = unsigned_of(row.column_int(15));
  run.expires_at = optional_time(row, 16);
  run.decided_at = optional_time(row, 17);
  run.session_expires_at = optional_time(row, 18);
  return run;
}

// Ignores run.id, since the database assigns the id, and returns the new one. Optional fields that
// are unset are bound as such, not as 0, so that a run without an expiry stays distinct from one
// that expired long ago.
RelayResult<ids::RunId> insert_run(Connection& conn, const RunRow& run) {
  auto stmt = conn.prepare(
      "INSERT INTO run (agent_id, member_id, items, command, purpose, user_request, cwd, ttl_secs, flags, note, "
      "status, decided_by, approver_id, code, created_at, expires_at, decided_at, session_expires_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  if (!stmt) return std::unexpected(db(stmt.error()));
  const auto opt_i64 = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return clamp_i64(*v);
  };
  std::optional<std::int64_t> approver;
  if (run.approver_id) approver = clamp_i64(run.approver_id->value);
  std::optional<std::string> decided;
  if (run.decided_by) decided = decided_word(*run.decided_by);
  stmt->bind(1, clamp_i64(run.agent_id.value))
      .bind(2, clamp_i64(run.member_id.value))
      .bind(3, store::items_text(run.items))
      .bind(4, Json(run.command).dump())
      .bind(5, run.purpose)
      .bind(6, run.user_request)
      .bind(7, run.cwd)
      .bind(8, clamp_i64(run.ttl_secs))
      .bind(9, Json(run.flags).dump())
      .bind(10, run.note)
      .bind(11, status_word(run.status))
      .bind(12, decided)
      .bind(13, approver)
      .bind(14, run.code)
      .bind(15, clamp_i64(run.created_at))
      .bind(16, opt_i64(run.expires_at))
      .bind(17, opt_i64(run.decided_at))
      .bind(18, opt_i64(run.session_expires_at));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  // Must be read before anything else is inserted on this connection, an audit entry included, or
  // it would name another row.
  return ids::RunId(unsigned_of(conn.last_insert_rowid()));
}

// A missing run is a success holding an empty optional; an error means that the database failed.
// Callers must check both levels before they use the row.
RelayResult<std::optional<RunRow>> load_run(Connection& conn, ids::RunId run) {
  auto stmt = conn.prepare(std::string(kRunColumns) + " FROM run WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(run.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<RunRow>{};
  return std::optional<RunRow>(run_from_row(*stmt));
}

// Only reads, and leaves overdue runs as they are instead of timing them out. The limit is the one
// settle uses: with expires_at 100 a run is listed at 99 and left out at 100. A run without an
// expiry stays listed.
RelayResult<std::vector<RunRow>> pending_runs(Connection& conn, std::uint64_t now) {
  return runs_where(conn, " FROM run WHERE status = 'pending' AND (expires_at IS NULL OR expires_at > ?1) ORDER BY id",
                    now);
}

RelayResult<std::string> agent_name(Connection& conn, ids::AgentId agent) {
  auto stmt = conn.prepare("SELECT name FROM agent WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(agent.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // A run whose agent row is gone counts as a store failure, not as a run with an empty name, so
  // list fails as a whole in that case.
  if (!*row) return tovrel::fail("relay_error", "The team vault failed.");
  return stmt->column_text(0);
}

// Trims blanks before measuring, so padding does not count towards the limit, which is in bytes
// and not characters. A missing or all-blank reason comes back as an empty optional, and deny then
// uses its default note.
RelayResult<std::optional<std::string>> checked_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::optional<std::string>{};
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  std::string_view text = *reason;
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::optional<std::string>{};
  // For "  no " the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  if (text.size() > kMaxReasonBytes || text.find('\0') != std::string_view::npos) {
    return tovrel::fail("invalid_request", "The reason is at most 500 bytes and has no NUL.");
  }
  return std::optional<std::string>(std::string(text));
}

// Brings a loaded run up to date with the clock and returns it: an overdue pending run becomes
// timed out, and a ready run without a live session becomes ended. Other runs come back unchanged,
// so calling it twice does no harm. It writes on `conn`, so it belongs inside a transaction that
// commits, and the caller must go on with the returned copy, not the one it passed in.
RelayResult<RunRow> settle(Core& core, Connection& conn, RunRow run, std::uint64_t now) {
  if (run.status == api::RunStatus::pending) {
    // The expiry second itself is already too late: with expires_at 100 the run is pending at 99
    // and times out at 100. Without an expiry it waits on.
    if (!run.expires_at || *run.expires_at > now) return run;
    auto stmt = conn.prepare(
        "UPDATE run SET status = 'timed_out', code = ?2, decided_by = 'timeout', decided_at = ?3 WHERE id = ?1 AND "
        "status = 'pending'");
    if (stmt) stmt->bind(1, clamp_i64(run.id.value)).bind(2, "approval_timeout").bind(3, clamp_i64(now));
    if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
    if (auto ok = audit_row(core, conn, now, "relay", "run_timed_out", run.id, Json{{"agent_id", run.agent_id.value}});
        !ok) {
      return std::unexpected(ok.error());
    }
    run.status = api::RunStatus::timed_out;
    run.code = "approval_timeout";
    run.decided_by = api::DecidedBy::timeout;
    run.decided_at = now;
    core.run_keys().remove(run.id);
    core.notifier().notify();
    return run;
  }
  if (run.status != api::RunStatus::ready) return run;
  auto& sessions = tables(core).sessions;
  // A ready run with no session expiry counts as lapsed. The audit entry below keeps the two
  // causes apart: "expired" when the time ran out, "not_live" when the row is still in time but
  // the session table has no view for it.
  const bool lapsed = !run.session_expires_at || *run.session_expires_at <= now;
  if (!lapsed && sessions.view_for_run(run.id, now)) return run;
  const ids::RunId id = run.id;
  (void)sessions.remove_matching([id](const session::LiveSession& live) { return live.run == id; });
  auto stmt = conn.prepare("UPDATE run SET status = 'ended' WHERE id = ?1 AND status = 'ready'");
  if (stmt) stmt->bind(1, clamp_i64(run.id.value));
  if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
  if (auto ok = audit_row(core, conn, now, "relay", "session_ended", run.id,
                          Json{{"reason", lapsed ? "expired" : "not_live"}});
      !ok) {
    return std::unexpected(ok.error());
  }
  run.status = api::RunStatus::ended;
  return run;
}

// Expects a run that has already been settled, as it copies the status without checking the clock.
// The approver's name is looked up only when an approver decided, and the expiry is given only
// while the run is pending.
RelayResult<api::RunView> run_view(Core& core, Connection& conn, const RunRow& run, bool with_session,
                                   std::uint64_t now) {
  api::RunView view;
  view.run_id = run.id;
  view.status = run.status;
  view.decided_by = run.decided_by;
  if (run.decided_by == api::DecidedBy::approver && run.approver_id) {
    auto name = store::member_name(conn, *run.approver_id);
    if (!name) return std::unexpected(name.error());
    view.approver = *name;
  }
  view.code = run.code;
  view.note = run.note;
  view.flags = run.flags;
  view.created_at = run.created_at;
  if (run.status == api::RunStatus::pending) view.expires_at = run.expires_at;
  // The session is shown only when the caller asks for it: get_run does, for the agent that owns
  // the run, while deny and end_run do not. view_for_run may still find none, hence the check
  // before the certificate is filled in.
  if (with_session && run.status == api::RunStatus::ready) view.session = tables(core).sessions.view_for_run(run.id, now);
  if (view.session) view.session->node_certificate = core.config().node_certificate;
  return view;
}

RelayResult<api::ApprovalList> list(Core& core, std::uint64_t now) {
  // Overdue runs are timed out first, in a transaction of their own, which is why the query below
  // needs no expiry condition.
  if (auto ok = maintenance(core, now); !ok) return std::unexpected(ok.error());
  return core.store()->with([&](Connection& conn) -> RelayResult<api::ApprovalList> {
    auto runs = runs_where(conn, " FROM run WHERE status = 'pending' ORDER BY id", std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    api::ApprovalList out;
    for (const auto& run : *runs) {
      auto agent = agent_name(conn, run.agent_id);
      if (!agent) return std::unexpected(agent.error());
      auto member = store::member_name(conn, run.member_id);
      if (!member) return std::unexpected(member.error());
      api::ApprovalView view;
      view.run_id = run.id;
      view.agent_id = run.agent_id;
      view.agent = *agent;
      view.member = member->value_or("");
      for (const auto id : run.items) {
        auto item = store::load_item(conn, id);
        if (!item) return std::unexpected(item.error());
        // An item that no longer exists is skipped, so the view may name fewer items than the run
        // asked for.
        if (!*item) continue;
        view.items.push_back(api::ApprovalItem{id, (*item)->name, (*item)->collection, (*item)->environment});
      }
      view.command = run.command;
      view.purpose = run.purpose;
      view.user_request = run.user_request;
      view.cwd = run.cwd;
      view.flags = run.flags;
      view.note = run.note;
      view.created_at = run.created_at;
      // A run without an expiry is reported as 0, so a reader must not take 0 for a time in the
      // past.
      view.expires_at = run.expires_at.value_or(0);
      out.push_back(std::move(view));
    }
    return out;
  });
}

RelayResult<api::RunView> deny(Core& core, const Denier& denier, ids::RunId id,
                               const std::optional<std::string>& reason, std::uint64_t now) {
  auto cleaned = checked_reason(reason);
  if (!cleaned) return std::unexpected(cleaned.error());
  std::optional<std::string> masked;
  // Masking comes before the reason is used anywhere, because the result becomes the note that
  // goes into the row, the audit entry and the view.
  if (*cleaned) masked = core.audit().mask_text(**cleaned);

  std::string note = denier.by == DeniedBy::Approver ? "Denied by " + denier.member_name : "Denied by the owner's host.";
  if (masked) note = *masked;
  // Only the embedded host is named as a host here; a denial by another host is audited under its
  // member id. The approver column, in contrast, is filled for DeniedBy::Approver alone.
  const std::string actor =
      denier.by == DeniedBy::EmbeddedHost ? std::string("host:embedded") : "member:" + denier.member.str();
  const auto by = denier.by == DeniedBy::Approver ? api::DecidedBy::approver : api::DecidedBy::host;
  std::optional<std::int64_t> approver;
  if (denier.by == DeniedBy::Approver) approver = clamp_i64(denier.member.value);

  // A run found not pending is answered after the commit, so what the settle found persists.
  struct Outcome {
    std::optional<api::RunView> view;
    error::RelayError refusal;
  };
  auto done = core.store()->tx([&](Connection& conn) -> RelayResult<Outcome> {
    // Runs inside the transaction and before the run is touched, so a caller whose rights have
    // ended is refused without settling or changing anything.
    if (denier.recheck) {
      if (auto ok = denier.recheck(conn); !ok) return std::unexpected(ok.error());
    }
    auto run = settled_run(core, conn, id, now);
    if (!run) return std::unexpected(run.error());
    if (run->status != api::RunStatus::pending) return Outcome{std::nullopt, not_waiting(*run)};
    // The update has no status condition of its own; it depends on the pending check just above,
    // made in the same transaction.
    auto stmt = conn.prepare(
        "UPDATE run SET status = 'denied', code = ?2, decided_by = ?3, approver_id = ?4, decided_at = ?5, note = ?6 "
        "WHERE id = ?1");
    if (stmt) {
      stmt->bind(1, clamp_i64(id.value))
          .bind(2, "approval_denied")
          .bind(3, decided_word(by))
          .bind(4, approver)
          .bind(5, clamp_i64(now))
          .bind(6, note);
    }
    if (auto ok = run_sql(stmt); !ok) return std::unexpected(ok.error());
    core.run_keys().remove(id);
    if (auto ok = audit_row(core, conn, now, actor, "run_denied", id,
                            Json{{"by", decided_word(by)}, {"code", "approval_denied"}, {"reason", note}});
        !ok) {
      return std::unexpected(ok.error());
    }
    auto denied = load_run(conn, id);
    if (!denied) return std::unexpected(denied.error());
    if (!*denied) return tovrel::fail(no_such_run());
    auto view = run_view(core, conn, **denied, false, now);
    if (!view) return std::unexpected(view.error());
    return Outcome{std::move(*view), {}};
  });
  if (!done) return std::unexpected(done.error());
  if (!done->view) return tovrel::fail(done->refusal);
  // Comes after the transaction, so a poll woken by it reads the denied row and not the pending
  // one.
  core.notifier().notify();
  return std::move(*done->view);
}

error::RelayError not_waiting(const RunRow& run) {
  const auto id = run.id.value;
  std::string why;
  if (run.status == api::RunStatus::timed_out) {
    why = fmt::format("Run {} timed out before this answer", id);
  } else if (run.code == kWithdrawnCode) {
    // Has to be tested before the ended status: a withdrawn run is also stored as ended, and would
    // otherwise get the more general message.
    why = fmt::format("Run {} was withdrawn by its agent before this answer", id);
  } else if (run.status == api::RunStatus::denied) {
    why = fmt::format("Run {} was already denied", id);
  } else if (run.status == api::RunStatus::ready) {
    why = fmt::format("Run {} was already released", id);
  } else if (run.status == api::RunStatus::ended) {
    why = fmt::format("Run {} has ended", id);
  } else {
    why = fmt::format("Run {} is not waiting for the host", id);
  }
  return {"run_not_pending", why + "; nothing was released or opened."};
}

error::RelayError approve_on_host() {
  return {"approve_on_host", "The keys are on the owner's host. Approve there with tovrel-team host."};
}

// Answers at once when the run is no longer pending or no wait was granted, and otherwise reads it
// again after each round until it changes or the time is up. Each read is a short transaction of
// its own, so the store is not held while the poll sleeps. Running out of time is not an error:
// the agent gets the pending view.
RelayResult<api::RunView> get_run(Core& core, ids::AgentId agent, ids::RunId id, std::uint64_t wait,
                                  std::uint64_t now) {
  const PollHold hold(core, tables(core).run_polls, agent.value, wait);
  const bool waits = hold.waits();
  // The deadline uses the steady clock, so a change of system time cannot stretch or cut the wait.
  // The requested time is capped at kMaxWaitSeconds, and a poll that may not wait gets 0 and
  // leaves on the first pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waits ? std::min(wait, kMaxWaitSeconds) : 0);
  std::uint64_t clock = now;
  for (;;) {
    // The version is taken before the run is read. A decision that lands between the read and the
    // wait then raises the counter past `seen`, and the wait ends at once instead of missing it.
    const std::uint64_t seen = core.notifier().version();
    auto view = core.store()->tx([&](Connection& conn) -> RelayResult<api::RunView> {
      auto settled = agents_settled_run(core, conn, agent, id, clock);
      if (!settled) return std::unexpected(settled.error());
      return run_view(core, conn, *settled, true, clock);
    });
    if (!view) return view;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (view->status != api::RunStatus::pending || left <= std::chrono::steady_clock::duration::zero() ||
        core.stopping() || core.closed() || hold.client_gone()) {
      return view;
    }
    // Sleeps for at most one round, so that shutdown and a vanished client are noticed even
    // without a notification, and for no longer than the time left.
    hold.wait_round(core, seen,
                    std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(left, kWaitRound));
    // The clock passed to settle moves on with real time, so a run can expire during the poll, but
    // it does not go back if the system time does.
    clock = std::max(clock, now_unix());
  }
}

// Lets an agent give up its own run: a ready one has its session closed, a pending one is
// withdrawn. A run in another state is left alone and only shown, so a repeated call succeeds
// without a second change or notification.
RelayResult<api::RunView> end_run(Core& core, ids::AgentId agent, ids::RunId id, std::uint64_t now) {
  bool ended = false;
  auto view = core.store()->tx([&](Connection& conn) -> RelayResult<api::RunView> {
    auto settled = agents_settled_run(core, conn, agent, id, now);
    if (!settled) return std::unexpected(settled.error());
    if (settled->status == api::RunStatus::ready) {
      auto closed = tables(core).sessions.end_matching(conn, now, "run_ended",
                                                       [id](const session::LiveSession& live) { return live.run == id; });
      if (!closed) return std::unexpected(closed.error());
      // Only the copy is set here, so that the view below reports the run as ended without a
      // reload.
      settled->status = api::RunStatus::ended;
      ended = true;
    } else if (settled->status == api::RunStatus::pending) {
      if (auto ok = withdraw(core, conn, *settled, now); !ok) return std::unexpected(ok.error());
      ended = true;
    }
    return run_view(core, conn, *settled, false, now);
  });
  if (ended) core.notifier().notify();
  return view;
}

// Settles the runs that are due and then drops keys that no pending run needs any more. Any
// failure stops the pass and is returned to the caller.
RelayStatus maintenance(Core& core, std::uint64_t now) {
  auto done = core.store()->tx([&](Connection& conn) -> RelayResult<int> {
    auto due = conn.prepare(
        "SELECT id FROM run WHERE (status = 'pending' AND expires_at <= ?1) OR (status = 'ready' AND "
        "session_expires_at <= ?1)");
    if (!due) return std::unexpected(db(due.error()));
    due->bind(1, clamp_i64(now));
    // The ids are collected first and the runs settled afterwards, so the query is not still
    // stepping through rows while settle changes their status.
    std::vector<ids::RunId> overdue;
    for (;;) {
      auto row = due->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      overdue.emplace_back(unsigned_of(due->column_int(0)));
    }
    for (const auto id : overdue) {
      auto run = load_run(conn, id);
      if (!run) return std::unexpected(run.error());
      if (!*run) continue;
      if (auto settled = settle(core, conn, std::move(**run), now); !settled) return std::unexpected(settled.error());
    }
    // Read after the loop, so runs that have just timed out are no longer in the set, and retain
    // drops the keys of runs that were decided in some other way too.
    auto pending = conn.prepare("SELECT id FROM run WHERE status = 'pending'");
    if (!pending) return std::unexpected(db(pending.error()));
    std::unordered_set<ids::RunId> waiting;
    for (;;) {
      auto row = pending->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      waiting.emplace(unsigned_of(pending->column_int(0)));
    }
    core.run_keys().retain(waiting);
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Ends the live sessions that match `pick`, on the caller's connection. A session is judged by its
// agent, its member and the items its secrets come from; the set counts an item once even when
// several secrets belong to it.
RelayStatus end_picked_sessions(Core& core, Connection& conn, std::uint64_t now, std::string_view reason,
                                const admin::RunPick& pick) {
  auto ended = tables(core).sessions.end_matching(conn, now, reason, [&](const session::LiveSession& live) {
    std::set<std::uint64_t> items;
    for (const auto& secret : live.secrets) items.insert(secret.item.value);
    return admin::picks(pick, live.agent.value, live.member.value, items);
  });
  if (!ended) return std::unexpected(ended.error());
  return {};
}

}  // namespace tovrel_relay::server::approvals
