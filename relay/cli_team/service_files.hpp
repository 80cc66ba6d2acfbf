// The building blocks of the team host service on Linux: a systemd user unit per team that
// runs the owner host with desktop dialogs, its names and paths, the unit's text, the atomic
// writer of unit files, the private service log, running `systemctl --user` with its outcome
// turned into an error, and printing the end of a log. The unit passes no secret: the host
// finds its relay and credentials in the saved settings, through XDG_CONFIG_HOME alone.
// Every error is a usage error. The command line's one thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/cli_team/cli_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::service {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnitPrefix = "tovrel-team-host";
inline constexpr std::size_t kRecentLogBytes = 65'536;
inline constexpr std::size_t kRecentLogLines = 10;

// HOME, absolute and UTF-8.
std::expected<fs::path, CliError> home();
// XDG_CONFIG_HOME when set and not empty, absolute and UTF-8.
std::expected<std::optional<fs::path>, CliError> xdg_config();
// XDG_CONFIG_HOME or ~/.config, then "systemd/user".
std::expected<fs::path, CliError> user_unit_dir();

// "tovrel-team-host-<team>.service", or the legacy "tovrel-team-host.service".
std::string unit_name(const std::optional<ids::TeamId>& team);
// The unit file of the team (none: the legacy host service) in `user_unit_dir`.
std::expected<fs::path, CliError> service_path(const std::optional<ids::TeamId>& team);
// tovrel-team-host-<team>.log, or the legacy tovrel-team-host.log, in "tovrel-team" in the
// state folder of common/paths.hpp.
std::expected<fs::path, CliError> service_log(const std::optional<ids::TeamId>& team);

// An absolute UTF-8 path as text.
std::expected<std::string, CliError> path_text(const fs::path& path);
// `path_text` of a path made only of ASCII letters, digits and "/._-", fit for a unit line.
std::expected<std::string, CliError> unit_path(const fs::path& path);

// The arguments that run the owner host for the team with dialogs ("team" first when the
// command line runs as the main program's team word).
std::vector<std::string> host_args(const ids::TeamId& team, std::uint32_t auto_limit, bool ask_all);
// The unit's text.
std::expected<std::string, CliError> generate_unit(const fs::path& executable, const ids::TeamId& team,
                                                   std::uint32_t auto_limit, bool ask_all, const fs::path& log,
                                                   const std::optional<fs::path>& xdg_config);

// Replaces the file with the text (mode 0644) through a temporary file and one rename.
std::expected<void, CliError> write_service(const fs::path& target, std::string_view text);
// The log exists with mode 0600, its content kept.
std::expected<void, CliError> protect_log(const fs::path& log);

struct CommandOutput {
  int status = 0;  // the wait status
  std::string out;
  std::string err;
};
// Runs the program (found on PATH when it has no slash), stdin from nothing, both outputs
// captured.
std::expected<CommandOutput, CliError> command(const std::string& program, const std::vector<std::string>& args);
// `systemctl --user` with the arguments.
std::expected<CommandOutput, CliError> systemctl(const std::vector<std::string>& args);
// "<name> failed (<exit status>): <error output>" unless the program exited with 0.
std::expected<void, CliError> require_success(std::string_view name, const CommandOutput& output);
// "Cannot <action>: <kind>."
CliError io_error(std::string_view action, int err);

// Prints "Recent log lines: " and at most the last 10 lines of the last 64 KiB of the log,
// or "No log file: " when it is missing.
std::expected<void, CliError> recent_log(const fs::path& log);

}  // namespace tovrel_relay::cli::service
