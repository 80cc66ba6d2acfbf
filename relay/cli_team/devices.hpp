// The device commands of the team command line, and the member commands that concern joins,
// roles and leaving: enrol this machine's device key, add and confirm further devices, list
// and revoke devices, move the key-holder flag, answer joins, change a role, leave the team.
// One command per process; not thread-safe.
#pragma once

#include <expected>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::devices {

// Runs one of the commands above with the merged settings of the invocation.
std::expected<void, CliError> execute(const settings::Settings& options, const args::Command& command);

// "yes" or "no".
std::string_view yes_no(bool value);

}  // namespace tovrel_relay::cli::devices
