// The statement helpers of every vault module: mapping engine failures to Storage,
// preparing, binding, stepping and running statements, reading checked integers, and the
// clock that stamps stored times. Internal to vault/; the helpers are as thread-safe as
// the connection they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::records {

// Any engine failure of a statement in these modules is Storage.
template <class T>
Result<T> stored(sql::DbResult<T> result) {
  if (!result) return fail(VaultErrorKind::Storage);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline Result<sql::Statement> prepare(sql::Connection& conn, std::string_view text) {
  return stored(conn.prepare(text));
}

inline Status run(sql::Statement& statement) { return stored(statement.run()); }
inline Result<bool> step(sql::Statement& statement) { return stored(statement.step()); }

inline Result<sql::Transaction> begin(sql::Connection& conn) { return stored(sql::Transaction::begin(conn)); }
inline Status commit(sql::Transaction& tx) { return stored(tx.commit()); }

// Prepares the statement and binds `args` as ?1, ?2, ...
template <class... Args>
Result<sql::Statement> bound(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = prepare(conn, text);
  if (!st) return st;
  int index = 0;
  (st->bind(++index, args), ...);
  return st;
}

// The statement stepped to its first row, or none when it returns no row.
template <class... Args>
Result<std::optional<sql::Statement>> first_row(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = bound(conn, text, args...);
  if (!st) return std::unexpected(st.error());
  auto row = step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<sql::Statement>();
  return std::optional<sql::Statement>(std::move(*st));
}

// Whether the query returns a row.
template <class... Args>
Result<bool> exists(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = bound(conn, text, args...);
  if (!st) return std::unexpected(st.error());
  return step(*st);
}

// Calls `on_row(statement)` for each row; it returns Result<void>, and its first failure
// ends the walk.
template <class OnRow>
Result<void> each_row(sql::Statement& st, OnRow&& on_row) {
  while (true) {
    auto row = step(st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto ok = on_row(st); !ok) return ok;
  }
}

// Runs a prepared statement that returns no rows; the number of changed rows.
inline Result<int> run_changes(sql::Connection& conn, sql::Statement& statement) {
  if (!statement.run()) return fail(VaultErrorKind::Storage);
  return conn.changes();
}

// Prepares, binds and runs a statement that returns no rows; the number of changed rows.
template <class... Args>
Result<int> execute(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = bound(conn, text, args...);
  if (!st) return std::unexpected(st.error());
  return run_changes(conn, *st);
}

// Prepares, binds and runs a statement that returns no rows.
template <class... Args>
Status run(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = bound(conn, text, args...);
  if (!st) return std::unexpected(st.error());
  return run(*st);
}

// Every row of the statement, each read by `from` (statement standing on a row -> Result<T>);
// the first failure ends the read.
template <class From>
auto all_rows(sql::Statement& statement, From&& from)
    -> Result<std::vector<typename std::invoke_result_t<From&, sql::Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<From&, sql::Statement&>::value_type> out;
  for (;;) {
    auto row = step(statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto value = from(statement);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
}

// A single integer result of a statement that must return one row, or Storage.
Result<std::int64_t> scalar(sql::Statement& statement);

// Keeps only the newest `keep` rows of an append-only log table (by id); the table name
// is one of the code's own constants, never outside text.
Status keep_newest(sql::Connection& conn, std::string_view table, std::int64_t keep);

// The summary of a stored item (title, id, revision, kind); a missing row or a negative
// revision is Storage, an unknown kind UnsupportedSchema.
Result<ItemSummary> item_summary(sql::Connection& conn, std::int64_t item_id);

// A text column read in place, without a copy: valid until the statement steps again or
// is reset. For values that are only compared (a copy of a field value would outlive the
// comparison unwiped); empty for NULL.
std::string_view column_view(const sql::Statement& statement, int col);

// The order of the engine's NOCASE collation: bytes with A-Z folded to a-z, compared up to
// the shorter length or a NUL byte in `a`, then the shorter text first. Negative, zero or
// positive. For sorting in memory: with temporary tables in memory, the engine's sorter
// allocates once per row, and under memory security each allocation locks its page.
int nocase_compare(std::string_view a, std::string_view b);

// Wall-clock seconds as a signed column value; Storage when it does not fit.
Result<std::int64_t> now_i64();

}  // namespace tovrel::vault::records
