/*
 * Keeps a team's snapshot heads, receipts and their audit rows in SQL, and answers reads by
 * gathering them into one view. A push goes through `admit_push` for the hourly limits,
 * `push_context` for the device key and current head, and `store_pushed_head` for the insert.
 * Functions that write for a caller ask `Caller::still` before touching a table and put their
 * audit row on the same connection, so change and audit belong in one transaction. The helpers
 * turn SQL failures into relay errors, and the first error ends the function. The highest version
 * in `sync_head` is the current one, and an empty table counts as version 0.
 */
#include "relay/sync_routes/sync_store.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "relay/device/keys.hpp"
#include "relay/hub/core.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::sync {
namespace {

using store::db;

// The order is fixed: `head_row` reads these columns by position, so a column added or moved here
// must change there too.
constexpr const char* kHeadColumns = "version, vault_id, size, head_sha256, device_id, head, signature, pushed_at";
constexpr std::uint64_t kHour = 3600;
// The hourly limits write one "limit_reached" row per this many seconds.
constexpr std::uint64_t kLimitPeriod = 10;

// Subtraction that stops at 0. Times are unsigned, so at `now` = 5 a plain `now - 3600` would wrap
// to a huge cut-off and no row would count as recent.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

HeadRow head_row(const tovrel::sql::Statement& st) {
  return HeadRow{unsigned_of(st.column_int(0)), st.column_text(1),      unsigned_of(st.column_int(2)),
                 st.column_blob(3),             unsigned_of(st.column_int(4)), st.column_text(5),
                 st.column_blob(6),             unsigned_of(st.column_int(7))};
}

// Runs a query that selects `kHeadColumns` and collects each row in the order the SQL gives. `a`
// is bound to ?1 in every case and `b` to ?2 only when given, so the SQL must have matching
// parameters. No match is an empty vector, not an error.
RelayResult<std::vector<HeadRow>> head_rows(Connection& conn, const std::string& sql, std::int64_t a,
                                            std::optional<std::int64_t> b = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, a);
  if (b) st->bind(2, *b);
  std::vector<HeadRow> rows;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) return rows;
    rows.push_back(head_row(*st));
  }
}

// The first column of a one-row read; none for no row or NULL.
RelayResult<std::optional<std::int64_t>> one_int(Connection& conn, const char* sql, std::int64_t a,
                                                 std::optional<std::int64_t> b = std::nullopt,
                                                 std::optional<std::int64_t> c = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db(st.error()));
  // Some callers have no parameter and pass 0 for `a`; it is bound only if the SQL mentions ?1.
  if (std::string_view(sql).find("?1") != std::string_view::npos) st->bind(1, a);
  if (b) st->bind(2, *b);
  if (c) st->bind(3, *c);
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  if (!*step) return std::optional<std::int64_t>{};
  return st->column_optional_int(0);
}

RelayStatus run(Connection& conn, const char* sql) {
  if (auto ok = conn.exec(sql); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Writes on the caller's own connection, so the audit row shares the transaction of the change it
// describes. The details of the written row are dropped and only failure is passed on.
RelayStatus write_audit(Connection& conn, Core& team, const Caller& caller, std::uint64_t now, std::string_view action,
                        const Json& detail) {
  auto written = team.audit().write_on(conn, now, caller.actor(), action, std::nullopt, detail);
  if (!written) return std::unexpected(written.error());
  return {};
}

// A device counts as live only while both it and its member are unrevoked; a missing device gives
// the same unauthenticated error as a revoked one. EXISTS yields 0 or 1, so the answer is in the
// value and not in whether a row came back.
RelayStatus live_device(Connection& conn, std::uint64_t device) {
  auto live = one_int(conn,
                      "SELECT EXISTS(SELECT 1 FROM device d JOIN member m ON m.id = d.member_id WHERE d.id = ?1 AND "
                      "d.revoked_at IS NULL AND m.revoked_at IS NULL)",
                      clamp_i64(device));
  if (!live) return std::unexpected(live.error());
  if (!live->value_or(0)) return tovrel::fail(error::unauthenticated());
  return {};
}

// The joins leave out receipts of revoked devices and of devices whose member is revoked. The rows
// stay in the table and are only hidden here.
RelayResult<std::vector<api::SyncReceipt>> receipts(Connection& conn) {
  auto st = conn.prepare(
      "SELECT r.device_id, d.name, r.version, r.at FROM sync_receipt r JOIN device d ON d.id = r.device_id JOIN "
      "member m ON m.id = d.member_id WHERE d.revoked_at IS NULL AND m.revoked_at IS NULL ORDER BY r.device_id");
  if (!st) return std::unexpected(db(st.error()));
  std::vector<api::SyncReceipt> out;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) return out;
    out.push_back(api::SyncReceipt{unsigned_of(st->column_int(0)), st->column_text(1),
                                   unsigned_of(st->column_int(2)), unsigned_of(st->column_int(3))});
  }
}

// Looks up the key for checking a device's heads, revoked devices included, since their old heads
// can still be in the chain. An unknown device gives none.
RelayResult<std::optional<api::SyncSigner>> signer(Connection& conn, std::uint64_t device) {
  auto st = conn.prepare(
      "SELECT d.public_key, d.revoked_at IS NOT NULL OR m.revoked_at IS NOT NULL, (SELECT max(version) FROM "
      "sync_head WHERE device_id = d.id) FROM device d JOIN member m ON m.id = d.member_id WHERE d.id = ?1");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device));
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  if (!*step) return std::optional<api::SyncSigner>{};
  const bool removed = st->column_int(1) != 0;
  std::optional<std::uint64_t> last;
  // The last version is given only for a removed signer, and it is the highest among the heads
  // still kept. If none of its heads remain, max() is NULL and the field stays empty.
  if (auto version = st->column_optional_int(2); removed && version) last = unsigned_of(*version);
  return std::optional<api::SyncSigner>(
      api::SyncSigner{device, device::encode_b64(st->column_blob(0)), removed, last});
}

}  // namespace

api::SyncChainEntry entry(const HeadRow& row) {
  return api::SyncChainEntry{row.version, device::encode_b64(tovrel::codec::as_bytes(row.head)),
                             device::encode_b64(row.signature), row.device_id, row.pushed_at};
}

RelayResult<std::optional<HeadRow>> current(Connection& conn) {
  auto rows = head_rows(conn, fmt::format("SELECT {} FROM sync_head ORDER BY version DESC LIMIT ?1", kHeadColumns), 1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<HeadRow>{};
  return std::optional<HeadRow>(std::move(rows->front()));
}

// max() over an empty table is NULL, which coalesce turns into 0, so "no head yet" reads as
// version 0.
RelayResult<std::uint64_t> current_version(Connection& conn) {
  auto version = one_int(conn, "SELECT coalesce(max(version), 0) FROM sync_head", 0);
  if (!version) return std::unexpected(version.error());
  return unsigned_of(version->value_or(0));
}

// An empty `row` means the version is not in the table, either because it was deleted or because
// it never existed. The current version comes along so the caller can tell a number above it from
// one at or below it.
RelayResult<SnapshotRow> snapshot_row(Connection& conn, std::uint64_t version) {
  auto now_current = current_version(conn);
  if (!now_current) return std::unexpected(now_current.error());
  auto rows = head_rows(conn, fmt::format("SELECT {} FROM sync_head WHERE version = ?1", kHeadColumns),
                        clamp_i64(version));
  if (!rows) return std::unexpected(rows.error());
  SnapshotRow out{*now_current, std::nullopt};
  if (!rows->empty()) out.row = std::move(rows->front());
  return out;
}

// Builds the view from several reads on one connection. Receipts come first because an empty chain
// returns early and still has to show them; the head fields then keep their defaults.
RelayResult<api::SyncHeadView> view(Connection& conn, std::uint64_t since) {
  api::SyncHeadView out;
  auto listed = receipts(conn);
  if (!listed) return std::unexpected(listed.error());
  out.receipts = std::move(*listed);
  auto head = current(conn);
  if (!head) return std::unexpected(head.error());
  if (!*head) return out;
  const HeadRow& now_head = **head;
  out.version = now_head.version;
  out.head = device::encode_b64(tovrel::codec::as_bytes(now_head.head));
  out.signature = device::encode_b64(now_head.signature);
  out.device_id = now_head.device_id;
  out.pushed_at = now_head.pushed_at;

  // The page starts at the oldest version after `since`, so with more than `kChainPage` heads
  // waiting it stops short of the current head. A reader goes on by passing the last version it
  // got as the next `since`.
  auto chain = head_rows(conn,
                         fmt::format("SELECT {} FROM sync_head WHERE version > ?1 ORDER BY version ASC LIMIT ?2",
                                     kHeadColumns),
                         clamp_i64(since), clamp_i64(kChainPage));
  if (!chain) return std::unexpected(chain.error());
  // Seeded with the current head's device, because the page may not contain that head: with
  // `since` equal to the current version the chain is empty, yet the head still needs its signer.
  // The set also drops repeats and orders signers by device id.
  std::set<std::uint64_t> signers{now_head.device_id};
  for (const auto& row : *chain) {
    out.chain.push_back(entry(row));
    signers.insert(row.device_id);
  }
  if (!out.chain.empty()) out.chain_from = out.chain.front().version;

  // The oldest kept version lets a reader see a gap. With `since` 3 and heads kept from 10, the
  // chain starts at 10 and 4 to 9 are gone.
  auto kept = one_int(conn, "SELECT min(version) FROM sync_head", 0);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) out.kept_from = unsigned_of(**kept);
  auto name = conn.prepare("SELECT name FROM device WHERE id = ?1");
  if (!name) return std::unexpected(db(name.error()));
  name->bind(1, clamp_i64(now_head.device_id));
  auto named = name->step();
  if (!named) return std::unexpected(db(named.error()));
  if (*named) out.device_name = name->column_text(0);

  for (const auto device : signers) {
    auto one = signer(conn, device);
    if (!one) return std::unexpected(one.error());
    // A signer whose device row no longer exists is left out without failing the view.
    if (*one) out.signers.push_back(std::move(**one));
  }
  return out;
}

// Decides and writes in one UPDATE. With a mark of 1000, a call at 1059 has the cut-off 999 and
// changes nothing, while 1060 has the cut-off 1000 and moves it. A mark later than `now` is
// replaced at once, or it would stay stuck until the clock caught up. An unknown device matches no
// row and is still a success.
RelayStatus seen(Connection& conn, std::uint64_t device, std::uint64_t now) {
  auto st = conn.prepare(
      "UPDATE device SET last_seen_at = ?2 WHERE id = ?1 AND (last_seen_at IS NULL OR last_seen_at <= ?3 OR "
      "last_seen_at > ?2)");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device)).bind(2, clamp_i64(now)).bind(3, clamp_i64(minus(now, kSeenEvery)));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Adds up the pushes of the last hour, then drops them oldest first until `incoming` fits; the
// wait ends when the last dropped push turns an hour old. With 300 MiB at 10000, 200 MiB at 10600
// and 100 MiB incoming at 11200, the total is 600 MiB against 512. Dropping the first leaves 300,
// so the wait is 10000 + 3600 - 11200 = 2400 seconds.
RelayResult<std::optional<std::uint64_t>> bytes_wait(Connection& conn, std::uint64_t now, std::uint64_t incoming) {
  // Oldest first is required, since the loop below frees space in the order pushes leave the hour.
  // A push exactly one hour old no longer counts.
  auto st = conn.prepare("SELECT pushed_at, size FROM sync_head WHERE pushed_at > ?1 ORDER BY pushed_at");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(minus(now, kHour)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pushes;
  std::uint64_t sum = 0;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) break;
    pushes.emplace_back(unsigned_of(st->column_int(0)), unsigned_of(st->column_int(1)));
    sum = saturating_add_u64(sum, pushes.back().second);
  }
  std::size_t taken = 0;
  while (saturating_add_u64(sum, incoming) > kHourlyBytes) {
    // Nothing is left to drop, so `incoming` alone is over the budget. The answer is a full hour,
    // even when there were no pushes.
    if (taken == pushes.size()) return std::optional<std::uint64_t>(kHour);
    sum = minus(sum, pushes[taken].second);
    ++taken;
  }
  if (taken == 0) return std::optional<std::uint64_t>{};
  const std::uint64_t free_at = saturating_add_u64(pushes[taken - 1].first, kHour);
  return std::optional<std::uint64_t>(std::max<std::uint64_t>(minus(free_at, now), 1));
}

// Checks the push count for every team and the byte budget only for a connect team. Too many
// pushes is an error, while too many bytes is a successful result that carries the wait. A limit
// of 0 pushes refuses each push, as 0 >= 0 holds.
RelayResult<Admission> admit_push(Connection& conn, Core& team, std::uint64_t now, std::uint64_t pushes_per_hour,
                                  std::uint64_t size) {
  auto count = one_int(conn, "SELECT count(*) FROM sync_head WHERE pushed_at > ?1", clamp_i64(minus(now, kHour)));
  if (!count) return std::unexpected(count.error());
  if (unsigned_of(count->value_or(0)) >= pushes_per_hour) {
    return tovrel::fail(team.limit_error_every(conn, now, "sync_pushes_per_hour", kLimitPeriod));
  }
  if (team.kind() != TeamKind::connect) return Admission{};
  auto wait = bytes_wait(conn, now, size);
  if (!wait) return std::unexpected(wait.error());
  if (!*wait) return Admission{};
  auto noted = team.limit_error_every(conn, now, "sync_bytes_per_hour", kLimitPeriod);
  // `limit_error_every` returns an error in either case. The code "team_limit" is the expected one
  // and gives way to the wait; another code is a failure of its own and is passed on.
  if (noted.code != "team_limit") return tovrel::fail(std::move(noted));
  return Admission{**wait};
}

// Reads the key before the head, so a revoked or missing device gets unauthenticated and learns
// nothing of the chain. An empty `current` means the chain has no head yet.
RelayResult<PushContext> push_context(Connection& conn, std::uint64_t device) {
  auto st = conn.prepare("SELECT public_key FROM device WHERE id = ?1 AND revoked_at IS NULL");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device));
  auto step = st->step();
  if (!step) return std::unexpected(db(step.error()));
  if (!*step) return tovrel::fail(error::unauthenticated());
  PushContext out{st->column_blob(0), std::nullopt};
  auto head = current(conn);
  if (!head) return std::unexpected(head.error());
  out.current = std::move(*head);
  return out;
}

// Stores version, previous hash and signature as given, so the head must be checked against the
// current one beforehand. An audit failure is returned after the insert has run, so only the
// caller's transaction can undo that insert.
RelayResult<api::SyncHeadView> store_pushed_head(Connection& conn, Core& team, const Caller& caller,
                                                 std::uint64_t now, const sync_head::SignedHead& signed_head) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  // `still` speaks for the member; this also covers the device, which can be revoked while its
  // member remains.
  if (auto ok = live_device(conn, caller.device_id); !ok) return std::unexpected(ok.error());
  const auto& head = signed_head.head;
  const auto hash = signed_head.hash();
  auto st = conn.prepare(
      "INSERT INTO sync_head (version, vault_id, snapshot_sha256, size, previous_sha256, head_sha256, device_id, "
      "head_time, head, signature, pushed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(head.version))
      .bind(2, head.vault_id)
      .bind_blob(3, head.snapshot_sha256)
      .bind(4, clamp_i64(head.size))
      .bind_blob(5, head.previous_sha256)
      .bind_blob(6, hash)
      .bind(7, clamp_i64(caller.device_id))
      .bind(8, clamp_i64(head.head_time))
      .bind(9, signed_head.text)
      .bind_blob(10, signed_head.signature)
      .bind(11, clamp_i64(now));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  if (auto ok = write_audit(conn, team, caller, now, "sync_pushed",
                            Json{{"device_id", caller.device_id}, {"size", head.size}, {"version", head.version}});
      !ok) {
    return std::unexpected(ok.error());
  }
  // With the pushed version as `since`, the chain leaves out the head the caller just sent.
  return view(conn, head.version);
}

// Keeps one receipt per device. A version below the current one is accepted, so a receipt can go
// back from 2 to 1; only one above the current version is a conflict. On an empty chain that
// leaves 0 as the sole valid version.
RelayResult<Json> store_receipt(Connection& conn, Core& team, const Caller& caller, std::uint64_t now,
                                std::uint64_t version) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  auto latest = current_version(conn);
  if (!latest) return std::unexpected(latest.error());
  if (version > *latest) {
    return tovrel::fail("conflict",
                        fmt::format("The relay has no version {}: the current version is {}.", version, *latest));
  }
  // Must be read before the upsert overwrites it. Repeating the same version still moves `at`, but
  // writes no audit row.
  auto previous = one_int(conn, "SELECT version FROM sync_receipt WHERE device_id = ?1", clamp_i64(caller.device_id));
  if (!previous) return std::unexpected(previous.error());
  auto st = conn.prepare(
      "INSERT INTO sync_receipt (device_id, version, at) VALUES (?1, ?2, ?3) ON CONFLICT(device_id) DO UPDATE SET "
      "version = excluded.version, at = excluded.at");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(caller.device_id)).bind(2, clamp_i64(version)).bind(3, clamp_i64(now));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  if (!*previous || unsigned_of(**previous) != version) {
    if (auto ok = write_audit(conn, team, caller, now, "sync_received",
                              Json{{"device_id", caller.device_id}, {"version", version}});
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return Json{{"at", now}, {"version", version}};
}

// Writes at most one audit row per device for each push of a version. A version that is not in the
// table succeeds without a row.
RelayStatus audit_fetch(Connection& conn, Core& team, const Caller& caller, std::uint64_t now, std::uint64_t version) {
  if (auto ok = caller.still(conn, false, now); !ok) return ok;
  auto pushed = one_int(conn, "SELECT pushed_at FROM sync_head WHERE version = ?1", clamp_i64(version));
  if (!pushed) return std::unexpected(pushed.error());
  if (!*pushed) return {};
  // Counting only audit rows from `pushed_at` on separates two pushes of the same number. If
  // version 5 is fetched at 200, deleted and pushed again at 400, the old row is too early and the
  // next fetch is audited. The JSON keys read here must match those written below.
  auto done = one_int(conn,
                      "SELECT EXISTS(SELECT 1 FROM audit WHERE action = 'sync_fetched' AND at >= ?1 AND "
                      "json_extract(detail, '$.device_id') = ?2 AND json_extract(detail, '$.version') = ?3)",
                      **pushed, clamp_i64(caller.device_id), clamp_i64(version));
  if (!done) return std::unexpected(done.error());
  if (done->value_or(0)) return {};
  return write_audit(conn, team, caller, now, "sync_fetched", Json{{"device_id", caller.device_id}, {"version", version}});
}

// Asks `still` for the owner, unlike the other writes. Receipts go with the heads because they
// name versions of the deleted chain, and the current version is then 0 again. `last_version` is
// only recorded in the audit row, not compared with the table.
RelayStatus delete_chain(Connection& conn, Core& team, const Caller& caller, std::uint64_t now,
                         std::uint64_t last_version) {
  if (auto ok = caller.still(conn, true, now); !ok) return ok;
  if (auto ok = run(conn, "DELETE FROM sync_head"); !ok) return ok;
  if (auto ok = run(conn, "DELETE FROM sync_receipt"); !ok) return ok;
  return write_audit(conn, team, caller, now, "sync_deleted", Json{{"last_version", last_version}});
}

// Counts by version number, not by rows: with versions 1 to 4 and `keep` 2, those up to 4 - 2 = 2
// go. Raising `keep` to at least 1 protects the current head, which `current_version` depends on.
// On an empty table the subquery is NULL, so nothing matches.
RelayStatus prune_heads(Connection& conn, std::uint64_t keep) {
  auto st = conn.prepare("DELETE FROM sync_head WHERE version <= (SELECT max(version) FROM sync_head) - ?1");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(std::max<std::uint64_t>(keep, 1)));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

}  // namespace tovrel_relay::server::sync
