/*
 * Detects local changes by comparing each item and tombstone with the (time, device) pair last
 * recorded for its uuid in sync_stamp. stamp() steps the clock of the rows that differ, records
 * their new pair and then drops stamps that belong to nothing. A second run without edits thus
 * finds no work. The remaining functions read tombstones strictly, switch the applying flag and
 * give the event kinds as SQL text.
 */
#include "vault/merge/stamps.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "vault/storage/record_sql.hpp"

namespace tovrel::vault::merge {
namespace {

using records::bound;
using records::each_row;
using records::prepare;
using records::run;

// event_kinds_sql() puts these between single quotes without escaping, so a kind must not contain
// one. Keep the array size equal to the number of entries: a spare slot would come out as ''.
constexpr std::array<std::string_view, 11> kSyncedEventKinds{
    "created",          "tracked",   "edited",            "archived", "unarchived", "declaration",
    "variable",         "variable_removed", "connector", "connector_removed", "moved"};

// A row whose (time, device) differs from its stamp.
struct Changed {
  std::string uuid;
  std::int64_t at = 0;
  std::string by;
  std::string clock;
};

// The two tables whose rows carry versions, with their time and device columns.
struct Stamped {
  // changed_rows() reads the columns by position, so the order must stay uuid, time, device,
  // clock. The update takes the clock as ?1 and the uuid as ?2.
  const char* select;
  const char* update;
};

// A row with no stamp yet counts as changed. It needs the IS NULL test, because comparing with the
// join's NULL columns is never true in SQL.
constexpr std::array<Stamped, 2> kStampedTables{{
    {"SELECT t.uuid, t.updated_at, t.updated_by, t.clock FROM item t LEFT JOIN sync_stamp s ON s.uuid = t.uuid "
     "WHERE t.uuid IS NOT NULL AND (s.uuid IS NULL OR s.updated_at != t.updated_at OR s.updated_by != t.updated_by)",
     "UPDATE item SET clock = ?1 WHERE uuid = ?2"},
    {"SELECT t.uuid, t.deleted_at, t.deleted_by, t.clock FROM sync_tombstone t LEFT JOIN sync_stamp s ON s.uuid = "
     "t.uuid WHERE t.uuid IS NOT NULL AND (s.uuid IS NULL OR s.updated_at != t.deleted_at OR s.updated_by != "
     "t.deleted_by)",
     "UPDATE sync_tombstone SET clock = ?1 WHERE uuid = ?2"},
}};

Result<std::vector<Changed>> changed_rows(sql::Connection& conn, const char* select) {
  auto st = prepare(conn, select);
  if (!st) return std::unexpected(st.error());
  std::vector<Changed> out;
  auto ok = each_row(*st, [&](sql::Statement& s) -> Status {
    out.push_back({s.column_text(0), s.column_int(1), s.column_text(2), s.column_text(3)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

Status set_applying(sql::Connection& conn, bool on) {
  return run(conn, "UPDATE sync_device SET applying = ?1 WHERE id = 1", static_cast<std::int64_t>(on ? 1 : 0));
}

Status set_stamp(sql::Connection& conn, std::string_view uuid, const Stamp& stamp) {
  return run(conn,
             "INSERT INTO sync_stamp (uuid, updated_at, updated_by) VALUES (?1, ?2, ?3) "
             "ON CONFLICT(uuid) DO UPDATE SET updated_at = excluded.updated_at, updated_by = excluded.updated_by",
             uuid, stamp.at, stamp.by);
}

Status stamp(sql::Connection& conn) {
  std::string device;
  {
    auto row = records::first_row(conn, "SELECT device_id FROM sync_device WHERE id = 1");
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(VaultErrorKind::Storage);
    device = (*row)->column_text(0);
  }
  for (const Stamped& table : kStampedTables) {
    // All rows first: the writes below change what the select would see.
    auto rows = changed_rows(conn, table.select);
    if (!rows) return std::unexpected(rows.error());
    auto update = prepare(conn, table.update);
    if (!update) return std::unexpected(update.error());
    for (const Changed& row : *rows) {
      Clock clock = parse_clock(row.clock);
      // The step goes to this device, whoever the row names as its writer. However many edits came
      // since the last stamp, the row is selected once: three edits take this device's entry from
      // 1 to 2, not to 4.
      clock[device] += 1;
      update->bind(1, clock_text(clock)).bind(2, row.uuid);
      if (!update->run() || !update->reset()) return fail(VaultErrorKind::Storage);
      // Records the row's own time and writer, which is what the next run compares. Without this
      // the same row would be stepped again on every run.
      if (auto ok = set_stamp(conn, row.uuid, {row.at, row.by}); !ok) return ok;
    }
  }
  // A deleted item's stamp stays as long as its tombstone does. NULL uuids are filtered out of the
  // item list because a single NULL there would keep NOT IN from ever being true, and no stamp
  // would be dropped.
  return run(conn,
             "DELETE FROM sync_stamp WHERE uuid NOT IN (SELECT uuid FROM item WHERE uuid IS NOT NULL) "
             "AND uuid NOT IN (SELECT uuid FROM sync_tombstone)");
}

Result<Tombstones> load_tombstones(sql::Connection& conn, sync::Schema schema) {
  auto st = prepare(conn, fmt::format("SELECT uuid, deleted_at, deleted_by, clock FROM {}.sync_tombstone",
                                      sync::schema_name(schema)));
  if (!st) return std::unexpected(st.error());
  Tombstones out;
  auto ok = each_row(*st, [&](sql::Statement& s) -> Status {
    // SQLite can hold text in an integer column, and reading it as a number would quietly give a
    // wrong time. One mistyped row fails the whole load.
    if (s.column_type(0) != 3 /* SQLITE_TEXT */ || s.column_type(1) != 1 /* SQLITE_INTEGER */ ||
        s.column_type(2) != 3 || s.column_type(3) != 3) {
      return fail(VaultErrorKind::Storage);
    }
    out.insert_or_assign(s.column_text(0), Tombstone{s.column_int(1), s.column_text(2), parse_clock(s.column_text(3))});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::string event_kinds_sql() {
  std::string out;
  for (const std::string_view kind : kSyncedEventKinds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", kind);
  }
  return out;
}

void detach(sql::Connection& conn) {
  // Safe when nothing is attached: the failure is the expected answer then.
  (void)conn.exec("DETACH DATABASE sync_remote");
}

}  // namespace tovrel::vault::merge
