/*
 * Supplies wall-clock seconds for stored times and a steady clock, unaffected by changes to the
 * system time, for deadlines held in memory.
 */
#include <chrono>

#include "vault/access/access_once.hpp"

namespace tovrel::vault::access_once {

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::chrono::steady_clock::time_point monotonic() { return std::chrono::steady_clock::now(); }

}  // namespace tovrel::vault::access_once
