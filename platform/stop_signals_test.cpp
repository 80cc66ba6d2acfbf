/*
 * Raises each stop signal in the test process itself and checks that two of them make one callback
 * and that the default handler returns afterwards. A second case ends the watcher with no signal
 * sent.
 */
#include "platform/stop_signals.hpp"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tovrel::platform {
namespace {

using namespace std::chrono_literals;

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, TheSignalBecomesOneCallAndTheDefaultComesBackAfter) {
  std::mutex m;
  std::condition_variable changed;
  int calls = 0;
  {
    StopSignals signals([&] {
      std::lock_guard lock(m);
      ++calls;
      changed.notify_all();
    });
    EXPECT_FALSE(signals.requested());
    ASSERT_EQ(::raise(GetParam()), 0);  // the process lives on
    ASSERT_EQ(::raise(GetParam()), 0);
    // Declared after `signals`, so it is released before the destructor joins the watcher, which a
    // callback waiting for the mutex would otherwise block.
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls > 0; }));
    EXPECT_TRUE(signals.requested());
  }
  // Read without the lock: the destructor has joined the watcher, so no callback can still be
  // running.
  EXPECT_EQ(calls, 1);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(GetParam(), nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& sent) { return std::string(sigabbrev_np(sent.param)); });

TEST(StopSignals, EndsWithoutASignal) {
  bool called = false;
  { StopSignals signals([&] { called = true; }); }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tovrel::platform
