// Small helpers shared by the agent-record modules: mapping engine failures to Storage,
// the store's clock, and reading checked numbers out of rows. Internal to vault/.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/access_once.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents::detail {

// Any engine failure on these paths is Storage; the engine's text is never passed on.
inline Status ok_or_storage(const sql::DbStatus& status) {
  if (!status) return fail(VaultErrorKind::Storage);
  return {};
}

template <class T>
Result<T> value_or_storage(sql::DbResult<T>&& r) {
  if (!r) return fail(VaultErrorKind::Storage);
  return std::move(*r);
}

// The current time as a stored value; beyond the signed 64-bit range is Storage.
inline Result<std::int64_t> stored_now() {
  const std::uint64_t now = access_once::now();
  if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(VaultErrorKind::Storage);
  }
  return static_cast<std::int64_t>(now);
}

// Prepares constant SQL; a failure is Storage.
inline Result<sql::Statement> prepare(sql::Connection& conn, std::string_view text) {
  return value_or_storage(conn.prepare(text));
}

// Runs one statement with no rows; returns the number of changed rows.
inline Result<int> run_changes(sql::Connection& conn, sql::Statement& stmt) {
  if (!stmt.run()) return fail(VaultErrorKind::Storage);
  return conn.changes();
}

// Steps once; a failure is Storage.
inline Result<bool> step(sql::Statement& stmt) { return value_or_storage(stmt.step()); }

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
template <class... Args>
Result<std::optional<sql::Statement>> first_row(sql::Connection& conn, std::string_view text, const Args&... args) {
  auto stmt = prepare(conn, text);
  if (!stmt) return std::unexpected(stmt.error());
  bind_all(*stmt, args...);
  auto row = step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return std::optional<sql::Statement>(std::move(*stmt));
}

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

inline Status commit(sql::Transaction& tx) { return ok_or_storage(tx.commit()); }

inline Result<sql::Transaction> begin(sql::Connection& conn) { return value_or_storage(sql::Transaction::begin(conn)); }

}  // namespace tovrel::vault::agents::detail
