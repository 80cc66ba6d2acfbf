/*
 * Dispatches one parsed command. A team selection is unwrapped first, help and version are
 * answered on the spot, and the rest is offered to `runs_command`; what that does not take ends as
 * the "not_built" error.
 */
#include "relay/cli/member_commands.hpp"

#include <string_view>

#include "relay/cli/output.hpp"
#include "relay/cli/runs_commands.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using C = args::Command;

constexpr std::string_view kVersion = "0.5.20";

// A command whose code this build does not have yet.
CliError not_built(std::string_view words) {
  // Ends with the usage exit code, as a mistyped command would.
  return CliError{"not_built",  "`tovrel-team " + std::string(words) + "` is not available in this build.",
                  std::nullopt, false,
                  std::nullopt, kExitUsage};
}

}  // namespace

std::expected<std::int32_t, CliError> execute_for(const args::Command& command, std::optional<std::string> team) {
  if (const std::string* selected = command.team()) {
    // The wrapped command runs with its own selection in place of the `team` passed in; with
    // nested wrappers the innermost wins.
    return execute_for(command.as<std::unique_ptr<C::ForTeam>>()->get()->command, *selected);
  }
  if (command.as<C::Help>()) {
    // The result is recorded before any text is printed, so a failure here returns its error with
    // no help shown.
    if (auto kept = output::result(tovrel::json::Json{{"help", args::kHelp}}); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    output::enabled() ? output::to_stderr(args::kHelp) : output::to_stdout(args::kHelp);
    return 0;
  }
  if (command.as<C::Version>()) {
    if (auto kept = output::result(tovrel::json::Json{{"version", kVersion}}); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    output::line("tovrel-team " + std::string(kVersion));
    return 0;
  }
  // An empty value means the command is not one of its own; a filled one holds the exit code or
  // error, which is final.
  if (auto routed = runs_command(command, team)) return std::move(*routed);
  return std::unexpected(not_built("command"));
}

}  // namespace tovrel_relay::cli::commands
