/*
 * Pins down the clock text format and the ordering rules with tables of cases. The ordering tests
 * build their clocks with parse_clock, so they depend on the parser that the first tests cover.
 */
#include "vault/merge/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::vault::merge {
namespace {

// Each case goes through parsing and writing, so the expected text shows both what was dropped and
// how the rest is normalised. The pair ending in 616 and 615 sits on either side of the largest
// 64-bit count.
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

// The parsed map keeps the zero entry, so map equality is stricter than compare, which treats
// "a=0" and an empty clock as Equal.
TEST(ClockText, AZeroCountIsReadButNeverWritten) {
  const Clock clock = parse_clock("a=0;b=3");
  EXPECT_EQ(clock, (Clock{{"a", 0}, {"b", 3}}));
  EXPECT_EQ(clock_text(clock), "b=3");
  EXPECT_EQ(clock_text(Clock{{"a", 0}}), "");
}

}  // namespace
}  // namespace tovrel::vault::merge

namespace tovrel::vault::merge {
namespace {

TEST(ClockOrderTest, ComparesEveryDeviceOfEitherClock) {
  struct Case {
    std::string a, b;
    ClockOrder order;
  };
  // In "c=1" against "a=1" each side lacks the other's id, which counts as 0, so both are ahead.
  // The largest count against 1 would come out wrong if the order were taken from a signed
  // difference.
  const std::vector<Case> cases = {
      {"", "", ClockOrder::Equal},
      {"a=0", "", ClockOrder::Equal},
      {"a=2;b=1", "a=2;b=1", ClockOrder::Equal},
      {"a=2;b=1", "a=1;b=2", ClockOrder::Concurrent},
      {"a=2;b=1", "a=1;b=1", ClockOrder::After},
      {"a=1", "a=1;b=1", ClockOrder::Before},
      {"c=1", "a=1", ClockOrder::Concurrent},
      {"a=18446744073709551615", "a=1", ClockOrder::After},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(parse_clock(c.a), parse_clock(c.b)), c.order) << c.a << " / " << c.b;
  }
}

TEST(ClockOrderTest, TheJoinIsAheadOfBothInEitherOrder) {
  const Clock a = parse_clock("a=2;b=1;c=4");
  const Clock b = parse_clock("a=1;b=3;d=1");
  const Clock j = joined(a, b);
  EXPECT_EQ(clock_text(j), "a=2;b=3;c=4;d=1");
  EXPECT_EQ(joined(b, a), j);
  EXPECT_EQ(compare(j, a), ClockOrder::After);
  EXPECT_EQ(compare(j, b), ClockOrder::After);
  // Joining a clock with itself must add nothing, or repeated merges would keep moving clocks
  // forward.
  EXPECT_EQ(compare(joined(a, a), a), ClockOrder::Equal);
  Clock stepped = a;
  stepped["b"] += 1;
  EXPECT_EQ(compare(stepped, a), ClockOrder::After);
}

}  // namespace
}  // namespace tovrel::vault::merge
