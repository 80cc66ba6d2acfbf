/*
 * Feeds short texts to the CSV reader and compares the rows, their starting lines and the error
 * messages. `read` serves texts that must parse, `error_of` those that must fail, and the limits
 * are tried at the last accepted size and one past it.
 */
#include "vault/importers/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::csv {
namespace {

using Cells = std::vector<std::string>;
struct Lines {
  std::size_t line;
  Cells cells;
  friend bool operator==(const Lines&, const Lines&) = default;
};

std::vector<Lines> read(std::string_view text) {
  // A failed EXPECT doesn't leave the function, so the check below returns before the missing rows
  // are used.
  auto rows = parse_with_lines(text);
  EXPECT_TRUE(rows.has_value()) << text;
  std::vector<Lines> out;
  if (!rows) return out;
  for (const LineRow& r : *rows) {
    Cells cells;
    for (const SecretText& c : r.cells) cells.emplace_back(c.view());
    out.push_back({r.line, cells});
  }
  return out;
}

std::string error_of(std::string_view text) {
  auto rows = parse_with_lines(text);
  // The fixed text makes a wrongly accepted input show up as a readable mismatch.
  return rows ? "no error" : rows.error().message();
}

TEST(CsvReader, ReadsRowsCellsAndTheLinesTheyBeginOn) {
  struct Case {
    std::string text;
    std::vector<Lines> rows;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {}},
      {"\r\n", {}},
      {"\n\n\n", {}},
      {"a", {{1, {"a"}}}},
      {"a,b\nc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"a,b\rc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
      {"a,b\n\nc", {{1, {"a", "b"}}, {3, {"c"}}}},
      {",\n", {{1, {"", ""}}}},
      {"\"x\"\"y\",z", {{1, {"x\"y", "z"}}}},
      {"\"a\nb\",c\nd", {{1, {"a\nb", "c"}}, {3, {"d"}}}},
      {"\"a\r\nb\r\",c\rd", {{1, {"a\r\nb\r", "c"}}, {4, {"d"}}}},
      {" \"a\" ", {{1, {" \"a\" "}}}},
      {"\"\"\nx", {{2, {"x"}}}},
      {"\xEF\xBB\xBF" "a,b", {{1, {"a", "b"}}}},
      {"\xEF\xBB\xBF", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.rows) << c.text;
}

TEST(CsvReader, NamesTheKeptRowOfEachFault) {
  EXPECT_EQ(error_of("\"a\" ,b"), "Row 1 of the CSV file has text after a closing quote.");
  EXPECT_EQ(error_of("x\n\"abc"), "Row 2 of the CSV file has a quoted field without a closing quote.");
  EXPECT_EQ(error_of("x\n\""), "Row 2 of the CSV file has a quoted field without a closing quote.");
  // Dropped empty rows do not count towards the row number.
  EXPECT_EQ(error_of("x\n\n\n\"a\"b"), "Row 2 of the CSV file has text after a closing quote.");
}

TEST(CsvReader, KeepsSixtyFourColumnsAndFiftyThousandRows) {
  // 63 commas separate 64 empty cells, the most a row may have; one more comma makes the 65th.
  std::string row64(63, ',');
  EXPECT_EQ(read(row64).at(0).cells.size(), 64u);
  EXPECT_EQ(error_of("h\n" + row64 + ","), "Row 2 of the CSV file has more than 64 columns.");

  std::string rows;
  for (int i = 0; i < 50'000; ++i) rows += "r\n";
  // The trailing blank lines are dropped before the limit is tested, while one further row with
  // text exceeds it.
  auto kept = parse(rows + "\n\n\n");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 50'000u);
  EXPECT_EQ(error_of(rows + "one more"), "The CSV file has more than 49999 rows.");
}

}  // namespace
}  // namespace tovrel::csv
