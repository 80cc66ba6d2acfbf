// This Mac's feed publishing state, guarded by the worker's `feed` mutex. The feed
// publisher gives it its fields; the worker core reads only its back-off and its pending
// withdrawal.
#pragma once

#include <chrono>
#include <optional>

namespace tovrel::questions::feed {

struct FeedState {
  std::optional<std::chrono::nanoseconds> backoff;  // the feed loops' last pause after a failure
  bool withdraw = false;                            // this Mac's published feed is to be withdrawn
};

}  // namespace tovrel::questions::feed
