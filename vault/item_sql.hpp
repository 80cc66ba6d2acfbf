// Small shared steps of the item, history and folder operations: mapping engine
// failures to Storage, the write clock, and ROLLBACK-on-failure transactions.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::detail {

inline std::unexpected<VaultError> storage() { return fail(VaultErrorKind::Storage); }

// Any engine failure inside the item operations is Storage.
template <class T>
Result<T> db(sql::DbResult<T> r) {
  if (!r) return storage();
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

inline Result<sql::Statement> prepare(sql::Connection& conn, std::string_view text) {
  return db(conn.prepare(text));
}

// Whole seconds since 1970: 0 before 1970, held at the largest signed value beyond it.
std::int64_t now_seconds();
// Milliseconds since 1970 with the same bounds.
std::int64_t now_millis();

// The first of `name`, "name 2", "name 3", ... whose lower-cased form is not in
// `taken_lower`; the base is cut to fit `max_bytes` with its suffix (at a character
// boundary, trailing white space trimmed).
std::string free_name(std::string_view name, std::size_t max_bytes, const std::set<std::string>& taken_lower);

// NotFound when no item row has the id.
Result<void> require_item(sql::Connection& conn, std::int64_t item_id);

// BEGIN IMMEDIATE; a failed begin is Storage. The engine's transaction rolls back unless
// committed, and a failed commit is Storage.
inline Result<sql::Transaction> begin(sql::Connection& conn) { return db(sql::Transaction::begin(conn)); }
inline Result<void> commit(sql::Transaction& tx) { return db(tx.commit()); }

}  // namespace tovrel::vault::detail
