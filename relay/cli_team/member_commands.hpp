// What each parsed team command does: `execute_for` routes every command to the code that
// runs it, and `member_command` runs the team administration commands, each one call of the
// relay's team API followed by a result for the JSON envelope or lines for the terminal.
// One command per process; not thread-safe beyond what the output layer allows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/records_api/collections.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::cli::commands {

inline constexpr std::string_view kVersion = "0.5.20";
// The auto-release limit of the owner's host when none is given.
inline constexpr std::uint32_t kDefaultAutoLimit = 30;

// Runs the command with the team selection of "--team" (none: TOVREL_TEAM or the current
// team); the exit code or the command's error.
std::expected<std::int32_t, CliError> execute_for(const args::Command& command, std::optional<std::string> team);
// The team administration commands and `me` and `access`, with the loaded settings.
std::expected<std::int32_t, CliError> member_command(const settings::Settings& settings, const args::Command& command);
// Imports a legacy member token read from stdin.
std::expected<std::int32_t, CliError> init(std::string_view relay);

// "mode ask, allow git|ls, max 4/hour, until ..." (the instruction is not shown).
std::string policy_words(const api::Policy& policy);
// " (t_…)" when the answer names its team id, else "".
std::string team_id_note(const api::MeView& me);
// The client of TOVREL_TOKEN.
std::expected<client::Client, CliError> agent_client(const settings::Settings& settings);

}  // namespace tovrel_relay::cli::commands
