/*
 * Supplies the real clocks as one immutable set, built on the first call and shared by every later
 * caller.
 */
#include "app/desktop_app/clocks.hpp"

namespace tovrel::desktop {

std::shared_ptr<const Clocks> Clocks::system() {
  static const auto clocks = std::make_shared<const Clocks>(Clocks{
      [] { return BootClock::now(); },
      [] { return std::chrono::steady_clock::now(); },
      []() -> std::uint64_t {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // A negative count would wrap to a huge unsigned value, so it becomes 0.
        return s < 0 ? 0 : static_cast<std::uint64_t>(s);
      },
  });
  return clocks;
}

}  // namespace tovrel::desktop
