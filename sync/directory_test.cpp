/*
 * Runs works that return, throw, sleep or block on a promise, and checks which error reaches the
 * caller and how soon. Tests of slot behaviour build their own DirectorySync with a 300 ms bound,
 * so a thread hung in one cannot hold up another. The flush and read_until tests go through the
 * process-wide slots, so a work left hanging there would make later reads time out. Elapsed-time
 * checks leave slack above the bound for thread start and scheduling.
 */
#include "sync/directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::directory {
namespace {

using namespace std::chrono_literals;

// A private slot with a short bound, so that overruns are cheap to show.
constexpr auto kShort = 300ms;

SyncResult<int> sleeper(std::chrono::milliseconds how_long, int value) {
  std::this_thread::sleep_for(how_long);
  return value;
}

TEST(DirectoryCalls, AWorkWithinTheDeadlineGivesItsValueOrItsOwnError) {
  DirectorySync slot;
  auto value = slot.run([] { return SyncResult<int>(7); }, Clock::now() + kShort);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  auto own = slot.run([]() -> SyncResult<int> { return fail(SyncErrorKind::FolderUnavailable); },
                      Clock::now() + kShort);
  // The work's own error arrives unchanged, so a caller can tell a folder that is unavailable from
  // a call that timed out.
  EXPECT_EQ(own.error(), SyncError(SyncErrorKind::FolderUnavailable));
  auto name = slot.run([] { return SyncResult<std::string>(thread_name()); }, Clock::now() + kShort);
  EXPECT_EQ(*name, "tovrel-sync-directory");
}

TEST(DirectoryCalls, AnOverrunTimesOutAndBlocksTheSlotUntilItsThreadEnds) {
  DirectorySync slot;
  const auto start = Clock::now();
  // The work sleeps 900 ms against a 300 ms bound: the caller leaves at about 300 ms while the
  // thread runs on for another 600 ms.
  auto slow = slot.run([] { return sleeper(3 * kShort, 1); }, start + kShort);
  EXPECT_EQ(slow.error(), SyncError(SyncErrorKind::TimedOut));
  EXPECT_LT(Clock::now() - start, kShort + 150ms);

  // Past the hung call's deadline: refused at once, no second thread.
  std::atomic<bool> ran{false};
  const auto second = Clock::now();
  auto refused = slot.run(
      [&ran] {
        ran = true;
        return SyncResult<int>(2);
      },
      second + kShort);
  EXPECT_EQ(refused.error(), SyncError(SyncErrorKind::TimedOut));
  // The refusal must come well before this call's own 300 ms are over, which shows that it did not
  // poll until its deadline.
  EXPECT_LT(Clock::now() - second, 50ms);
  EXPECT_FALSE(ran);

  std::this_thread::sleep_for(3 * kShort);  // the slow work has ended now
  auto later = slot.run([] { return SyncResult<int>(3); }, Clock::now() + kShort);
  EXPECT_EQ(*later, 3);
}

TEST(DirectoryCalls, WaitingForAnIdleSlotLastsUntilItsThreadHasLetGo) {
  DirectorySync slot;
  EXPECT_TRUE(slot.wait_idle(Clock::now())) << "a slot that never ran is idle";
  std::promise<void> release;
  auto released = release.get_future().share();
  // The work holds its thread until the test lets it go.
  auto holding = slot.run(
      [released]() {
        released.wait();
        return SyncResult<int>(2);
      },
      Clock::now() + kShort);
  EXPECT_EQ(holding.error(), SyncError(SyncErrorKind::TimedOut));
  // A deadline of now makes this a plain question, and the answer is no while the promise holds
  // the thread.
  EXPECT_FALSE(slot.wait_idle(Clock::now()));
  release.set_value();
  EXPECT_TRUE(slot.wait_idle(Clock::now() + 30s));
}

TEST(DirectoryCalls, ASecondCallWaitsForTheFirstWithinItsOwnDeadline) {
  DirectorySync slot;
  auto first = std::async(std::launch::async,
                          [&] { return slot.run([] { return sleeper(100ms, 1); }, Clock::now() + kShort); });
  // Gives the first call time to take the slot; otherwise the second could start first and nothing
  // would be waited for.
  std::this_thread::sleep_for(20ms);
  auto second = slot.run([] { return SyncResult<int>(2); }, Clock::now() + kShort);
  EXPECT_EQ(*first.get(), 1);
  EXPECT_EQ(*second, 2);

  auto slow = std::async(std::launch::async,
                         [&] { return slot.run([] { return sleeper(2 * kShort, 1); }, Clock::now() + 4 * kShort); });
  std::this_thread::sleep_for(20ms);
  const auto waited = Clock::now();
  // The running work needs 600 ms and its own deadline is 1200 ms away, so it has not overrun:
  // this call waits out its full 300 ms instead of failing at once.
  auto starved = slot.run([] { return SyncResult<int>(2); }, waited + kShort);
  EXPECT_EQ(starved.error(), SyncError(SyncErrorKind::TimedOut));
  EXPECT_LT(Clock::now() - waited, kShort + 100ms);
  EXPECT_EQ(*slow.get(), 1);
}

TEST(DirectoryCalls, AWorkThatThrowsIsIoAndTheSlotGoesOn) {
  DirectorySync slot;
  auto broken = slot.run([]() -> SyncResult<int> { throw std::runtime_error("boom"); }, Clock::now() + kShort);
  EXPECT_EQ(broken.error(), SyncError(SyncErrorKind::Io));
  auto next = slot.run([] { return SyncResult<int>(5); }, Clock::now() + kShort);
  EXPECT_EQ(*next, 5);
}

TEST(DirectoryCalls, AHungReadDoesNotDelayAFlush) {
  testing::TempDir dir;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto hung = std::async(std::launch::async, [gate] {
    return read([gate] {
      gate.wait();
      return SyncResult<int>(1);
    });
  });
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  // Must finish while the gate is still shut, which holds only if flushes do not queue behind the
  // READER slot.
  EXPECT_TRUE(sync(dir.path()));
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(sync(dir.path() / "missing").error(), SyncError(SyncErrorKind::Io));
  // Has to come within 2 seconds of the read's start, or the hung call would give TimedOut instead
  // of 1.
  release.set_value();
  EXPECT_EQ(*hung.get(), 1);
}

TEST(DirectoryCalls, ReadUntilHandsTheWorkItsDeadline) {
  auto checked = read_until([](Clock::time_point deadline) -> SyncResult<bool> {
    return deadline > Clock::now() && deadline <= Clock::now() + kDeadline;
  });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
}

}  // namespace
}  // namespace tovrel::sync::directory
