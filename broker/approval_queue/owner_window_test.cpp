/*
 * Moves an OwnerWindow through time by hand and checks when an earlier owner check may still be
 * reused. A healthy observer report and a seed open the window, ticket hands out a proof, and the
 * tests then shift the clock, change the policy, advance the generation or fail the probe and look
 * at that proof again. Reasons for a refusal are read from the captured trace. Clock, window and
 * capture are built anew for each test, so no grant carries over.
 */
#include "broker/approval_queue/owner_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/support/trace_capture.hpp"

namespace tovrel::broker::approvals::owner_window {
namespace {

using namespace std::chrono_literals;

// The fixture hands this clock to the window and keeps a pointer to it, so a test can move time
// under a live grant. It starts at 1000s, which leaves room to step back to 500s or 999s without a
// negative time.
class ManualClock : public WindowClock {
 public:
  Duration now() const override { return now_.load(); }
  std::string debug() const override { return "ManualClock"; }
  void set(Duration t) { now_ = t; }

 private:
  std::atomic<Duration> now_{1000s};
};

const Epoch kEpoch = [] {
  Epoch e{};
  e.fill(7);
  return e;
}();
const Epoch kOtherEpoch = [] {
  Epoch e{};
  e.fill(8);
  return e;
}();

class OwnerWindowTest : public ::testing::Test {
 protected:
  // Must stay above window: members are built in the order they are declared, and window is built
  // from this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  OwnerWindow window{clock};
  tovrel::testing::TraceCapture trace{"tovrel::broker::approvals::owner_window"};

  // A healthy observer and a passphrase check seeded at `at`.
  void open_at(Duration at, OwnerFrequency policy) {
    // The clock is set first so that heartbeat and grant both date from `at`. The snapshot
    // precedes the seed, which is refused while the observer is not healthy. The generation is
    // read after the snapshot, because a snapshot can advance it and a seed with an older number
    // is refused.
    window.configure(policy);
    clock->set(at);
    window.snapshot(1, 1, true);
    window.seed(kEpoch, 2, window.generation());
  }
  // Looks at the newest matching event only, so a test can ask after each step without clearing
  // the trace. An empty result means either no such event or one without a reason.
  std::string last_reason(std::string_view message) const {
    auto events = trace.with_message(message);
    return events.empty() ? "" : events.back().text("reason").value_or("");
  }
};

TEST(OwnerFrequencyTest, ParseIsExactAndLabelsMatchKeys) {
  struct Case {
    std::string_view text;
    std::optional<OwnerFrequency> want;
  };
  const Case cases[] = {
      {"every_time", OwnerFrequency::EveryTime}, {"1m", OwnerFrequency::OneMinute},
      {"5m", OwnerFrequency::FiveMinutes},       {"15m", OwnerFrequency::FifteenMinutes},
      {"1h", OwnerFrequency::OneHour},           {"until_lock", OwnerFrequency::UntilLock},
      {"15M", std::nullopt},                     {" 15m", std::nullopt},
      {"", std::nullopt},                        {"15m ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
  EXPECT_EQ(static_cast<int>(*parse("15m")), 3);
  EXPECT_EQ(label(OwnerFrequency::UntilLock), "Until the computer locks");
  EXPECT_EQ(label(OwnerFrequency::OneMinute), "1 minute");
  EXPECT_EQ(SleepInclusive().debug(), "SleepInclusive");
  EXPECT_GT(sleep_inclusive_now(), Duration::zero());
}

TEST_F(OwnerWindowTest, FreshWindowRefusesUntilObserverReportsHealthy) {
  window.configure(OwnerFrequency::OneHour);
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_EQ(last_reason("owner window reuse"), "no_verification");

  window.seed(kEpoch, 2, window.generation());
  EXPECT_EQ(last_reason("owner window seed"), "observer_unhealthy");
  EXPECT_FALSE(window.ticket(kEpoch));

  window.observe(true);
  window.seed(kEpoch, 0, window.generation());
  EXPECT_EQ(last_reason("owner window seed"), "seeded");
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->method, 0);
  EXPECT_TRUE(proof->valid());
  EXPECT_FALSE(window.ticket(kOtherEpoch));
  EXPECT_EQ(last_reason("owner window reuse"), "vault_epoch");
}

TEST_F(OwnerWindowTest, ExpiryIsInclusiveAndConfigureDropsOnlyUnderTheOldPolicy) {
  open_at(1000s, OwnerFrequency::FiveMinutes);
  // The grant dates from 1000s and lasts 300s. At 1299.9s it is 100ms short of the limit and
  // holds; at 1300s its age is exactly 5 minutes and it is already expired.
  clock->set(1000s + 299900ms);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->valid());

  clock->set(1300s);
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_EQ(last_reason("owner window reuse"), "expired");
  EXPECT_FALSE(proof->valid());

  // Expired under "5m", so the switch drops it and a longer policy cannot revive it.
  clock->set(1301s);
  window.configure(OwnerFrequency::OneHour);
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_EQ(last_reason("owner window reuse"), "no_verification");
}

TEST_F(OwnerWindowTest, PolicyChangesJudgeALiveGrantFromNowOn) {
  open_at(1000s, OwnerFrequency::OneMinute);
  // At 1030s the grant is 30s old, still alive under the 1 minute policy, so the switch keeps it.
  // With no time limit it then still serves 100 hours after the check.
  clock->set(1030s);
  window.configure(OwnerFrequency::UntilLock);
  clock->set(1000s + 100h);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->valid());

  window.configure(OwnerFrequency::EveryTime);
  EXPECT_FALSE(proof->valid());
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_EQ(last_reason("owner window reuse"), "every_time");

  // The grant was kept, so going back to "until_lock" serves it again.
  window.configure(OwnerFrequency::UntilLock);
  EXPECT_TRUE(proof->valid());
}

TEST_F(OwnerWindowTest, ClockBeforeGrantCountsAsNotExpired) {
  open_at(1000s, OwnerFrequency::OneMinute);
  // The grant now lies 500s in the future. An age below zero is taken as not expired, so the
  // policy change made at this point keeps the grant, and 30 minutes after 1000s it is well inside
  // the hour.
  clock->set(500s);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->valid());
  window.configure(OwnerFrequency::OneHour);  // not expired under "1m": kept
  clock->set(1000s + 30min);
  EXPECT_TRUE(window.ticket(kEpoch));
}

TEST_F(OwnerWindowTest, SeedOutcomes) {
  open_at(1000s, OwnerFrequency::OneHour);
  const auto first = window.ticket(kEpoch);
  ASSERT_TRUE(first);

  for (std::uint8_t method : {3, 4}) {
    window.seed(kOtherEpoch, method, window.generation());
    EXPECT_EQ(last_reason("owner window seed"), "nonlocal_check");
  }
  EXPECT_TRUE(first->valid()) << "a remote check leaves the earlier grant in place";

  // Read before the invalidation, as by an owner check that was under way when the window was
  // revoked. The invalidation advances the generation, so this older number is refused.
  const auto stale = window.generation();
  window.invalidate_for("explicit_invalidation");
  window.seed(kEpoch, 2, stale);
  EXPECT_EQ(last_reason("owner window seed"), "generation_changed");
  EXPECT_FALSE(first->valid());

  // Two seeds in a row: the older proof no longer matches the grant's time.
  window.seed(kEpoch, 2, window.generation());
  auto second = window.ticket(kEpoch);
  ASSERT_TRUE(second);
  clock->set(1001s);
  window.seed(kEpoch, 0, window.generation());
  EXPECT_FALSE(second->valid());
  auto third = window.ticket(kEpoch);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->method, 0);
}

TEST_F(OwnerWindowTest, BeginUnlockChecksExpectedGenerationAndAlwaysAdvances) {
  const auto g = window.generation();
  EXPECT_EQ(window.begin_unlock(g), g + 1);
  EXPECT_EQ(window.begin_unlock(std::nullopt), g + 2);
  // The value g is out of date by now, so the call returns nothing, yet it still advances the
  // generation from g + 2 to g + 3 and reports the change.
  EXPECT_EQ(window.begin_unlock(g), std::nullopt);
  EXPECT_EQ(window.generation(), g + 3);
  auto changed = trace.with_message("owner window generation changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed.back().number("generation"), g + 3);
}

TEST_F(OwnerWindowTest, InvalidateForReportsItsReasonAndDropsGrant) {
  open_at(1000s, OwnerFrequency::UntilLock);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  window.invalidate_for("screen_locked");
  auto revoked = trace.with_message("owner window revoked");
  ASSERT_FALSE(revoked.empty());
  EXPECT_EQ(revoked.back().text("event"), "screen_locked");
  EXPECT_FALSE(proof->valid());
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_TRUE(window.heartbeat_age_ms()) << "the heartbeat stays";
}

TEST_F(OwnerWindowTest, SnapshotChangesEndReuseOnlyWhenTheyDiffer) {
  open_at(1000s, OwnerFrequency::UntilLock);
  const auto g = window.generation();
  window.snapshot(1, 1, true);
  EXPECT_EQ(window.generation(), g);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);

  window.snapshot(2, 1, true);  // a restarted observer, same lock counter
  EXPECT_EQ(window.generation(), g + 1);
  EXPECT_FALSE(proof->valid());
  EXPECT_FALSE(window.ticket(kEpoch));
}

TEST_F(OwnerWindowTest, UnhealthyReportsRevokeOnceAndClearTheHeartbeat) {
  open_at(1000s, OwnerFrequency::UntilLock);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  const auto g = window.generation();

  window.observe(false);
  EXPECT_EQ(window.generation(), g + 1);
  EXPECT_EQ(window.heartbeat_age_ms(), std::nullopt);
  EXPECT_FALSE(proof->valid());
  auto revoked = trace.with_message("owner window revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].text("reason"), "session_inactive");

  window.observe(false);
  EXPECT_EQ(window.generation(), g + 1) << "no heartbeat held: nothing to revoke";

  // A heartbeat coming back does not bring the grant back.
  window.observe(true);
  EXPECT_FALSE(window.ticket(kEpoch));
}

TEST_F(OwnerWindowTest, FailingProbeRefusesSilentlyAndRevokes) {
  open_at(1000s, OwnerFrequency::UntilLock);
  auto proof = window.ticket(kEpoch);
  ASSERT_TRUE(proof);
  auto healthy = std::make_shared<std::atomic<bool>>(true);
  window.install_probe(std::make_shared<const std::function<bool()>>([healthy] { return healthy->load(); }));
  EXPECT_TRUE(proof->valid());

  healthy->store(false);
  // Drops what the setup left in the trace, so the checks below count only events of the refused
  // ticket.
  trace.clear();
  EXPECT_FALSE(window.ticket(kEpoch));
  EXPECT_TRUE(trace.with_message("owner window reuse").empty());
  auto revoked = trace.with_message("owner window revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].text("reason"), "session_inactive");

  // The flag is still false, so the probe has to go or the last ticket would be refused again. The
  // revoked grant does not come back either, hence the new seed.
  window.remove_probe();
  window.observe(true);
  window.seed(kEpoch, 2, window.generation());
  EXPECT_TRUE(window.ticket(kEpoch));
}

TEST_F(OwnerWindowTest, HeartbeatAgeInWholeMilliseconds) {
  EXPECT_EQ(window.heartbeat_age_ms(), std::nullopt);
  clock->set(1000s);
  window.observe(true);
  // 1999999us are 1999.999ms, cut down to 1999 and not rounded. With the clock at 999s, before the
  // heartbeat at 1000s, the age is 0 rather than a wrapped unsigned number.
  clock->set(1000s + 1999999us);
  EXPECT_EQ(window.heartbeat_age_ms(), 1999u);
  clock->set(999s);
  EXPECT_EQ(window.heartbeat_age_ms(), 0u);
}

}  // namespace
}  // namespace tovrel::broker::approvals::owner_window
