#include "vault/importers/json_cursor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrel::import {
namespace {

std::optional<std::string> string_of(const std::string& json) {
  JsonCursor cursor(json);
  SecretText out;
  if (!cursor.read_string(out)) return std::nullopt;
  return std::string(out.view());
}

// Strings are scanned eight bytes at a time until one may end the plain run: every
// special byte must be seen whichever position of a word it falls on.
TEST(ImportJsonCursor, EveryStringByteIsSeenAtEveryPositionOfAWord) {
  struct Case {
    std::string raw;                      // as written inside the quotes
    std::optional<std::string> decoded;  // none: the string is refused
  };
  const Case cases[] = {
      {"\\n", "\n"},           {"\\\"", "\""},          {"\\u00e9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\n", std::nullopt},    {"\x1f", std::nullopt},  {"\xff", std::nullopt},  {"\xc3", std::nullopt},
      {"\x7f", "\x7f"},        {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a');
      const std::string tail(19 - before, 'b');
      SCOPED_TRACE(::testing::PrintToString(c.raw) + " after " + std::to_string(before));
      const auto got = string_of("\"" + head + c.raw + tail + "\"");
      if (c.decoded) {
        EXPECT_EQ(got, head + *c.decoded + tail);
      } else {
        EXPECT_EQ(got, std::nullopt);
      }
    }
  }
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string body(length, 'x');
    EXPECT_EQ(string_of("\"" + body + "\""), body);
    EXPECT_EQ(string_of("\"" + body), std::nullopt);  // never closed
  }
}

}  // namespace
}  // namespace tovrel::import
