#include "relay/rates/request_rate.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovrel_relay::connect {
namespace {

TEST(RequestRate, CountsTheCalendarMinute) {
  RequestRate rate;
  const std::uint64_t minute = 60 * 1000;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rate.take(3, minute + 10).refused);
  const auto refused = rate.take(3, minute + 59);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.retry_after, 1u);
  EXPECT_EQ(rate.take(3, minute + 10).retry_after, 50u);
  // The next minute starts again, however late in the last one the requests came.
  EXPECT_FALSE(rate.take(3, minute + 60).refused);
  EXPECT_TRUE(rate.take(0, minute + 61).refused);
}

TEST(PrefixLimiter, GivesBackTheSlotOfAFailedCreation) {
  PrefixLimiter limiter;
  const std::uint64_t day = 86400 * 20000;
  {
    auto first = limiter.reserve("203.0.113.0/24", 9, day);  // a cap below 10 allows one a day
    ASSERT_TRUE(first);
    EXPECT_EQ(limiter.reserve(" 203.0.113.0/24 ", 9, day + 1).error().code, "rate_limited");
  }  // dropped uncommitted
  auto again = limiter.reserve("203.0.113.0/24", 9, day + 2);
  ASSERT_TRUE(again);
  again->commit();
  EXPECT_EQ(limiter.reserve("203.0.113.0/24", 9, day + 3).error().code, "rate_limited");
  // Other networks, and prefixes that read as nothing, have allowances of their own.
  EXPECT_TRUE(limiter.reserve("198.51.100.0/24", 9, day + 3));
  auto blank = limiter.reserve("   ", 100, day + 3);
  ASSERT_TRUE(blank);
  blank->commit();
  // A new day starts every count again.
  EXPECT_TRUE(limiter.reserve("203.0.113.0/24", 9, day + 86400));
}

TEST(PrefixLimiter, AllowsATenthOfTheCapFromOneToFive) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 1}, {19, 1}, {20, 2}, {49, 4}, {50, 5}, {1000, 5}};
  for (const auto& [cap, allowed] : cases) {
    PrefixLimiter limiter;
    int made = 0;
    for (int i = 0; i < 10; ++i) {
      auto ticket = limiter.reserve("10.0.0.0/8", cap, 86400);
      if (!ticket) break;
      ticket->commit();
      ++made;
    }
    EXPECT_EQ(made, allowed) << cap;
  }
}

}  // namespace
}  // namespace tovrel_relay::connect
