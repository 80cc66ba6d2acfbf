// The two clocks of the desktop app: the sleep-inclusive clock (CLOCK_BOOTTIME, keeps
// counting while the machine sleeps) and the monotonic clock (CLOCK_MONOTONIC, stops
// during sleep). Their difference over an interval tells whether the machine slept in it.
// Injected so that tests can drive time; the system clocks are the default.
// Thread-safety: a Clocks value is immutable and its functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/boot_clock.hpp"

namespace tovrel::desktop {

using BootTime = BootClock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Clocks {
  std::function<BootTime()> boot;
  std::function<MonoTime()> mono;
  // Wall-clock seconds since 1970 (0 before that).
  std::function<std::uint64_t()> unix_seconds;

  static std::shared_ptr<const Clocks> system();
};

using SharedClocks = std::shared_ptr<const Clocks>;

}  // namespace tovrel::desktop
