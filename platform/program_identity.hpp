// Whether a program file is one of our installed executables: where the original system
// checks a code signature against a requirement, this platform checks the file itself. It
// must be a regular file (not a link), owned by root or by this user, and neither it nor a
// folder above it may be writable by group or others, so no other user can have put it
// there or changed it. Weaker than a signature against a program of the same user; the
// location rules of the callers do the rest. Also tells which program a local socket's
// peer runs. Thread-safe (no state).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovrel::platform {

class ProgramIdentity {
 public:
  virtual ~ProgramIdentity() = default;
  // Nothing when `program` passes, else a short reason.
  virtual std::optional<std::string> verify(const std::filesystem::path& program) const = 0;
  // The canonical executable of the process at the other end of a connected Unix socket,
  // when it runs as this user; nothing otherwise.
  virtual std::optional<std::filesystem::path> peer_program(int socket_fd) const = 0;
};

// This platform's check.
std::shared_ptr<const ProgramIdentity> system_program_identity();

}  // namespace tovrel::platform
