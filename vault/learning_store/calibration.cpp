/*
 * Stores calibration reports with their task match, reads them back newest first, and counts what
 * the bouncer decided over a span of time. Writing a report also trims the table, so the history
 * stays bounded without a separate clean-up. The single newest record is read through the same
 * path as the history, so both apply the same row checks. The counts come from the decision log
 * and do not touch the calibration table.
 */
#include <cmath>
#include <limits>

#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

Status Vault::apply_calibration(std::string_view report, std::uint64_t at, double task_match) {
  using namespace learning;
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(task_match >= kMinTaskMatch && task_match <= kMaxTaskMatch)) return fail(VaultErrorKind::InvalidInput);
  if (at > kMaxStored) return fail(VaultErrorKind::Storage);
  return store::write(connection(), [&](sql::Connection& c) -> Status {
    auto insert = records::prepare(c, "INSERT INTO calibration (at, task_match, report) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    // A report that is too long is cut to kReportBytes rather than refused.
    insert->bind(1, static_cast<std::int64_t>(at)).bind(2, task_match).bind(3, cut(report, kReportBytes));
    if (auto done = records::run(*insert); !done) return done;
    // Runs after the insert, so the new row counts among those kept. Age is judged by id, not by
    // the time given in "at", so a clock set back does not make a new report the first to go.
    auto trim = records::prepare(
        c, "DELETE FROM calibration WHERE id NOT IN (SELECT id FROM calibration ORDER BY id DESC LIMIT ?1)");
    if (!trim) return std::unexpected(trim.error());
    trim->bind(1, kKeptCalibrations);
    if (auto done = records::run(*trim); !done) return done;
    return {};
  });
}

Result<std::vector<learning::CalibrationRecord>> Vault::calibration_history(std::uint64_t limit) {
  // Checked before the cast to a signed value, because SQLite takes a negative LIMIT as no limit.
  // A limit of 0 is allowed and gives an empty list.
  if (limit > learning::kMaxStored) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(**conn, "SELECT id, at, task_match, report FROM calibration ORDER BY id DESC LIMIT ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(limit));
  std::vector<learning::CalibrationRecord> out;
  for (;;) {
    auto row = records::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = stmt->column_int(0);
    const std::int64_t at = stmt->column_int(1);
    // Both values are cast to unsigned below, where -1 would become a huge number, so such a row
    // fails the whole read.
    if (id < 1 || at < 0) return fail(VaultErrorKind::Storage);
    out.push_back({static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(at), stmt->column_double(2),
                   stmt->column_text(3)});
  }
  return out;
}

Result<std::optional<learning::CalibrationRecord>> Vault::calibration() {
  auto history = calibration_history(1);
  if (!history) return std::unexpected(history.error());
  if (history->empty()) return std::optional<learning::CalibrationRecord>();
  return std::optional<learning::CalibrationRecord>(std::move(history->front()));
}

// The span is half open: a decision at "from" counts and one at "to" does not, so adjoining spans
// count no decision twice.
Result<learning::BouncerCounts> Vault::bouncer_counts(std::uint64_t from, std::uint64_t to) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (from > learning::kMaxStored || to > learning::kMaxStored) return fail(VaultErrorKind::Storage);
  // Each comparison yields 0 or 1, so SUM counts the matching rows; over no rows SUM is NULL,
  // which COALESCE turns into 0. The three counts are not exclusive: a row that was asked and got
  // no answer is in the second and the third. The two notes are matched by their opening words, so
  // rewording them where they are written changes the third count.
  auto stmt = records::prepare(
      **conn,
      "SELECT COALESCE(SUM(decision = 'allow' AND asked = 0 AND decided_by = 'model'), 0), COALESCE(SUM(asked), 0), "
      "COALESCE(SUM(decided_by = 'no_answer' OR note LIKE 'Bouncer unavailable:%' OR note LIKE 'No bouncer runs,%'), "
      "0) FROM decision_log WHERE at >= ?1 AND at < ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(from)).bind(2, static_cast<std::int64_t>(to));
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is a
  // storage fault.
  if (!*row) return fail(VaultErrorKind::Storage);
  const std::int64_t model_allowed = stmt->column_int(0);
  const std::int64_t asked = stmt->column_int(1);
  const std::int64_t failed = stmt->column_int(2);
  if (model_allowed < 0 || asked < 0 || failed < 0) return fail(VaultErrorKind::Storage);
  return learning::BouncerCounts{static_cast<std::uint64_t>(model_allowed), static_cast<std::uint64_t>(asked),
                                 static_cast<std::uint64_t>(failed)};
}

}  // namespace tovrel::vault
