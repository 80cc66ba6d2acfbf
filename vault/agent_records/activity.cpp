/*
 * Writes and reads the activity log and the run log. Writes enter through the Vault methods, which
 * check the ids and open one transaction; append_activity then inserts the row, links the listed
 * items, and prunes first the rows and then their links. Reads go through query_activity, which
 * runs a given statement and turns each row into a record, refusing rows that break the log's
 * rules. The run log is trimmed by age on each insert, the activity log by row count.
 */
#include "vault/agent_records/activity.hpp"

#include <array>

#include "common/text.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/items_store/history.hpp"

namespace tovrel::vault::agents {
namespace {

// The order must match the values of ActivityDecision: as_str indexes by the enum value, and
// parse_activity_decision casts the index back. The words are also what the table stores, so
// changing one makes older rows unreadable.
constexpr std::array<std::string_view, 3> kDecisions{"allow", "deny", "error"};

}  // namespace

std::string_view as_str(ActivityDecision decision) { return kDecisions[static_cast<std::size_t>(decision)]; }

// The match is exact and case-sensitive. An unknown word gives no value, which query_activity
// reports as a Storage error.
std::optional<ActivityDecision> parse_activity_decision(std::string_view text) {
  for (std::size_t i = 0; i < kDecisions.size(); ++i) {
    if (kDecisions[i] == text) return static_cast<ActivityDecision>(i);
  }
  return std::nullopt;
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  // Controls go first so that they do not use up the limit: "line\none\ttab" counts as the 10
  // bytes of "lineonetab".
  const std::string cleaned = tovrel::text::remove_controls(text);
  return std::string(tovrel::text::cut_to(cleaned, limit));
}

Result<std::vector<ActivityRecord>> query_activity(sql::Connection& conn, std::string_view statement,
                                                   std::span<const std::int64_t> params) {
  auto stmt = detail::prepare(conn, statement);
  if (!stmt) return std::unexpected(stmt.error());
  // SQL parameters count from 1, so params[0] becomes ?1. For kAgentActivity, {7, 1} means agent 7
  // and at most one row.
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<ActivityRecord> out;
  while (true) {
    auto row = detail::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ActivityRecord r;
    // Columns are read by position, so a change to the column order in a statement needs the same
    // change here.
    r.id = stmt->column_int(0);
    r.at = stmt->column_int(1);
    r.agent_id = stmt->column_optional_int(2);
    r.agent_name = stmt->column_text(3);
    r.item_id = stmt->column_optional_int(4);
    r.operation = stmt->column_text(5);
    const auto decision = parse_activity_decision(stmt->column_text(6));
    r.reason = stmt->column_text(7);
    // One bad row fails the whole read instead of being skipped. An absent agent or item id is
    // fine, but a present one must be positive.
    if (r.id <= 0 || r.at < 0 || (r.agent_id && *r.agent_id <= 0) || (r.item_id && *r.item_id <= 0) || !decision) {
      return fail(VaultErrorKind::Storage);
    }
    r.decision = *decision;
    out.push_back(std::move(r));
  }
  return out;
}

Status prune_activity(sql::Connection& conn) {
  // Age is judged by id, not by the `at` column. With 500 rows or fewer the subquery names every
  // row and nothing is deleted; with 501 the lowest id goes.
  auto stmt = detail::prepare(conn,
                              "DELETE FROM activity WHERE id NOT IN "
                              "(SELECT id FROM activity ORDER BY id DESC LIMIT ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, kActivityKeep);
  if (auto done = detail::run_changes(conn, *stmt); !done) return std::unexpected(done.error());
  return {};
}

Result<std::int64_t> append_activity(sql::Connection& conn, std::int64_t at, const NewActivity& activity,
                                     std::span<const std::int64_t> item_ids) {
  auto stmt = detail::prepare(conn,
                              "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(stmt.error());
  // An absent agent or item id is stored as NULL and reads back as absent. The three texts are
  // cleaned and cut here, so callers may pass them at full length.
  stmt->bind(1, at)
      .bind(2, activity.agent_id)
      .bind(3, truncate_text(activity.agent_name, kActivityNameBytes))
      .bind(4, activity.item_id)
      .bind(5, truncate_text(activity.operation, kActivityOperationBytes))
      .bind(6, as_str(activity.decision))
      .bind(7, truncate_text(activity.reason, kActivityReasonBytes));
  if (auto done = detail::run_changes(conn, *stmt); !done) return std::unexpected(done.error());
  // Taken directly after the insert, because a later insert on this connection would replace it.
  const std::int64_t id = conn.last_insert_rowid();
  if (auto linked = history::link_activity(conn, id, item_ids); !linked) return std::unexpected(linked.error());
  // Rows are pruned before links, so that the links of the rows just dropped go in the same call.
  if (auto pruned = prune_activity(conn); !pruned) return std::unexpected(pruned.error());
  if (auto links = history::prune_activity_links(conn); !links) return std::unexpected(links.error());
  return id;
}

}  // namespace tovrel::vault::agents

#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

Status Vault::record_activity_for_items(const agents::NewActivity& activity, std::span<const std::int64_t> item_ids) {
  // Absent ids are allowed; only present ones must be positive. The listed item ids are not
  // checked here, so a bad one fails inside the transaction.
  if ((activity.agent_id && *activity.agent_id <= 0) || (activity.item_id && *activity.item_id <= 0)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  // One transaction, so a bad item id in the list leaves no half-linked row behind.
  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Status {
    if (auto id = agents::append_activity(conn, now, activity, item_ids); !id) return std::unexpected(id.error());
    return {};
  });
}

Status Vault::record_run(std::int64_t agent_id, std::int64_t item_id) {
  if (agent_id <= 0 || item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Status {
    auto insert = agents::detail::prepare(conn, "INSERT INTO run_log (agent_id, item_id, at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, agent_id).bind(2, item_id).bind(3, now);
    if (auto done = agents::detail::run_changes(conn, *insert); !done) return std::unexpected(done.error());
    // Pruning shares the transaction with the insert, so a failed prune also undoes the new row.
    auto prune = agents::detail::prepare(conn, "DELETE FROM run_log WHERE at < ?1");
    if (!prune) return std::unexpected(prune.error());
    // The comparison is strict. At time 10,000 the cutoff is 2,800: a row stamped 2,799 goes and
    // one stamped 2,800 stays.
    prune->bind(1, now - agents::kRunLogSeconds);
    if (auto done = agents::detail::run_changes(conn, *prune); !done) return std::unexpected(done.error());
    return {};
  });
}

}  // namespace tovrel::vault
