/*
 * Turns an argument list into one command run, one last output and an exit code. main_as fixes the
 * program's name, takes the --json switch out, parses the rest, and either refuses the command or
 * runs it. Output gathered during the run is taken at the end and wrapped in an envelope in JSON
 * mode. The program style is state of the whole process, and as_typed uses it to word hints the
 * way the user started the program.
 */
#include "relay/cli_team/entry.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/member_commands.hpp"
#include "relay/cli_team/output.hpp"

namespace tovrel_relay::cli {
namespace {

// Set by the first `main_as` only; -1 while unset.
std::atomic<int> program_style{-1};

// JSON mode never wraps a command that issues a one-time secret, nor a streaming one.
std::optional<CliError> refused_in_json(const args::Command& wrapped) {
  using C = args::Command;
  const C& command = wrapped.inner();
  if (command.as<C::Invite>() || command.as<C::AgentCreate>() || command.as<C::DeviceAdd>()) {
    return CliError::usage(
        "This command issues a one-time secret and cannot use --json. Run it without --json and save stdout "
        "privately.");
  }
  if (command.as<C::Mcp>() || command.as<C::Host>()) {
    return CliError::usage("--json wraps finite commands. MCP and foreground host use their own streaming protocols.");
  }
  return std::nullopt;
}

}  // namespace

Program program() {
  // The unset value -1 also reads as Standalone, so asking before main_as has run is fine.
  return program_style.load() == static_cast<int>(Program::Subcommand) ? Program::Subcommand : Program::Standalone;
}

std::string_view program_name() { return program() == Program::Subcommand ? "tovrel team" : "tovrel-team"; }

std::string as_typed(std::string_view text) {
  constexpr std::string_view kStandalone = "tovrel-team";
  const std::string_view name = program_name();
  std::string out;
  // Each round copies up to the end of the next match, so the loop always moves on. "run
  // tovrel-team init" becomes "run tovrel team init", while in "tovrel-team-host" the match is
  // copied unchanged and the scan goes on at "-host".
  for (std::size_t at = 0; at < text.size();) {
    const auto found = text.find(kStandalone, at);
    const auto end = found == std::string_view::npos ? text.size() : found + kStandalone.size();
    // "tovrel-team-host" and the like are other names.
    if (found == std::string_view::npos || (end < text.size() && text[end] == '-')) {
      out.append(text.substr(at, end - at));
    } else {
      out.append(text.substr(at, found - at));
      out.append(name);
    }
    at = end;
  }
  return out;
}

std::int32_t main_as(Program style, std::span<const std::string> arguments) {
  int unset = -1;
  program_style.compare_exchange_strong(unset, static_cast<int>(style));
  const std::string program(program_name());

  // Without "--" this is the end of the arguments, so every --json counts. After it, --json is the
  // child's own argument and stays in rest.
  const auto delimiter = std::find(arguments.begin(), arguments.end(), "--");
  const auto switches = std::count(arguments.begin(), delimiter, "--json");
  const bool json = switches > 0;
  output::reset(json);
  std::vector<std::string> rest;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (it < delimiter && *it == "--json") continue;
    rest.push_back(*it);
  }

  bool parse_error = true;
  // This initial value is the result for two or more switches, when parsing is skipped altogether.
  std::expected<std::int32_t, CliError> outcome = std::unexpected(CliError::usage("Option --json is given twice."));
  if (switches <= 1) {
    auto command = args::parse(rest);
    if (!command) {
      outcome = std::unexpected(std::move(command.error()));
    } else if (auto refusal = json ? refused_in_json(*command) : std::nullopt) {
      outcome = std::unexpected(std::move(*refusal));
      parse_error = false;
    } else {
      parse_error = false;
      outcome = commands::execute_for(*command, std::nullopt);
    }
  }

  auto result = output::take();
  if (json) {
    output::to_stdout(outcome ? output::success_envelope(*outcome, std::move(result))
                              : output::failure_envelope(outcome.error()));
  } else if (!outcome) {
    output::to_stderr(program + ": " + outcome.error().message + "\n");
    if (parse_error) output::to_stderr("Run `" + program + " help` for the commands.\n");
  }
  // A command may succeed with a nonzero code of its own, which is returned as it is.
  return outcome ? *outcome : outcome.error().exit_code;
}

}  // namespace tovrel_relay::cli
