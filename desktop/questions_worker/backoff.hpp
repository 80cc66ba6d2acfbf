// The relay back-off that every questions loop shares: after a transport failure, a 429 or
// a status of 500 and above the loops wait 2, 4, 8, 16 and then 30 s, each stretched by a
// random 0 to 25 %. Pure apart from the random draw; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "questions/client.hpp"

namespace tovrel::questions::worker {

// A route the relay does not have is looked at again after this.
inline constexpr std::chrono::seconds kUnsupportedPause{300};
// The relay's "feed_rate" asks the feed loops to hold off this long.
inline constexpr std::chrono::seconds kRatePause{60};
// The feed loops' back-off never grows past this.
inline constexpr std::chrono::seconds kFeedBackoffCap{60};

// The pause after `failures` consecutive failures before this one: 2, 4, 8, 16, then 30 s.
std::chrono::seconds relay_backoff(std::uint64_t failures);
// `wait` plus a random 0 to 25 %.
std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds wait);
// The next feed back-off: `feed_retry` at first, then double the last one, at most 60 s.
std::chrono::nanoseconds next_feed_backoff(std::optional<std::chrono::nanoseconds> last,
                                           std::chrono::nanoseconds feed_retry);
// A failure that the back-off answers: unreachable, 429, or 500 and above.
bool transient(const client::QuestionsError& error);

}  // namespace tovrel::questions::worker
