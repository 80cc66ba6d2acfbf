/*
 * Computes how long the questions loops wait after a failed relay call, and decides which failures
 * deserve a wait at all.
 */
#include "desktop/questions_worker/backoff.hpp"

#include <algorithm>
#include <array>

#include "questions/feed_action.hpp"

namespace tovrel::questions::worker {

std::chrono::seconds relay_backoff(std::uint64_t failures) {
  static constexpr std::array<std::chrono::seconds, 5> kSteps{std::chrono::seconds(2), std::chrono::seconds(4),
                                                             std::chrono::seconds(8), std::chrono::seconds(16),
                                                             std::chrono::seconds(30)};
  // The index stops at the last step, so 0 failures give 2 s, 3 give 16 s, and 4 or more give 30
  // s.
  return kSteps[std::min<std::uint64_t>(failures, kSteps.size() - 1)];
}

std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds wait) { return feed::jitter(wait); }

std::chrono::nanoseconds next_feed_backoff(std::optional<std::chrono::nanoseconds> last,
                                           std::chrono::nanoseconds feed_retry) {
  if (!last) return feed_retry;
  // With a feed_retry of 20 s the waits run 20, 40, 60, 60.
  return std::min<std::chrono::nanoseconds>(*last * 2, kFeedBackoffCap);
}

bool transient(const client::QuestionsError& error) {
  // Tested first because an unreachable relay gave no status to look at.
  if (std::holds_alternative<client::QuestionsError::Unreachable>(error.value)) return true;
  const auto* relay = error.relay();
  return relay && (relay->status == 429 || relay->status >= 500);
}

}  // namespace tovrel::questions::worker
