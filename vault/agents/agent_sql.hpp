// Small helpers shared by the agent-record modules: mapping engine failures to Storage,
// the store's clock, and reading checked numbers out of rows. Internal to vault/.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/items/item_sql.hpp"
#include "vault/store/record_sql.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents::detail {

// Any engine failure on these paths is Storage; the engine's text is never passed on.
inline Status ok_or_storage(const sql::DbStatus& status) { return records::stored(status); }

template <class T>
Result<T> value_or_storage(sql::DbResult<T>&& r) {
  return records::stored(std::move(r));
}

// The current time as a stored value; beyond the signed 64-bit range is Storage.
inline Result<std::int64_t> stored_now() { return records::now_i64(); }

// Prepares constant SQL; a failure is Storage.
using records::prepare;

// Runs one statement with no rows; returns the number of changed rows.
inline Result<int> run_changes(sql::Connection& conn, sql::Statement& stmt) {
  if (!stmt.run()) return fail(VaultErrorKind::Storage);
  return conn.changes();
}

// Steps once; a failure is Storage.
using records::step;

// Binds the arguments to ?1, ?2, ... in order.
template <class... Args>
void bind_all(sql::Statement& stmt, const Args&... args) {
  int index = 0;
  (stmt.bind(++index, args), ...);
}

// Whether the query returns a row.
template <class... Args>
Result<bool> exists(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = prepare(conn, text);
  if (!stmt) return std::unexpected(stmt.error());
  bind_all(*stmt, args...);
  return step(*stmt);
}

// Prepares, binds and steps once: the statement standing on its first row, or none.
using vault::detail::first_row;

// Runs a statement without rows; returns the number of changed rows.
template <class... Args>
Result<int> execute(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = prepare(conn, text);
  if (!stmt) return std::unexpected(stmt.error());
  bind_all(*stmt, args...);
  return run_changes(conn, *stmt);
}

// `execute` when the count does not matter.
template <class... Args>
Status execute_ok(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto changed = execute(conn, text, args...);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

using records::begin;
using records::commit;

}  // namespace tovrel::vault::agents::detail
