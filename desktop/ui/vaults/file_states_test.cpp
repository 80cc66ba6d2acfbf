/*
 * Runs the worker against real files in a temporary folder, then against a probe that blocks, to
 * show that answers come from memory and catch up later. The tests poll because the worker answers
 * in its own time; a poll that calls `state` also renews the question, which keeps the worker
 * looking.
 */
#include "desktop/ui/vaults/file_states.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::vaults {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f) {
  // 600 tries 5 ms apart allow about three seconds, longer than the one-second refresh pause, and
  // then one last try.
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(FileStates, AnswerFromTheLastLookAndFollowChangesOffTheCallingThread) {
  tovrel::testing::TempDir dir;
  const auto file = dir / "work.db";
  std::ofstream(file) << "x";
  std::atomic<int> wakes = 0;
  FileStates states;
  states.set_wake([&] { ++wakes; });
  EXPECT_EQ(states.state(file), FileState::Unknown);
  EXPECT_TRUE(eventually([&] { return states.state(file) == FileState::Regular; }));
  EXPECT_TRUE(eventually([&] { return states.state(dir.path()) == FileState::Other; }));
  EXPECT_GE(wakes.load(), 1);
  std::filesystem::remove(file);
  EXPECT_TRUE(eventually([&] { return states.state(file) == FileState::Missing; }));
}

TEST(FileStates, AHungVolumeNeverBlocksTheCaller) {
  std::latch release(1);
  std::atomic<int> probes = 0;
  {
    FileStates states([&](const std::filesystem::path&) {
      ++probes;
      release.wait();  // a stat that does not come back
      return FileState::Regular;
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(states.state("/Volumes/Gone/vault.db"), FileState::Unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(eventually([&] { return probes.load() == 1; }));
    // Must come before the block ends: the destructor joins the worker, which sits in the probe
    // until the latch opens.
    release.count_down();
    EXPECT_TRUE(eventually([&] { return states.state("/Volumes/Gone/vault.db") == FileState::Regular; }));
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::vaults
