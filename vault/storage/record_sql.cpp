/*
 * Reads single integers and item summaries, trims log tables, compares text in memory and reads
 * the clock for stored times. The database functions go through prepare, step and run from the
 * header, so an engine failure returns early as Storage. Nothing here opens a transaction or keeps
 * state between calls.
 */
#include "vault/storage/record_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>

#include "vault/access/access_once.hpp"

namespace tovrel::vault::records {

// Reads the first row only. A NULL fails too: MAX over an empty table is Storage, while COUNT
// gives 0.
Result<std::int64_t> scalar(sql::Statement& statement) {
  auto row = step(statement);
  if (!row) return std::unexpected(row.error());
  if (!*row || statement.column_is_null(0)) return fail(VaultErrorKind::Storage);
  return statement.column_int(0);
}

Status keep_newest(sql::Connection& conn, std::string_view table, std::int64_t keep) {
  // Only the code's own log tables; the name is never outside text.
  static constexpr std::array<std::string_view, 3> kLogTables = {"activity", "model_activation", "shadow_decision"};
  if (std::find(kLogTables.begin(), kLogTables.end(), table) == kLogTables.end())
    return fail(VaultErrorKind::Storage);
  // A table name cannot be bound, so it is joined in. With keep 2 and ids 1, 4, 7 and 9, the
  // subquery picks 9 and 7, and 1 and 4 go. A negative keep means no limit and deletes nothing.
  const std::string text = "DELETE FROM " + std::string(table) + " WHERE id NOT IN (SELECT id FROM " +
                           std::string(table) + " ORDER BY id DESC LIMIT ?1)";
  auto statement = prepare(conn, text);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, keep);
  return run(*statement);
}

std::string_view column_view(const sql::Statement& statement, int col) {
  const auto* text = sqlite3_column_text(statement.handle(), col);
  if (text == nullptr) return {};
  // Asked after the text call, which may convert the value and so change its size.
  const int size = sqlite3_column_bytes(statement.handle(), col);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

int nocase_compare(std::string_view a, std::string_view b) {
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<int>(c); };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    // Folding down matters for '_' (95): it sorts before 'A', which counts as 97.
    const int diff = fold(x) - fold(static_cast<unsigned char>(b[i]));
    if (diff != 0) return diff;
    // Both bytes are NUL here; what follows is ignored and only length decides.
    if (x == 0) break;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

Result<std::int64_t> now_i64() {
  const std::uint64_t now = access_once::now();
  if (now > static_cast<std::uint64_t>(INT64_MAX)) return fail(VaultErrorKind::Storage);
  return static_cast<std::int64_t>(now);
}

Result<ItemSummary> item_summary(sql::Connection& conn, std::int64_t item_id) {
  auto summary = prepare(conn, "SELECT title, kind, revision FROM item WHERE id = ?1");
  if (!summary) return std::unexpected(summary.error());
  summary->bind(1, item_id);
  auto row = step(*summary);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::Storage);
  const auto kind = kind_from_str(summary->column_text(1));
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  ItemSummary out{summary->column_text(0), item_id, summary->column_int(2), *kind};
  if (out.revision < 0) return fail(VaultErrorKind::Storage);
  return out;
}

}  // namespace tovrel::vault::records
