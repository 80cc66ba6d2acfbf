// The team commands about items, runs and the owner host, routed from `execute_for` with
// the selected team: item add, pending, approve, deny, run, mcp, host and the host service.
// One command per process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/cli_error.hpp"

namespace tovrel_relay::cli::commands {

// The command's outcome when it is one of these, none for any other command.
std::optional<std::expected<std::int32_t, CliError>> runs_command(const args::Command& command,
                                                                  const std::optional<std::string>& team);

}  // namespace tovrel_relay::cli::commands
