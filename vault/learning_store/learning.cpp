/*
 * Deletes remembered patterns by agent, by item or altogether, and suggestion outcomes by item, on
 * the connection the caller passes in. Agent ids, and the item ids of outcomes, have a column of
 * their own, so one DELETE does the work. A pattern keeps its items as JSON text, so forgetting an
 * item reads every pattern first and then deletes the matches by row id.
 */
#include "vault/learning_store/learning.hpp"

#include <algorithm>
#include <vector>

#include "common/json.hpp"
#include "vault/agent_records/agent_sql.hpp"

namespace tovrel::vault::learning {
namespace {

namespace sqlx = agents::detail;

// Whether a stored item list names the item; none when the list is not a JSON array of ids.
std::optional<bool> names_item(std::string_view items, std::int64_t item_id) {
  auto doc = json::parse_strict(items);
  if (!doc || !doc->is_array()) return std::nullopt;
  bool found = false;
  for (const auto& entry : *doc) {
    // The scan goes on after a match so that a bad later entry still rejects the list: [3,"x"]
    // gives none for item 3, not true.
    if (!entry.is_number_integer()) return std::nullopt;
    if (entry.get<std::int64_t>() == item_id) found = true;
  }
  return found;
}

}  // namespace

Status forget_agent(sql::Connection& conn, std::int64_t agent_id) {
  return sqlx::run(conn, "DELETE FROM remembered_pattern WHERE agent_id = ?1", agent_id);
}

Status forget_all_patterns(sql::Connection& conn) { return sqlx::run(conn, "DELETE FROM remembered_pattern"); }

Status forget_item(sql::Connection& conn, std::int64_t item_id) {
  auto stmt = sqlx::prepare(conn, "SELECT id, items FROM remembered_pattern");
  if (!stmt) return std::unexpected(stmt.error());
  // Ids are gathered first and deleted after the scan, so an unreadable list in the last row still
  // stops the call before any row is gone, and the table does not change under the running SELECT.
  std::vector<std::int64_t> doomed;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto names = names_item(stmt->column_text(1), item_id);
    if (!names) return fail(VaultErrorKind::Storage);
    if (*names) doomed.push_back(stmt->column_int(0));
  }
  for (const std::int64_t id : doomed) {
    if (auto done = sqlx::run(conn, "DELETE FROM remembered_pattern WHERE id = ?1", id); !done) return done;
  }
  return {};
}

}  // namespace tovrel::vault::learning

namespace tovrel::vault::suggestions {

Status forget_item(sql::Connection& conn, std::int64_t item_id) {
  return agents::detail::run(conn, "DELETE FROM suggestion_outcome WHERE item_id = ?1", item_id);
}

}  // namespace tovrel::vault::suggestions
