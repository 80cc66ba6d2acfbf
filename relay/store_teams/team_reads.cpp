/*
 * Runs prepared SELECTs on a connection supplied by the caller and turns the rows into items, id
 * lists, names and a yes or no on grants. Both item loaders select `kItemColumns` and pass each
 * row to `item_from_row`, which checks storage types before it reads by position. SQLite errors
 * and wrong item column types come back as errors, while unreadable JSON falls back to a default
 * value. No state is kept between calls.
 */
#include "relay/store_teams/team_reads.hpp"

#include <sqlite3.h>

#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::json::Json;

// A column of an unexpected storage type fails the read; NULL is allowed where `nullable`.
bool typed(tovrel::sql::Statement& row, int col, int type, bool nullable = false) {
  const int actual = row.column_type(col);
  return actual == type || (nullable && actual == SQLITE_NULL);
}

// Both the strict parse and the reading as a list of texts can fail, and either gives an empty
// list. The text `{"not":"a list"}` parses but is no list, so it ends up the same as `[]`.
std::vector<std::string> hosts_from_text(const std::string& text) {
  auto parsed = tovrel::json::parse_strict(text);
  if (!parsed) return {};
  auto hosts = tovrel::json::RecordReader::read_texts(*parsed);
  return hosts ? std::move(*hosts) : std::vector<std::string>{};
}

// Goes through `db` like a failure from SQLite itself, so callers handle a bad column type and a
// failed step in one way.
RelayError wrong_type() { return db(tovrel::sql::DbError{SQLITE_MISMATCH, "column type"}); }

}  // namespace

// The statement must already stand on a row. Indices 0 to 15 follow the order of `kItemColumns`,
// so a change to that list needs the same change in the checks and the reads here.
RelayResult<ItemRow> item_from_row(tovrel::sql::Statement& row) {
  // SQLite converts a value of another type on read instead of failing, so the types are checked
  // before any value is taken. Only `provider` (8) and `archived_at` (15) may be NULL.
  if (!typed(row, 0, SQLITE_INTEGER) || !typed(row, 1, SQLITE_INTEGER) || !typed(row, 2, SQLITE_TEXT) ||
      !typed(row, 3, SQLITE_TEXT) || !typed(row, 4, SQLITE_TEXT) || !typed(row, 5, SQLITE_TEXT) ||
      !typed(row, 6, SQLITE_TEXT) || !typed(row, 7, SQLITE_BLOB) || !typed(row, 8, SQLITE_TEXT, true) ||
      !typed(row, 9, SQLITE_TEXT) || !typed(row, 10, SQLITE_TEXT) || !typed(row, 11, SQLITE_TEXT) ||
      !typed(row, 12, SQLITE_TEXT) || !typed(row, 13, SQLITE_TEXT) || !typed(row, 14, SQLITE_INTEGER) ||
      !typed(row, 15, SQLITE_INTEGER, true)) {
    return std::unexpected(wrong_type());
  }
  ItemRow item;
  item.id = unsigned_of(row.column_int(0));
  item.collection_id = unsigned_of(row.column_int(1));
  item.collection = row.column_text(2);
  // A policy text that does not read back waits for the owner (see `stored_policy`).
  item.policy = api::stored_policy(row.column_text(3));
  item.name = row.column_text(4);
  item.env_name = row.column_text(5);
  item.uid = row.column_text(6);
  item.sealed = row.column_blob(7);
  item.provider = row.column_optional_text(8);
  item.hosts = hosts_from_text(row.column_text(9));
  item.environment = row.column_text(10);
  item.risk = row.column_text(11);
  item.scope = row.column_text(12);
  item.reversibility = row.column_text(13);
  item.created_at = unsigned_of(row.column_int(14));
  // Only the presence of the archive time is kept: 8 gives true, NULL gives false.
  item.archived = !row.column_is_null(15);
  return item;
}

// Archived items are returned too, as the query does not filter on `archived_at`; callers that
// want live ones must look at `archived`. An empty optional means no row matched, which is kept
// apart from an error.
RelayResult<std::optional<ItemRow>> load_item(tovrel::sql::Connection& conn, ids::ItemId item) {
  const std::string sql =
      "SELECT " + std::string(kItemColumns) + " FROM item i JOIN collection c ON c.id = i.collection_id WHERE i.id = ?1";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  // SQLite integers are signed 64-bit, so the unsigned id has to be brought into that range before
  // it is bound.
  stmt->bind(1, clamp_i64(item.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<ItemRow>{};
  auto read = item_from_row(*stmt);
  if (!read) return std::unexpected(read.error());
  return std::optional<ItemRow>(std::move(*read));
}

RelayResult<std::vector<ItemRow>> load_live_items(tovrel::sql::Connection& conn,
                                                  std::optional<ids::CollectionId> collection) {
  // `?1` appears twice but is bound once. Bound to NULL, its first test holds for every row and
  // all collections are listed; bound to 2, only items of collection 2 remain.
  const std::string sql = "SELECT " + std::string(kItemColumns) +
                          " FROM item i JOIN collection c ON c.id = i.collection_id WHERE i.archived_at IS NULL AND "
                          "(?1 IS NULL OR i.collection_id = ?1) ORDER BY i.id";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (collection) {
    stmt->bind(1, clamp_i64(collection->value));
  } else {
    stmt->bind_null(1);
  }
  std::vector<ItemRow> items;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    auto read = item_from_row(*stmt);
    // One row that cannot be read fails the whole load, and the items gathered so far are dropped
    // instead of being returned as a partial list.
    if (!read) return std::unexpected(read.error());
    items.push_back(std::move(*read));
  }
  return items;
}

RelayResult<std::optional<std::vector<ids::ItemId>>> agent_items(tovrel::sql::Connection& conn, ids::AgentId agent) {
  using Items = std::optional<std::vector<ids::ItemId>>;
  auto stmt = conn.prepare("SELECT items FROM agent WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(agent.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return Items(std::vector<ids::ItemId>{});
  // NULL is tested before the text is read, because it means no limit and must not be mixed up
  // with a list that is empty or unreadable.
  if (stmt->column_is_null(0)) return Items{};
  std::vector<ids::ItemId> items;
  auto parsed = tovrel::json::parse_strict(stmt->column_text(0));
  // Unreadable text gives an empty list, not none: returning none here would turn a damaged limit
  // into no limit at all.
  if (!parsed) return Items(std::move(items));
  auto numbers = tovrel::json::RecordReader::read_u64s(*parsed);
  if (!numbers) return Items(std::move(items));
  // Order and duplicates are kept, so `[3,1,3]` yields 3, 1, 3.
  for (std::uint64_t n : *numbers) items.emplace_back(n);
  return Items(std::move(items));
}

std::string items_text(const std::vector<ids::ItemId>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before every id except the first, so there is no trailing one and
    // `agent_items` can parse the text again.
    if (i > 0) text += ',';
    text += items[i].str();
  }
  return text + "]";
}

// Revoked grants are filtered out in the query, and several live grants for the same pair still
// give a plain true.
RelayResult<bool> has_grant(tovrel::sql::Connection& conn, ids::MemberId member, ids::CollectionId collection) {
  auto stmt = conn.prepare(
      "SELECT count(*) FROM access_grant WHERE member_id = ?1 AND collection_id = ?2 AND revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(member.value)).bind(2, clamp_i64(collection.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row && stmt->column_int(0) > 0;
}

// The query does not look at `revoked_at`, so a revoked member's name is still found.
RelayResult<std::optional<std::string>> member_name(tovrel::sql::Connection& conn, ids::MemberId member) {
  auto stmt = conn.prepare("SELECT name FROM member WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(member.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(stmt->column_text(0));
}

RelayResult<std::string> team_name(tovrel::sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT name FROM team WHERE id = 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // Unlike an unknown member, a missing team row is an error, since the store is expected to hold
  // its team under the fixed id 1.
  if (!*row) return std::unexpected(db(tovrel::sql::DbError{SQLITE_ERROR, "no team row"}));
  return stmt->column_text(0);
}

}  // namespace tovrel_relay::server::store
