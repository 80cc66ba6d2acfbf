/*
 * Builds the three common command errors, each with its own code and exit status, and none with an
 * HTTP status, a retry time or leave to retry.
 */
#include "relay/cli_team/cli_error.hpp"

#include <utility>

namespace tovrel_relay::cli {

CliError CliError::usage(std::string message) {
  return CliError{"usage", std::move(message), std::nullopt, false, std::nullopt, kExitUsage};
}

CliError CliError::relay(std::string message) {
  return CliError{"relay_error", std::move(message), std::nullopt, false, std::nullopt, kExitRelay};
}

CliError CliError::denied(std::string message) {
  return CliError{"run_denied", std::move(message), std::nullopt, false, std::nullopt, kExitDenied};
}

}  // namespace tovrel_relay::cli
