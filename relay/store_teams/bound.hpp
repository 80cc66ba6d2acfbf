// One statement on a connection the caller holds, its values bound from ?1 on in order:
// prepared and bound, run for its effect, or read for one count. Store failures become the
// store's relay error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::store {

template <class... Values>
error::RelayResult<tovrel::sql::Statement> bound(tovrel::sql::Connection& conn, const char* sql,
                                                 const Values&... values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  int index = 0;
  (stmt->bind(++index, values), ...);
  return std::move(*stmt);
}

// The first column of the first row, a negative count read as 0.
template <class... Values>
error::RelayResult<std::uint64_t> count(tovrel::sql::Connection& conn, const char* sql, const Values&... values) {
  auto stmt = bound(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return unsigned_of(stmt->column_int(0));
}

// The first column of every row, as text.
template <class... Values>
error::RelayResult<std::vector<std::string>> texts(tovrel::sql::Connection& conn, const char* sql,
                                                   const Values&... values) {
  auto stmt = bound(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    out.push_back(stmt->column_text(0));
  }
}

template <class... Values>
error::RelayStatus run(tovrel::sql::Connection& conn, const char* sql, const Values&... values) {
  auto stmt = bound(conn, sql, values...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

}  // namespace tovrel_relay::server::store
