/*
 * Checks the run statistics end to end through the vault. Two of the tests insert decision rows
 * with the fixture's helper, ask for a window and compare totals, days, medians and agent order.
 * They pass a fixed offset function instead of using the machine's time zone, so the day
 * boundaries are the same wherever the tests run.
 */
#include "vault/learning_store/stats.hpp"

#include <gtest/gtest.h>

#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

class BouncerStatsTest : public testing::VaultTest {
 protected:
  void decision(std::int64_t at, std::int64_t agent, std::string name, bool asked, bool allowed, std::string by,
                std::optional<std::int64_t> wait, std::vector<std::string> labels = {}) {
    testing::DecisionRow d;
    d.at = at;
    d.agent_id = agent;
    d.agent_name = std::move(name);
    d.asked = asked;
    d.allowed = allowed;
    d.decided_by = std::move(by);
    d.wait_ms = wait;
    d.labels = std::move(labels);
    testing::add_decision(conn(), d);
  }
};

// A window with equal ends is answered without the vault, so 50 to 50 succeeds even after lock(),
// while 1 to 50 has to read rows and fails with Locked.
TEST_F(BouncerStatsTest, EmptyWindowNeedsNoVault) {
  ASSERT_TRUE(vault().lock());
  auto empty = vault().bouncer_stats(50, 50, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->runs, 0u);
  EXPECT_EQ(empty->days, (std::array<stats::DayCount, 7>{}));
  EXPECT_EQ(vault().bouncer_stats(1, 50, std::nullopt).error(), VaultErrorKind::Locked);
}

TEST_F(BouncerStatsTest, DaysFollowTheLocalOffsetAndMediansRound) {
  const std::int64_t day = 86'400;
  const std::int64_t to = 100 * day;  // the window's last second is 23:59:59 UTC of day 99
  const auto plus_two = [](std::int64_t) { return std::int64_t{7200}; };
  decision(to - 1, 1, "b", true, true, "owner", 1000, {"shop", "shop"});
  decision(to - 1 - 7 * day, 1, "b", true, true, "owner", 5000);  // seven local days earlier: no day
  decision(98 * day + 23 * 3600 + 1800, 2, "a", true, false, "owner", 2000);  // 01:30 local on day 99
  decision(to - 10, 3, "a", true, true, "rule", 9000);  // asked but decided by a rule: no wait
  auto s = vault().bouncer_stats_with_offset(0, to, std::nullopt, plus_two);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->runs, 4u);
  EXPECT_EQ(s->waits, 3u);
  // The owner's waits are 1000, 2000 and 5000, so the middle one is 2000. Counting the rule's 9000
  // as well would give 3500.
  EXPECT_EQ(s->median_wait_ms, 2000u);
  EXPECT_EQ(s->median_wait_secs, 2u);
  EXPECT_EQ(s->denied, 1u);
  // +2 h moves the last second into day 100 local; 23:30 UTC of day 98 is 01:30 of day 99.
  EXPECT_EQ(s->days[0].runs, 2u);
  EXPECT_EQ(s->days[1].runs, 1u);
  // Agents 2 and 3 share the name "a" and have one run each, so only the id orders them.
  ASSERT_EQ(s->agents.size(), 3u);
  EXPECT_EQ(s->agents[0].agent_id, 1u);  // most runs first
  EXPECT_EQ(s->agents[1].agent_id, 2u);  // then by name, then id
  EXPECT_EQ(s->agents[2].agent_id, 3u);

  auto shop = vault().bouncer_stats_with_offset(0, to, "shop", plus_two);
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->runs, 1u);
  auto runs = vault().window_runs(0, static_cast<std::uint64_t>(to));
  ASSERT_TRUE(runs);
  // The row carried the label twice, yet the run lists it once.
  EXPECT_EQ(runs->begin()->second.projects, std::vector<std::string>{"shop"});
}

// The mean of 1499 and 1500 is 1499.5, which is cut to 1499 ms and then to 1 s. Rounding up to
// 1500 ms and then to the nearest second would give 2.
TEST_F(BouncerStatsTest, EvenMediansRoundDownThenToSeconds) {
  decision(10, 1, "a", true, true, "owner", 1499);
  decision(11, 1, "a", true, true, "owner", 1500);
  auto s = vault().bouncer_stats_with_offset(0, 100, std::nullopt, [](std::int64_t) { return std::int64_t{0}; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->median_wait_ms, 1499u);
  EXPECT_EQ(s->median_wait_secs, 1u);
}

}  // namespace
}  // namespace tovrel::vault
