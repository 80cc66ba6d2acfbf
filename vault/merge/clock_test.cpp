#include "vault/merge/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::vault::merge {
namespace {

TEST(ClockText, ParsingDropsMalformedPiecesAndWritingGivesTheNormalForm) {
  struct Case {
    std::string text;
    std::string normal;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {";;;", ""},
      {"a=1;;b=2", "a=1;b=2"},
      {"a=1;a=5", "a=5"},
      {"a=5;a=x", "a=5"},
      {"b=1;a=2", "a=2;b=1"},
      {"=3;b=;c=+;d=++1", ""},
      {"a=-1;b=1x;c= 1", ""},
      {"a=18446744073709551616", ""},
      {"a=18446744073709551615", "a=18446744073709551615"},
      {"a=+7;b=007", "a=7;b=7"},
      {"a=1=2", ""},
      {"nocount;a=1", "a=1"},
      {" a=1", " a=1"},  // ids are taken as they are
      {"z=1;\xc3\xa9=1", "z=1;\xc3\xa9=1"},  // byte order, not signed char order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_text(parse_clock(c.text)), c.normal) << c.text;
  }
}

TEST(ClockText, AZeroCountIsReadButNeverWritten) {
  const Clock clock = parse_clock("a=0;b=3");
  EXPECT_EQ(clock, (Clock{{"a", 0}, {"b", 3}}));
  EXPECT_EQ(clock_text(clock), "b=3");
  EXPECT_EQ(clock_text(Clock{{"a", 0}}), "");
}

}  // namespace
}  // namespace tovrel::vault::merge
