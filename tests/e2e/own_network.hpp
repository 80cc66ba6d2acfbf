// A network namespace for the test program, so that its services may take ports 80 and 443
// and its clients many source addresses without touching the machine's own network.
#pragma once

#include <sched.h>

#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace tovrel::testing {

// Every address of this range is local in the namespace, as a source or to listen on.
inline constexpr std::string_view kOwnNetworkRange = "10.88.0.0/16";

// Moves this program into a network namespace of its own whose loopback is up and holds
// kOwnNetworkRange; asked once for the whole program.
inline bool own_network() {
  static const bool ready = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_status == 0 &&
           run_process("/usr/sbin/ip", {"route", "add", "local", std::string(kOwnNetworkRange), "dev", "lo"})
                   .exit_status == 0;
  }();
  return ready;
}

}  // namespace tovrel::testing
