// Who another process is, on Linux: its (pid, start time, effective uid) stands for the
// audit token, and its executable (platform/program_identity.hpp) for its code. A program
// counts as one of ours when its executable passes the platform's install check
// (`platform::installed_program_fault`), which takes the place of a code signature, and the
// process runs that very file (`platform::runs_installed`, by device and inode). A program of
// the same user that can write our install tree could still pass it.
// Thread-safe (the one shared state, the real paths of our install paths, is locked).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/program_identity.hpp"

namespace tovrel::helpers {

// Tokens and executables of running processes come from the platform's one reading of /proc.
using platform::app_process_executable;
using platform::ExeResult;
using platform::installed_program_fault;
using platform::process_executable;
using platform::process_token;
using platform::runs_installed;
using platform::ProcessToken;
using platform::ProcessTokenFiles;

// The real path, or nothing when it cannot be resolved.
std::optional<std::string> resolved_path(const std::string& path);

// The real path of one of our own install paths (our executable, the app tree, a program
// inside it), kept per text once resolved: the checks run before every line, and the real
// form of our install tree does not change while its programs run. Only for paths this
// program names itself, never for a path another process gives.
std::optional<std::string> installed_real_path(const std::string& path);

// The path with `suffix` cut off when its real path ends with it and the rest ends with
// ".app"; nothing otherwise.
std::optional<std::string> containing_app(const std::string& path, std::string_view suffix);

// Where the executable of a bundle or program lies, by its signing identifier: a bundle's
// main executable inside "Contents/MacOS", or a plain program that is its own code.
struct ProgramShape {
  std::string_view executable_name;
  bool bundle = false;
};
std::optional<ProgramShape> program_shape(std::string_view identifier);

}  // namespace tovrel::helpers
