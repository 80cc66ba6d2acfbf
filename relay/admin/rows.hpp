// Short forms of the one-statement reads and writes that the team administration repeats:
// bind the values in order, step once, and give the store's error as the relay's. Each
// runs on a connection the caller holds (inside the store's `tx` or `with`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::admin {

using error::RelayResult;
using tovrel::sql::Connection;
using tovrel::sql::Statement;

namespace detail {

inline void bind_one(Statement& stmt, int index, std::uint64_t value) { stmt.bind(index, clamp_i64(value)); }
inline void bind_one(Statement& stmt, int index, std::int64_t value) { stmt.bind(index, value); }
inline void bind_one(Statement& stmt, int index, bool value) { stmt.bind(index, value); }
inline void bind_one(Statement& stmt, int index, std::string_view value) { stmt.bind(index, value); }
inline void bind_one(Statement& stmt, int index, const std::string& value) { stmt.bind(index, value); }
inline void bind_one(Statement& stmt, int index, const char* value) { stmt.bind(index, value); }
inline void bind_one(Statement& stmt, int index, std::span<const std::uint8_t> value) { stmt.bind_blob(index, value); }
inline void bind_one(Statement& stmt, int index, std::nullopt_t) { stmt.bind_null(index); }
template <class T>
void bind_one(Statement& stmt, int index, const std::optional<T>& value) {
  if (value) bind_one(stmt, index, *value);
  else stmt.bind_null(index);
}

}  // namespace detail

// A statement with its values bound from ?1 on.
template <class... Values>
RelayResult<Statement> prepared(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(store::db(stmt.error()));
  int index = 0;
  (detail::bind_one(*stmt, ++index, values), ...);
  return std::move(*stmt);
}

// Runs a write; the number of rows it changed.
template <class... Values>
RelayResult<int> changed(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = prepared(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->run(); !ok) return std::unexpected(store::db(ok.error()));
  return conn.changes();
}

// The first column of the first row as an integer, or none without a row (or with null).
template <class... Values>
RelayResult<std::optional<std::int64_t>> first_int(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = prepared(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return stmt->column_optional_int(0);
}

// Whether the read gives a row.
template <class... Values>
RelayResult<bool> any_row(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = prepared(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  return *row;
}

// A count read, clamped at 0.
template <class... Values>
RelayResult<std::uint64_t> count(Connection& conn, std::string_view sql, const Values&... values) {
  auto n = first_int(conn, sql, values...);
  if (!n) return std::unexpected(n.error());
  return unsigned_of(n->value_or(0));
}

// The first column of every row as an id, in the order the read gives them.
template <class... Values>
RelayResult<std::vector<std::uint64_t>> ids_of(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = prepared(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::uint64_t> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return out;
    out.push_back(unsigned_of(stmt->column_int(0)));
  }
}

}  // namespace tovrel_relay::server::admin

namespace tovrel_relay::server::admin {

// Runs an insert or update; false when it broke a unique constraint (the caller words
// that refusal), the store's error for any other failure.
template <class... Values>
RelayResult<bool> unique_write(Connection& conn, std::string_view sql, const Values&... values) {
  auto stmt = prepared(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->run(); !ok) {
    if (ok.error().code == SQLITE_CONSTRAINT_UNIQUE) return false;
    return std::unexpected(store::db(ok.error()));
  }
  return true;
}

}  // namespace tovrel_relay::server::admin
