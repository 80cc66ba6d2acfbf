#include "relay/tunnel_broker/read_ahead.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel_relay::server::tunnel {
namespace {

using tovrel::SecretBytes;

constexpr std::uint64_t kWindow = 1'000;

SecretBytes message(std::size_t size, std::uint8_t fill = 'm') { return SecretBytes(std::vector<std::uint8_t>(size, fill)); }

bool push(ReadAhead& ahead, std::size_t size) {
  auto m = message(size);
  return ahead.push(m, kWindow);
}

TEST(TunnelReadAhead, AStreamReadsItsOwnWindowAlwaysAndBorrowsOnlyWhatPassesIt) {
  auto budget = std::make_shared<AheadBudget>(1'000'000);
  ReadAhead ahead(budget);
  ASSERT_TRUE(push(ahead, 600));
  ASSERT_TRUE(push(ahead, 400));
  EXPECT_EQ(budget->used(), 0u) << "within the own window";
  ASSERT_TRUE(push(ahead, 500));
  EXPECT_EQ(budget->used(), 500u);

  // Room is kept for messages while they leave; what is no longer past the window goes back.
  ahead.sent(200, kWindow);
  EXPECT_EQ(budget->used(), 500u) << "the front message has not left yet";
  ahead.sent(400, kWindow);
  EXPECT_EQ(ahead.bytes(), 900u);
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(ahead.take_front(kWindow).size(), 400u);
  EXPECT_EQ(ahead.rest().size(), 500u);
  EXPECT_TRUE(ahead.front_whole());
}

TEST(TunnelReadAhead, TheStreamsOfOneDeviceHoldAtMostTheBudgetAndNeverAnotherStreamsOwnWindow) {
  // Each stream may hold eight windows; the budget lends five windows' worth in all.
  auto budget = std::make_shared<AheadBudget>(5 * kWindow);
  ReadAhead hog(budget), other(budget);
  std::size_t held = 0;
  while (push(hog, 500)) held += 500;
  EXPECT_EQ(held, 6 * kWindow) << "its own window and all the budget lends";
  EXPECT_EQ(budget->used(), 5 * kWindow);

  // Another stream still reads its own window, and a message as large as it likes when
  // nothing of its own waits, but borrows nothing.
  EXPECT_TRUE(push(other, 1'000));
  EXPECT_FALSE(push(other, 1));
  other.clear();
  EXPECT_TRUE(push(other, 3'000));
  EXPECT_EQ(budget->used(), 5 * kWindow);

  // The hog's end gives everything back, and the other stream borrows at once.
  hog.clear();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(push(other, 500));
  EXPECT_EQ(budget->used(), 2'500u);
}

TEST(TunnelReadAhead, OneStreamStopsAtEightWindowsAndGivesBackWhatItBorrowedWhenDropped) {
  auto budget = std::make_shared<AheadBudget>(kAheadBudget);
  {
    ReadAhead ahead(budget);
    std::size_t held = 0;
    while (push(ahead, 700)) held += 700;
    EXPECT_LE(held, kAheadWindows * kWindow);
    EXPECT_GT(held + 700, kAheadWindows * kWindow);
    EXPECT_EQ(budget->used(), held - kWindow);
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST(TunnelReadAhead, AMessageThatDoesNotFitIsKeptForTheNextTry) {
  auto budget = std::make_shared<AheadBudget>(0);
  ReadAhead ahead(budget);
  ASSERT_TRUE(push(ahead, 900));
  auto m = message(200, 'k');
  EXPECT_FALSE(ahead.push(m, kWindow));
  ASSERT_EQ(m.size(), 200u);
  ahead.sent(900, kWindow);
  EXPECT_TRUE(ahead.push(m, kWindow));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(ahead.rest()[0], 'k');
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
