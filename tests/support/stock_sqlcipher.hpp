// A database file read as stock SQLCipher 4 reads it with nothing but its key: the default
// cipher settings of that major version and none of the tree's own, as an operator who
// restores a backup with the `sqlcipher` shell would open it. The tree's amalgamation is
// that engine, so the tests need no shell of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace tovrel::testing {

// The first column of every row of `sql`, joined by ","; "no file", "no key" or "not
// readable" when the file, the key or the query fails.
inline std::string stock_query(const std::filesystem::path& path, std::string_view key, const std::string& sql) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
  if (!conn) return "no file";
  std::string quoted;
  for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string pragma = "PRAGMA key = '" + quoted + "'";
  if (!conn->exec(pragma.c_str())) return "no key";
  auto stmt = conn->prepare(sql);
  if (!stmt) return "not readable";
  std::string out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) return "not readable";
    if (!*row) return out;
    if (!first) out += ",";
    out += stmt->column_is_null(0) ? std::string("NULL") : stmt->column_text(0);
  }
}

}  // namespace tovrel::testing
