// The record that bench/swap_counter.cpp keeps in a shared file for the window benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace tovrel::bench {

struct SwapCounts {
  std::atomic<std::uint64_t> swaps{0};
  std::atomic<std::uint64_t> first_ns{0};  // CLOCK_MONOTONIC, shared by all processes
  std::atomic<std::uint64_t> last_ns{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

inline std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tovrel::bench
