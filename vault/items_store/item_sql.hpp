// Small shared steps of the item, history and folder operations: the error shorthands,
// the item clock and free names; the statement helpers come from the store's.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::detail {

using vault::storage;

// The error of a failed result, passed on unchanged.
template <class T>
std::unexpected<VaultError> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

// The statement helpers of the store, by their short names.
using records::bound;
using records::each_row;
using records::first_row;
using records::prepare;
using records::run;
using records::stored;

// Whole seconds since 1970: 0 before 1970, held at the largest signed value beyond it.
std::int64_t now_seconds();
// Milliseconds since 1970 with the same bounds.
std::int64_t now_millis();

// The first of `name`, "name 2", "name 3", ... whose lower-cased form is not in
// `taken_lower`; the base is cut to fit `max_bytes` with its suffix (at a character
// boundary, trailing white space trimmed).
std::string free_name(std::string_view name, std::size_t max_bytes, const std::set<std::string>& taken_lower);

using records::begin;
using records::commit;

// The rows of one item in stored order: by position, then rowid. `unordered` selects
// position and rowid first, then the columns `read` takes (from column 2); `ordered` is
// the same query ending in ORDER BY position, rowid. The engine is asked to sort only when
// a stored position is not an integer (a hand-edited file), since its order of mixed types
// is its own: any sort, even of no rows, costs it a sorter that it allocates and wipes per
// statement, more than the small query itself.
template <class Read, class... Args>
auto rows_in_stored_order(sql::Connection& conn, std::string_view unordered, std::string_view ordered, Read read,
                          const Args&... args) -> Result<std::vector<std::invoke_result_t<Read, sql::Statement&>>> {
  using Row = std::invoke_result_t<Read, sql::Statement&>;
  auto st = bound(conn, unordered, args...);
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Row>> keyed;
  bool integers = true;
  while (integers) {
    auto more = records::step(*st);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    integers = st->column_type(0) == SQLITE_INTEGER;
    if (integers) keyed.emplace_back(std::pair{st->column_int(0), st->column_int(1)}, read(*st));
  }
  std::vector<Row> out;
  if (!integers) {
    keyed.clear();
    auto sorted = bound(conn, ordered, args...);
    if (!sorted) return std::unexpected(sorted.error());
    auto read_sorted = each_row(*sorted, [&](sql::Statement& row) -> Result<void> {
      out.push_back(read(row));
      return {};
    });
    if (!read_sorted) return std::unexpected(read_sorted.error());
    return out;
  }
  // (position, rowid) is unique, so any sort gives the one order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(keyed.size());
  for (auto& [key, row] : keyed) out.push_back(std::move(row));
  return out;
}

}  // namespace tovrel::vault::detail
