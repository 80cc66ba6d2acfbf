// Small shared steps of the item, history and folder operations: mapping engine
// failures to Storage, the write clock, and ROLLBACK-on-failure transactions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/store/record_sql.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::detail {

inline std::unexpected<VaultError> storage() { return fail(VaultErrorKind::Storage); }

// The error of a failed result, passed on unchanged.
template <class T>
std::unexpected<VaultError> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

// Any engine failure inside the item operations is Storage.
template <class T>
Result<T> db(sql::DbResult<T> r) {
  return records::stored(std::move(r));
}

using records::prepare;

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
  auto row = db(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<sql::Statement>();
  return std::optional<sql::Statement>(std::move(*st));
}

// Calls `on_row(statement)` for each row; it returns Result<void>, and its first failure
// ends the walk.
template <class OnRow>
Result<void> each_row(sql::Statement& st, OnRow&& on_row) {
  while (true) {
    auto row = db(st.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto ok = on_row(st); !ok) return ok;
  }
}

// Runs a statement that returns no rows.
template <class... Args>
Result<void> run(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto st = bound(conn, text, args...);
  if (!st) return std::unexpected(st.error());
  return db(st->run());
}

// Whole seconds since 1970: 0 before 1970, held at the largest signed value beyond it.
std::int64_t now_seconds();
// Milliseconds since 1970 with the same bounds.
std::int64_t now_millis();

// The first of `name`, "name 2", "name 3", ... whose lower-cased form is not in
// `taken_lower`; the base is cut to fit `max_bytes` with its suffix (at a character
// boundary, trailing white space trimmed).
std::string free_name(std::string_view name, std::size_t max_bytes, const std::set<std::string>& taken_lower);

// BEGIN IMMEDIATE; a failed begin is Storage. The engine's transaction rolls back unless
// committed, and a failed commit is Storage.
using records::begin;
using records::commit;

}  // namespace tovrel::vault::detail
