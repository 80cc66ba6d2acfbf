// Small helpers shared by the record modules of the vault: mapping engine failures to
// Storage, reading checked integers, and the clock that stamps stored times.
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

// Wall-clock seconds as a signed column value; Storage when it does not fit.
Result<std::int64_t> now_i64();

}  // namespace tovrel::vault::records
