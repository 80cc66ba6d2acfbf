// Small shared steps of the item, history and folder operations: the error shorthands,
// the item clock and free names; the statement helpers come from the store's.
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

}  // namespace tovrel::vault::detail
