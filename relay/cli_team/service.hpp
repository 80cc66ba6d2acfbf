// The team host service: the owner host of one team kept running in the background as a
// systemd user unit, so that runs waiting for the owner are asked in a dialog even when no
// terminal is open. `install` writes the unit and (re)starts it, `uninstall` stops it and
// removes the unit, `status` reports it with the ends of both logs. Before touching the
// service manager they settle the team and the unit (an older single-team unit pinned to a
// team included), and `install` makes sure the unit will find by itself the settings the
// user works with: the unit passes no token or edge secret, only XDG_CONFIG_HOME.
// Every error is a usage error. The command line's one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::service {

inline constexpr std::size_t kMaxLegacyBytes = 65'536;

std::expected<std::int32_t, CliError> install(const settings::Settings& settings, std::uint32_t auto_limit,
                                              bool ask_all);
std::expected<std::int32_t, CliError> uninstall(const std::optional<std::string>& team);
std::expected<std::int32_t, CliError> status(const std::optional<std::string>& team);

// --team, else TOVREL_TEAM, else the saved current team, else the team the legacy unit pins.
std::expected<ids::TeamId, CliError> selected_service_team(const std::optional<std::string>& team);

struct Selected {
  std::filesystem::path path;
  std::string unit;
};
// The team's unit, or the legacy unit when only that one runs this team's host.
std::expected<Selected, CliError> selected_service(const ids::TeamId& team);

// The one team id after "--team" in a unit's first ExecStart= line (or a property list).
std::optional<ids::TeamId> pinned_team(std::string_view text);

// The effective settings must be the saved ones of their team, with no edge secret.
std::expected<void, CliError> check_saved_settings(const settings::Settings& settings,
                                                   const std::filesystem::path& file);

// Moves a unit of the older single-team layout to its team's names.
std::expected<void, CliError> migrate_legacy_service();
std::expected<void, CliError> migration_file(const std::filesystem::path& legacy, const std::filesystem::path& target,
                                             std::string_view text);

}  // namespace tovrel_relay::cli::service
