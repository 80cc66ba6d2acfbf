// What each parsed team command does: `execute_for` routes every command to the code that
// runs it, and `member_command` runs the team administration commands, each one call of the
// relay's team API followed by a result for the JSON envelope or lines for the terminal.
// One command per process; not thread-safe beyond what the output layer allows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "relay/cli/args.hpp"
#include "relay/cli/cli_error.hpp"

namespace tovrel_relay::cli::commands {

// Runs the command with the team selection of "--team" (none: TOVREL_TEAM or the current
// team); the exit code or the command's error.
std::expected<std::int32_t, CliError> execute_for(const args::Command& command, std::optional<std::string> team);

}  // namespace tovrel_relay::cli::commands
