/*
 * Checks nocase_compare against SQLite itself by running every ordered pair of sample texts, each
 * text with itself included, through both.
 */
#include "vault/storage/record_sql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::vault {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// The catalogue sorts titles in memory the way the engine's NOCASE collation would.
TEST(NocaseCompare, OrdersEveryPairAsTheEngineDoes) {
  using namespace std::string_literals;
  // Covers punctuation between 'Z' and 'a', embedded NUL bytes, and non-ASCII letters, which
  // NOCASE does not fold.
  const std::vector<std::string> texts = {"",       "a",      "A",        "b",   "B",      "ab",   "aB",
                                          "Ab",     "a\0"s,   "a\0b"s,    "a\0c"s, "a\0B"s, "A\x01", "_",
                                          "[",      "`",      "{",        "Z",   "z0",     "\x7f", "\xc3\xa9",
                                          "\xc3\x89", "\xff", "\xc3\xa9x"};
  auto conn = sql::Connection::open_memory();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT (?1 COLLATE NOCASE) < ?2, (?1 COLLATE NOCASE) = ?2");
  ASSERT_TRUE(stmt);
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ASSERT_TRUE(stmt->reset());
      stmt->bind(1, a).bind(2, b);
      auto row = stmt->step();
      ASSERT_TRUE(row && *row);
      // Equality is read first; a pair neither equal nor less counts as greater.
      const int engine = stmt->column_int(1) == 1 ? 0 : (stmt->column_int(0) == 1 ? -1 : 1);
      EXPECT_EQ(sign(records::nocase_compare(a, b)), engine) << ::testing::PrintToString(a) << " vs "
                                                            << ::testing::PrintToString(b);
    }
  }
}

}  // namespace
}  // namespace tovrel::vault
