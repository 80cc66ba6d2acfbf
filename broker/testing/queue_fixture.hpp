// Test support of the approval queue's tests: a digest of one repeated byte, and a check
// that finds every run still valid.
#pragma once

#include <cstdint>

#include "broker/approval_queue/queue.hpp"

namespace tovrel::broker::approvals {

inline Digest digest(std::uint8_t fill) {
  Digest d;
  d.fill(fill);
  return d;
}

inline const StillValid kAlwaysValid = [] { return true; };

}  // namespace tovrel::broker::approvals
