/*
 * Checks when the desktop app must lock its vault by itself, from the policy's text form up to the
 * check that other threads call. IdleSource collects idle readings and session events through
 * record and hands out one sample through take. Timer decides from values passed to it on each
 * call and remembers only its own countdown. make_lock_check joins a start time, an IdleSource and
 * a policy into one callable. Time comes from ManualClocks, so the tests move it by hand.
 */
#include "app/desktop_app/auto_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/desktop_harness.hpp"

namespace tovrel::desktop::auto_lock {
namespace {

using namespace std::chrono_literals;
using testing::ManualClocks;

TEST(LockPolicy, ParsesExactlyTheFiveTextForms) {
  // Each policy in the table must survive the trip to text and back. The rejected forms below
  // cover wrong case, stray spaces on either side, an unlisted duration and empty text.
  for (LockPolicy p : kPolicies) EXPECT_EQ(parse(text(p)), p);
  for (std::string_view bad : {"15M", " 15m", "2h", "", "Never", "session "}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(label(LockPolicy::Session), "When the computer locks or sleeps");
  EXPECT_EQ(limit(LockPolicy::FourHours), 14400s);
  // Session has no time limit, because it acts on events and not on elapsed time.
  EXPECT_FALSE(limit(LockPolicy::Session));
}

// The arguments of due are the policy, the current boot time, the idle reading, whether the owner
// gave input, whether the vault is unlocked, and whether a session event came.
TEST(Timer, TimedPolicyNeedsBothTheCountdownAndTheIdleReading) {
  ManualClocks clocks;
  auto now = [&] { return clocks.clocks()->boot(); };
  Timer timer;
  ASSERT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 0s, false, true, false));  // arms
  // Twenty minutes exceed the 15-minute limit, so from here only the idle reading can hold the
  // lock back.
  clocks.advance(20min);
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 899s, false, true, false));
  // An absent reading is not taken as idle: without one a timed policy does not lock.
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), std::nullopt, false, true, false));
  // Whole seconds count: 899.9 s has not reached 900.
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 899s + 900ms, false, true, false));
  EXPECT_TRUE(timer.due(LockPolicy::FifteenMinutes, now(), 900s, false, true, false));
}

TEST(Timer, OwnerInputRestartsTheCountdownAndALockedVaultDisarms) {
  ManualClocks clocks;
  auto now = [&] { return clocks.clocks()->boot(); };
  Timer timer;
  (void)timer.due(LockPolicy::FifteenMinutes, now(), 0s, false, true, false);
  clocks.advance(14min);
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 0s, true, true, false));  // a key press
  clocks.advance(14min);
  // 28 minutes have passed since arming but only 14 since the key press. The idle reading of one
  // hour is far over the limit, so the restarted countdown alone gives this answer.
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 1h, false, true, false));

  // While locked, input moves the mark, and counting starts afresh at unlock.
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 1h, true, false, false));
  EXPECT_FALSE(timer.armed);
  clocks.advance(1h);
  // The hour spent locked does not count. This first unlocked call only arms the timer again.
  EXPECT_FALSE(timer.due(LockPolicy::FifteenMinutes, now(), 2h, false, true, false));
  EXPECT_TRUE(timer.armed);
}

TEST(Timer, SessionPolicyLocksOnAnEventEvenInTheFirstUnlockedFrame) {
  Timer timer;
  // A timed policy would only arm on a first call, but Session locks on the event even with no
  // idle reading.
  EXPECT_TRUE(timer.due(LockPolicy::Session, BootTime(1h), std::nullopt, false, true, true));
  Timer never;
  EXPECT_FALSE(never.due(LockPolicy::Never, BootTime(1h), 100h, false, true, true));
}

TEST(IdleSource, ASleepBetweenReadingsCountsAsIdleAndAsAnEvent) {
  ManualClocks clocks;
  IdleSource idle(clocks.clocks());
  EXPECT_FALSE(idle.record(true, 600, false));
  clocks.sleep(10min);
  // On wake, before the next reading, the sample stands for reading plus sleep.
  auto taken = idle.take();
  ASSERT_TRUE(taken.idle);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*taken.idle), 1200s);
  // The third argument reports no event, yet record returns true because it finds the sleep
  // itself.
  EXPECT_TRUE(idle.record(true, 0, false));  // the reader notices the sleep
  taken = idle.take();
  EXPECT_TRUE(taken.event);
  EXPECT_EQ(taken.events, 1u);
  // The new reading of 0 seconds does not wipe out the 600 read before plus the 600 slept.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*taken.idle), 1200s);  // pending keeps the largest
  EXPECT_FALSE(idle.take().event);  // taken once
}

TEST(IdleSource, StaleAndInvalidReadingsGiveNoIdleTime) {
  ManualClocks clocks;
  IdleSource idle(clocks.clocks());
  (void)idle.record(true, 50, false);
  (void)idle.take();  // empties pending
  clocks.advance(33s);
  // With pending emptied, the last reading is all that is left, and at 33 seconds it is too old to
  // use.
  EXPECT_FALSE(idle.take().idle);
  for (double bad : {-1.0, std::nan(""), 1e300}) {
    (void)idle.record(true, bad, false);
    EXPECT_FALSE(idle.take().idle) << bad;
  }
  (void)idle.record(false, 500, false);
  EXPECT_FALSE(idle.take().idle);
  EXPECT_TRUE(idle.record(false, 0, true));  // "revoke" is an event without a reading
  EXPECT_TRUE(idle.take().event);
}

TEST(LockCheck, OtherThreadsSeeTheDeadlineAtOnceAndItStaysLatched) {
  ManualClocks clocks;
  IdleSource idle(clocks.clocks());
  (void)idle.record(true, 0, false);
  const auto start = clocks.clocks()->boot();
  auto check = make_lock_check(start, idle, 0, LockPolicy::FifteenMinutes);
  ASSERT_TRUE(check);
  clocks.advance(20min);
  (void)idle.record(true, 899, false);
  // The countdown is over, but 899 seconds of idle time is one short of 900.
  EXPECT_FALSE((*check)());
  (void)idle.record(true, 900, false);
  // The other thread writes this plain bool and it is read only after join, so it needs no lock.
  bool seen = false;
  std::thread other([&] { seen = (*check)(); });
  other.join();
  EXPECT_TRUE(seen);
  (void)idle.record(true, 0, false);  // owner came back, but the lock was already due
  EXPECT_TRUE((*check)());
  EXPECT_FALSE(make_lock_check(start, idle, 0, LockPolicy::Never));
}

TEST(LockCheck, SessionCheckFiresOnANewEventOrASleepSinceTheReading) {
  ManualClocks clocks;
  IdleSource idle(clocks.clocks());
  (void)idle.record(true, 5, false);
  auto check = make_lock_check(clocks.clocks()->boot(), idle, 0, LockPolicy::Session);
  EXPECT_FALSE((*check)());
  clocks.sleep(1s);  // asleep now; no reading came yet
  EXPECT_TRUE((*check)());

  IdleSource events(clocks.clocks());
  auto on_event = make_lock_check(clocks.clocks()->boot(), events, 0, LockPolicy::Session);
  // A source without any reading does not fire a Session check by itself.
  EXPECT_FALSE((*on_event)());
  (void)events.record(false, 0, true);
  EXPECT_TRUE((*on_event)());
}

}  // namespace
}  // namespace tovrel::desktop::auto_lock
