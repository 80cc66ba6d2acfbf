// The error of a team command: what the command line prints and the exit status it ends
// with (2 usage, 3 run denied or timed out, 4 relay or network). Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrel_relay::cli {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitDenied = 3;
inline constexpr int kExitRelay = 4;

struct CliError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  bool retryable = false;
  std::optional<std::uint64_t> retry_after;
  int exit_code = kExitRelay;

  // Something the user must change: code "usage", exit code 2.
  static CliError usage(std::string message);
  // A failure of the relay or of a local write: code "relay_error", exit code 4.
  static CliError relay(std::string message);
  // A run denied or timed out, or a join or device link refused or expired: code
  // "run_denied", exit code 3.
  static CliError denied(std::string message);
};

}  // namespace tovrel_relay::cli
