#include "relay/runs/long_polls.hpp"

#include <sys/socket.h>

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

TEST(LongPolls, ASeatWhoseClientLeftGoesToTheNextPollAndStaysWithIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  tovrel::io::Socket client(pair[0]);
  auto peer = std::make_shared<const plainhttp::PeerProbe>(std::make_shared<const plainhttp::Deadline>(
      plainhttp::SocketKind::unix_socket, tovrel::io::Socket(pair[1]), plainhttp::DeadlineTimes{}, std::nullopt, nullptr));
  LongPolls table(1);
  auto cut = table.enter(7, peer);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(table.enter(7));  // its client is still there
  client.shutdown_both();
  auto next = table.enter(7);
  ASSERT_TRUE(next);
  // The poll that lost its client ends later; the seat stays with the one that took it.
  cut.reset();
  EXPECT_EQ(table.waiting_keys(), 1u);
  EXPECT_FALSE(table.enter(7));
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
