#include "relay/runs/long_polls.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::approvals {
namespace {

TEST(LongPolls, SeatsAKeyUpToItsLimitAndForgetsItWhenAllLeave) {
  LongPolls table(4);
  std::vector<PollSeat> seats;
  for (int i = 0; i < 4; ++i) {
    auto seat = table.enter(7);
    ASSERT_TRUE(seat);
    seats.push_back(std::move(*seat));
  }
  EXPECT_FALSE(table.enter(7));
  EXPECT_TRUE(table.enter(8));  // another key has its own seats
  seats.pop_back();
  EXPECT_TRUE(table.enter(7));
  seats.clear();
  EXPECT_EQ(table.waiting_keys(), 0u);
}

TEST(LongPolls, AFullTableKeepsNoEntryForARefusedKey) {
  LongPolls none(0);
  EXPECT_FALSE(none.enter(1));
  EXPECT_EQ(none.waiting_keys(), 0u);
}

TEST(PollBudget, TakesUnitsBelowTheCapOnly) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    auto first = BudgetUnit::take(counter, 2);
    auto second = BudgetUnit::take(counter, 2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(BudgetUnit::take(counter, 2));
  }
  EXPECT_EQ(counter->load(), 0u);
}

}  // namespace
}  // namespace tovrel_relay::server::approvals
