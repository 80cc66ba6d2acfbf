/*
 * Stores which command patterns were approved or blocked, one remembered_pattern row per key.
 * Approving and blocking both look the key up first and then either update the row found or make
 * room and insert a new one. Blocked and unblocked rows have separate caps and separate ways of
 * making room. A block wins over later approvals and uses, which leave the blocked row as it is.
 * Rows are read back through one checking function, so a damaged row surfaces as a Storage error.
 */
#include <limits>

#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace learning {
namespace {

// Bounds the time before the signed cast. The public methods call this before their first write,
// so a refused time changes no row.
Result<std::int64_t> checked_time(std::uint64_t at) {
  if (at > kMaxStored) return fail(VaultErrorKind::Storage);
  return static_cast<std::int64_t>(at);
}

// Drops unblocked patterns that saw no approval or use for 30 days, then makes room under
// the unblocked cap by evicting the least recently used pattern that few approvals back.
// False when the cap leaves no room.
Result<bool> make_room(sql::Connection& conn, std::int64_t at) {
  // The comparison is strict, so a pattern idle for exactly 30 days stays, in line with the stale
  // test in remember_approval. With at = 1,702,592,000 the cutoff is 1,700,000,000, and a row last
  // used in that very second is kept.
  auto purge = records::prepare(conn, "DELETE FROM remembered_pattern WHERE blocked = 0 AND last_used_at < ?1");
  if (!purge) return std::unexpected(purge.error());
  purge->bind(1, at - kPatternStaleSeconds);
  if (auto done = records::run(*purge); !done) return std::unexpected(done.error());
  auto count = records::prepare(conn, "SELECT COUNT(*) FROM remembered_pattern WHERE blocked = 0");
  if (!count) return std::unexpected(count.error());
  auto unblocked = records::scalar(*count);
  if (!unblocked) return std::unexpected(unblocked.error());
  if (*unblocked < 0) return fail(VaultErrorKind::Storage);
  // Counted after the purge, so a pattern with many approvals gives way only to age, and nothing
  // is evicted while there is still room.
  if (*unblocked < kMaxUnblockedPatterns) return true;
  // Equal times are settled by the lower id. When every unblocked pattern has enough approvals the
  // subquery yields NULL, which matches no id, and nothing is deleted.
  auto evict = records::prepare(conn,
                                "DELETE FROM remembered_pattern WHERE id = (SELECT id FROM remembered_pattern "
                                "WHERE blocked = 0 AND approvals < ?1 ORDER BY last_used_at, id LIMIT 1)");
  if (!evict) return std::unexpected(evict.error());
  evict->bind(1, kEvictableApprovals);
  if (auto done = records::run(*evict); !done) return std::unexpected(done.error());
  // Refers to the eviction just run, so no other row-changing statement may come between the two.
  return conn.changes() > 0;
}

// Keeps the most recently used blocked rows, one fewer than the cap, so that the insert which
// follows in block_pattern fills the last place. Calling it without such an insert would drop a
// row for nothing.
Status keep_blocked_room(sql::Connection& conn) {
  auto stmt = records::prepare(conn,
                               "DELETE FROM remembered_pattern WHERE blocked = 1 AND id NOT IN (SELECT id FROM "
                               "remembered_pattern WHERE blocked = 1 ORDER BY last_used_at DESC, id DESC LIMIT ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, kMaxBlockedPatterns - 1);
  return records::run(*stmt);
}

}  // namespace

// Columns are read by position, 0 to 12, so the order of kPatternColumns and the numbers here must
// change together.
Result<PatternRecord> pattern_from(const sql::Statement& row) {
  auto items = parse_items(row.column_text(3));
  const std::int64_t id = row.column_int(0);
  const std::int64_t agent_id = row.column_int(1);
  const std::int64_t approvals = row.column_int(8);
  const std::int64_t created_at = row.column_int(10);
  const std::int64_t last_used_at = row.column_int(11);
  const std::int64_t uses = row.column_int(12);
  // All numbers are checked before the unsigned casts below; an approvals value of -1 would
  // otherwise turn into 4,294,967,295.
  if (!items || id < 1 || agent_id < 1 || approvals < 0 || approvals > std::numeric_limits<std::uint32_t>::max() ||
      created_at < 0 || last_used_at < 0 || uses < 0)
    return fail(VaultErrorKind::Storage);
  PatternRecord p;
  p.id = static_cast<std::uint64_t>(id);
  p.key.agent_id = static_cast<std::uint64_t>(agent_id);
  p.key.project_dir = row.column_text(2);
  p.key.items = std::move(*items);
  p.key.policy = row.column_text(4);
  p.key.cwd_rel = row.column_text(5);
  p.key.template_text = row.column_text(6);
  p.display = row.column_text(7);
  p.approvals = static_cast<std::uint32_t>(approvals);
  p.blocked = row.column_int(9) != 0;
  p.created_at = static_cast<std::uint64_t>(created_at);
  p.last_used_at = static_cast<std::uint64_t>(last_used_at);
  p.uses = static_cast<std::uint64_t>(uses);
  return p;
}

// Matches all six key parts exactly. A missing row is an empty optional and not an error, which
// lets callers tell a new key from a failed read.
Result<std::optional<PatternRecord>> find_pattern(sql::Connection& conn, const PatternKey& key) {
  if (key.agent_id == 0 || key.agent_id > kMaxStored) return fail(VaultErrorKind::InvalidInput);
  auto stmt = records::prepare(conn, fmt::format("SELECT {} FROM remembered_pattern WHERE agent_id = ?1 AND "
                                                 "project_dir = ?2 AND items = ?3 AND policy = ?4 AND cwd_rel = ?5 "
                                                 "AND template = ?6",
                                                 kPatternColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(key.agent_id))
      .bind(2, key.project_dir)
      .bind(3, items_text(key.items))
      .bind(4, key.policy)
      .bind(5, key.cwd_rel)
      .bind(6, key.template_text);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PatternRecord>();
  auto record = pattern_from(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<PatternRecord>(std::move(*record));
}

// Does not look for an existing row; both callers do that first with find_pattern. The tenth value
// fills created_at and last_used_at alike, and uses starts at 0.
Status insert_pattern(sql::Connection& conn, const PatternKey& key, std::string_view display, bool blocked,
                      std::int64_t at) {
  if (key.agent_id == 0 || key.agent_id > kMaxStored) return fail(VaultErrorKind::InvalidInput);
  auto stmt = records::prepare(conn,
                               "INSERT INTO remembered_pattern (agent_id, project_dir, items, policy, cwd_rel, template, "
                               "display, approvals, blocked, created_at, last_used_at, uses) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 0)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(key.agent_id))
      .bind(2, key.project_dir)
      .bind(3, items_text(key.items))
      .bind(4, key.policy)
      .bind(5, key.cwd_rel)
      .bind(6, key.template_text)
      .bind(7, display)
      .bind(8, blocked ? 0 : 1)
      .bind(9, blocked)
      .bind(10, at);
  return records::run(*stmt);
}

}  // namespace learning

using learning::PatternKey;
using learning::PatternRecord;

// Counts one approval for the key and returns the row as stored. The optional is empty when the
// key is new and the unblocked cap leaves no room; a blocked pattern comes back unchanged, so
// callers must look at its blocked flag.
Result<std::optional<PatternRecord>> Vault::remember_approval(const PatternKey& key, std::string_view display,
                                                              std::uint64_t at) {
  using namespace learning;
  auto when = checked_time(at);
  if (!when) return std::unexpected(when.error());
  const std::string shown = cut(display, kDisplayBytes);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  sql::Connection& c = **conn;
  auto tx = records::begin(c);
  if (!tx) return std::unexpected(tx.error());
  auto found = find_pattern(c, key);
  if (!found) return std::unexpected(found.error());
  // Nothing has been written yet, so there is nothing to commit. The display and last_used_at of
  // the blocked row stay as they were too.
  if (*found && (*found)->blocked) return found;
  if (*found) {
    const PatternRecord& p = **found;
    // A time earlier than last_used_at counts as no idle time, so it cannot restart the count.
    const std::int64_t idle = std::max<std::int64_t>(0, *when - static_cast<std::int64_t>(p.last_used_at));
    const bool stale = idle > kPatternStaleSeconds;
    // A stale pattern starts over as if new but keeps its id. With 2 approvals and 1 use, an idle
    // time of 2,592,000 seconds gives 3 approvals and keeps the use; one second more gives 1
    // approval, 0 uses and a new created_at.
    auto update = records::prepare(c,
                                   "UPDATE remembered_pattern SET approvals = CASE WHEN ?2 THEN 1 ELSE approvals + 1 END, "
                                   "created_at = CASE WHEN ?2 THEN ?3 ELSE created_at END, "
                                   "uses = CASE WHEN ?2 THEN 0 ELSE uses END, last_used_at = ?3, display = ?4 "
                                   "WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, static_cast<std::int64_t>(p.id)).bind(2, stale).bind(3, *when).bind(4, shown);
    if (auto done = records::run(*update); !done) return std::unexpected(done.error());
  } else {
    // Only a new key needs room, since an update does not add a row.
    auto room = make_room(c, *when);
    if (!room) return std::unexpected(room.error());
    if (!*room) return std::optional<PatternRecord>();
    if (auto done = insert_pattern(c, key, shown, false, *when); !done) return std::unexpected(done.error());
  }
  // Read again before the commit, so the caller gets the assigned id and the new counts, and a row
  // that cannot be read back stops the commit.
  auto stored = find_pattern(c, key);
  if (!stored) return std::unexpected(stored.error());
  if (auto done = records::commit(*tx); !done) return std::unexpected(done.error());
  return stored;
}

// Blocks the key whether or not it is known. A known row keeps its approvals, uses and display, so
// the display passed in matters only for a new row.
Status Vault::block_pattern(const PatternKey& key, std::string_view display, std::uint64_t at) {
  using namespace learning;
  auto when = checked_time(at);
  if (!when) return std::unexpected(when.error());
  const std::string shown = cut(display, kDisplayBytes);
  return store::write(connection(), [&](sql::Connection& c) -> Status {
    auto found = find_pattern(c, key);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      if (auto done = keep_blocked_room(c); !done) return done;
      if (auto done = insert_pattern(c, key, shown, true, *when); !done) return done;
    } else {
      auto update = records::prepare(c, "UPDATE remembered_pattern SET blocked = 1, last_used_at = ?2 WHERE id = ?1");
      if (!update) return std::unexpected(update.error());
      update->bind(1, static_cast<std::int64_t>((*found)->id)).bind(2, *when);
      if (auto done = records::run(*update); !done) return done;
    }
    return {};
  });
}

// An unknown or blocked id matches no row and still succeeds; only an id of 0 or one above the
// storable range is refused. A connection error is reported ahead of a bad time or id.
Status Vault::record_pattern_use(std::uint64_t pattern_id, std::uint64_t at) {
  auto working = connection();
  if (!working) return std::unexpected(working.error());
  auto when = learning::checked_time(at);
  if (!when) return std::unexpected(when.error());
  if (pattern_id == 0 || pattern_id > learning::kMaxStored) return fail(VaultErrorKind::InvalidInput);
  return store::write(working, [&](sql::Connection& conn) -> Status {
    auto stmt = records::prepare(
        conn, "UPDATE remembered_pattern SET uses = uses + 1, last_used_at = ?2 WHERE id = ?1 AND blocked = 0");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, static_cast<std::int64_t>(pattern_id)).bind(2, *when);
    if (auto done = records::run(*stmt); !done) return done;
    return {};
  });
}

// Lists unblocked patterns first and the latest used first within each group. One damaged row
// fails the whole list.
Result<std::vector<PatternRecord>> Vault::patterns() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(**conn, fmt::format("SELECT {} FROM remembered_pattern ORDER BY blocked, "
                                                   "last_used_at DESC, id DESC",
                                                   learning::kPatternColumns));
  if (!stmt) return std::unexpected(stmt.error());
  return records::all_rows(*stmt, learning::pattern_from);
}

}  // namespace tovrel::vault
