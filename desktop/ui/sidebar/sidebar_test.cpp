/*
 * Pins which texts parse_id accepts as an id and which it refuses, up to the edge of 64 bits.
 */
#include "desktop/ui/sidebar/sidebar.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui {
namespace {

TEST(SelectedId, IsADecimalNumberWithAnOptionalPlus) {
  EXPECT_EQ(sidebar::parse_id("+12"), 12u);
  EXPECT_EQ(sidebar::parse_id("12"), 12u);
  EXPECT_FALSE(sidebar::parse_id("12a"));
  EXPECT_FALSE(sidebar::parse_id("+"));
  EXPECT_FALSE(sidebar::parse_id("-"));
  EXPECT_FALSE(sidebar::parse_id("-3"));
  // This is 2^64, one past the largest id, and must be refused.
  EXPECT_FALSE(sidebar::parse_id("18446744073709551616"));
  EXPECT_EQ(sidebar::parse_id("18446744073709551615"), 18446744073709551615u);
}

}  // namespace
}  // namespace tovrel::desktop::ui
