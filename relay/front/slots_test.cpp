/*
 * Tests slot admission by filling classes until they refuse, then by racing threads against the
 * caps. The guards are kept in vectors or locals because dropping one frees its slot at once,
 * which would change the counts that the next expectation relies on.
 */
#include "relay/front/slots.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrel_relay::server::http {
namespace {

// Admits requests until one is refused; returns how many were admitted.
std::size_t fill(RequestSlots& slots, std::vector<SlotGuard>& held, const char* method, const char* target) {
  std::size_t admitted = 0;
  // Moving the guard into `held` keeps the slot taken; without that each slot would be freed again
  // and the loop would never end.
  while (auto guard = slots.admit(method, target)) {
    held.push_back(std::move(*guard));
    ++admitted;
  }
  return admitted;
}

TEST(RequestSlots, AgentsLeaveTheReservedSlotsToMembers) {
  auto slots = RequestSlots::make({256, 32, 96, 48});
  std::vector<SlotGuard> held;
  // Agents stop at 256 - 32 = 224, which leaves exactly 32 general slots for the member requests
  // that follow.
  EXPECT_EQ(fill(*slots, held, "POST", "/mcp"), 224u);
  EXPECT_EQ(fill(*slots, held, "GET", "/v1/me"), 32u);
  EXPECT_FALSE(slots->admit("GET", "/v1/me"));
  // Drops a member's guard, the last one pushed: general falls to 255 but agents stay at 224,
  // their cap.
  held.pop_back();
  EXPECT_FALSE(slots->admit("POST", "/v1/runs")) << "the freed slot is a member's";
  EXPECT_TRUE(slots->admit("GET", "/v1/me"));

  auto open = RequestSlots::make({32, 0, 0, 0});
  std::vector<SlotGuard> more;
  EXPECT_EQ(fill(*open, more, "GET", "/p/x/y"), 32u);
  auto over = RequestSlots::make({4, 9, 0, 0});
  EXPECT_FALSE(over->admit("POST", "/mcp")) << "more reserved than total leaves agents nothing";
}

TEST(RequestSlots, HealthChecksPollsAndRefusalsHaveTheirOwnCaps) {
  auto slots = RequestSlots::make({2, 0, 1, 1});
  std::vector<SlotGuard> held;
  EXPECT_EQ(fill(*slots, held, "GET", "/healthz"), 4u);
  auto poll = slots->admit("GET", "/v1/questions?wait=5");
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->may_wait());
  // A poll whose class is full is an ordinary request, without the mark.
  auto second = slots->admit("GET", "/v1/questions?wait=5");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->may_wait());
  // The temporary guard frees its slot at the end of the statement. The second poll still holds
  // one of the two general slots, so the next request takes the other.
  EXPECT_EQ(slots->admit("GET", "/v1/feed?wait=1")->kind(), SlotClass::FeedPoll);
  EXPECT_EQ(slots->admit("GET", "/healthz?x=1")->kind(), SlotClass::General) << "a query makes it an ordinary request";

  std::vector<SlotGuard> refusals;
  while (auto r = slots->admit_refusal()) refusals.push_back(std::move(*r));
  EXPECT_EQ(refusals.size(), 8u);
  refusals.clear();
  EXPECT_TRUE(slots->admit_refusal());
}

TEST(RequestSlots, ThreadsAdmittingAtOnceNeverPassACapTogether) {
  auto slots = RequestSlots::make({6, 0, 0, 0});
  std::atomic<int> health{0}, general{0}, most_health{0}, most_general{0};
  // Raises the tally and then the recorded peak. A failed exchange reloads `seen`, so the loop
  // ends once the peak is at least `held`.
  auto note = [](std::atomic<int>& now, std::atomic<int>& most) {
    const int held = ++now;
    for (int seen = most.load(); held > seen && !most.compare_exchange_weak(seen, held);) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool probe = (t + i) % 2 == 0;
        auto slot = probe ? slots->admit("GET", "/healthz") : slots->admit("GET", "/v1/me");
        if (!slot) continue;
        auto& now = probe ? health : general;
        note(now, probe ? most_health : most_general);
        std::this_thread::yield();
        // Lowered before the slot is dropped at the end of the iteration, and raised only after
        // admission, so the tally never exceeds the slots really held.
        --now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_health.load(), static_cast<int>(kHealthSlots));
  EXPECT_LE(most_general.load(), 6);
  // Shows that some probes were admitted; the upper bounds alone would also pass if every request
  // were refused.
  EXPECT_GT(most_health.load(), 0);
}

}  // namespace
}  // namespace tovrel_relay::server::http
