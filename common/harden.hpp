// Process hardening that every program does first: no core dumps (a core file would hold
// secrets from memory) and, for a program nobody must recognise, no ptrace or /proc/PID/mem
// access by other processes of the user.
//
// The kernel shows /proc/PID/exe of a process that is not dumpable to no other process of the
// user, and that link is the only proof of which program runs (platform/program_identity.hpp).
// So a program that others must recognise (the browser host, the credential bridge, the
// AutoFill host) stays dumpable and keeps only the core-file limit: a check that could not
// tell it from a forger would refuse it, and the feature it serves would never work. The app
// is the exception: it holds the vault key, so it stays not dumpable, and its helpers take it
// by what it claims (platform::app_process_executable).
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace tovrel::harden {

enum class Recognised { no, by_its_executable };

// Sets RLIMIT_CORE to 0 (soft and hard) and, unless others must recognise this program,
// marks the process not dumpable.
Status harden_process(Recognised recognised = Recognised::no);

// As harden_process; on failure prints
// "{program}: cannot harden the process ({error}), so it does not start." and exits with status 1.
void harden_process_or_exit(std::string_view program, Recognised recognised = Recognised::no);

}  // namespace tovrel::harden
