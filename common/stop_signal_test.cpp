#include "common/stop_signal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tovrel {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

TEST(StopSignal, AWaiterWakesForInputOrForTheStopAndEveryWaiterSeesTheStop) {
  Pair pair;
  StopSignal stop;
  auto input = std::async(std::launch::async, [&] { return stop.wait_readable(pair.ends[0]); });
  ASSERT_EQ(input.wait_for(100ms), std::future_status::timeout) << "nothing to read yet";
  ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
  EXPECT_TRUE(input.get());

  // With the input still unread, three waiters of an idle descriptor all end on the stop.
  Pair idle;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return stop.wait_readable(idle.ends[0]); }));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stop.raise());
  for (auto& w : waiters) EXPECT_FALSE(w.get());
  EXPECT_TRUE(stop.raise()) << "raised once";
  EXPECT_TRUE(stop.raised());
  // Once raised, a wait ends at once even with input waiting.
  EXPECT_FALSE(stop.wait_readable(pair.ends[0]));
}

}  // namespace
}  // namespace tovrel
