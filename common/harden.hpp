// Process hardening that every program does first: no core dumps (a core file would hold
// secrets from memory) and no ptrace or /proc/PID/mem access by other processes of the user.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace tovrel::harden {

// Sets RLIMIT_CORE to 0 (soft and hard) and marks the process not dumpable.
Status harden_process();

// As harden_process; on failure prints
// "{program}: cannot harden the process ({error}), so it does not start." and exits with status 1.
void harden_process_or_exit(std::string_view program);

}  // namespace tovrel::harden
