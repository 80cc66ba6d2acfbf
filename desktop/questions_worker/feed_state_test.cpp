/*
 * Checks the feed state functions on plain values, with no relay, vault or running clock. Each
 * instant is an offset from t0, so pauses and spacings are compared exactly, down to the moment
 * they run out. The longer tests carry one FeedState through a series of calls, so their steps
 * depend on order: a later expectation rests on what an earlier call recorded.
 */
#include "desktop/questions_worker/feed_state.hpp"

#include <gtest/gtest.h>

namespace tovrel::questions::feed {
namespace {

using namespace std::chrono_literals;
using vault::trusted_device::TrustedDeviceKind;

constexpr std::string_view kTeam = "team-a";
constexpr std::string_view kOwn = "00000000-0000-4000-8000-000000000001";

// In order: pause, spacing, refresh. The instants in the publishing test are chosen around these
// three.
const PublisherSettings kSettings{250ms, 10s, 900s};
const Instant t0 = Instant{} + 10000s;

BuiltMark mark(std::uint64_t changes, std::uint8_t epoch = 1) {
  std::array<std::uint8_t, 32> e{};
  e.fill(epoch);
  return {changes, e};
}

// The last two cases guard the upper end: the result stays at 2^53 - 1, and a wrapped UINT64_MAX
// would show up as 5, the clock's value.
TEST(FeedState, SequenceNumbersClimbPastTheClockAndStayExact) {
  struct Case {
    std::optional<std::uint64_t> landed;
    std::uint64_t now;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 1700000000, 1700000000},  // a relay that lost the feed: the Unix time
      {1700000000, 1700000000, 1700000001},    // two within one second
      {1700003600, 1700000000, 1700003601},    // clock set back by an hour
      {std::nullopt, 0, 1},                    // clock before 1970
      {(std::uint64_t{1} << 53) - 1, 5, (std::uint64_t{1} << 53) - 1},
      {UINT64_MAX, 5, (std::uint64_t{1} << 53) - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(next_feed_seq(c.landed, c.now), c.want) << c.now;
}

TEST(FeedState, OnlyAnotherMacOrAnIphoneOfTheTeamReadsTheFeed) {
  auto dev = [](std::string_view uuid, TrustedDeviceKind kind, std::optional<std::string> team) {
    vault::TrustedDevice d;
    d.uuid = std::string(uuid);
    d.kind = kind;
    // Only the presence of the team's key counts for has_audience, not the number stored under it.
    if (team) d.relay_devices[*team] = 4;
    return d;
  };
  struct Case {
    const char* name;
    vault::TrustedDevice device;
    bool reads;
  };
  const Case cases[] = {
      {"this computer", dev(kOwn, TrustedDeviceKind::Mac, "team-a"), false},
      {"another computer of the team", dev("m2", TrustedDeviceKind::Mac, "team-a"), true},
      {"another computer of another team", dev("m3", TrustedDeviceKind::Mac, "team-b"), false},
      {"an iPhone of the team", dev("p1", TrustedDeviceKind::Iphone, "team-a"), true},
      {"an iPhone of no team", dev("p2", TrustedDeviceKind::Iphone, std::nullopt), true},
      {"an iPhone of another team", dev("p3", TrustedDeviceKind::Iphone, "team-b"), false},
      {"a watch", dev("w1", TrustedDeviceKind::Watch, "team-a"), false},
  };
  for (const auto& c : cases) {
    // Each device is passed alone, so no other device can supply the audience.
    EXPECT_EQ(has_audience(std::span(&c.device, 1), kTeam, kOwn), c.reads) << c.name;
  }
}

TEST(FeedState, PublishesAChangeAtMostOncePerSpacingAndRefreshesAnUnchangedFeed) {
  FeedState s;
  ASSERT_TRUE(std::holds_alternative<PublishNow>(decide(s, mark(1), kSettings, t0)));
  record_landed(s, 7, Digest{}, t0);

  EXPECT_TRUE(std::holds_alternative<PauseFor>(decide(s, mark(1), kSettings, t0 + 1s))) << "nothing changed";
  // 9.9 s after the landing, 100 ms of the 10 s spacing are left, less than the 250 ms pause.
  const auto early = decide(s, mark(2), kSettings, t0 + 9900ms);
  ASSERT_TRUE(std::holds_alternative<PauseFor>(early));
  EXPECT_EQ(std::get<PauseFor>(early).wait, 100ms) << "the rest of the spacing when shorter than the pause";
  EXPECT_TRUE(s.dirty);
  // The mark equals the one recorded in the early pass, so only dirty can cause this publication.
  const auto due = decide(s, mark(2), kSettings, t0 + 10s);
  ASSERT_TRUE(std::holds_alternative<PublishNow>(due)) << "the change waited, not lost";
  EXPECT_FALSE(std::get<PublishNow>(due).force);
  EXPECT_FALSE(s.dirty);

  // No landing was recorded for the previous step, so the age still counts from t0 and reaches
  // exactly 900 s.
  const auto refresh = decide(s, mark(2), kSettings, t0 + 900s);
  ASSERT_TRUE(std::holds_alternative<PublishNow>(refresh));
  EXPECT_TRUE(std::get<PublishNow>(refresh).force);

  // The mark is new and the feed is stale at 1000 s, yet the retry time outranks both.
  s.retry_at = t0 + 2000s;
  EXPECT_TRUE(std::holds_alternative<PauseFor>(decide(s, mark(3, 2), kSettings, t0 + 1000s)));
}

TEST(FeedState, ANewBindingStartsAgainButKeepsTheSizeLimit) {
  FeedState s;
  EXPECT_TRUE(bind_state(s, kTeam, t0));
  s.small_limit = true;
  s.landed_seq = 9;
  s.landed = true;
  s.unsupported_until = t0 + 300s;
  EXPECT_FALSE(bind_state(s, kTeam, t0 + 1s)) << "the relay said it has no feeds";
  // The pause is over at the very instant it names, not only after it.
  EXPECT_TRUE(bind_state(s, kTeam, t0 + 300s));
  // This instant lies within the first team's pause, which must not hold up another team.
  EXPECT_TRUE(bind_state(s, "team-b", t0 + 1s));
  EXPECT_TRUE(s.small_limit);
  EXPECT_FALSE(s.landed_seq);
  EXPECT_FALSE(s.landed);
  EXPECT_EQ(s.binding_key, "team-b");
}

TEST(FeedState, TurningTheFeedOffWithdrawsItAndBackOffClimbs) {
  FeedState s;
  record_landed(s, 5, Digest{}, t0);
  record_switch(s, false, true);
  EXPECT_TRUE(s.withdraw);
  EXPECT_FALSE(s.published_at);
  // The deletion still has to be done, so landed outlives the switch while published_at does not.
  EXPECT_TRUE(s.landed) << "it is on the relay until deleted";
  record_deleted(s);
  EXPECT_FALSE(s.landed);
  EXPECT_FALSE(s.withdraw);
  record_switch(s, true, true);
  EXPECT_FALSE(s.withdraw);

  // The switch above left failures at 0, so the climb starts from the shortest pause; from the
  // fifth failure on it stays at 30 s.
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 6; ++i) {
    back_off(s, t0);
    waits.push_back(*s.retry_at - t0);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
}

}  // namespace
}  // namespace tovrel::questions::feed
