#include "relay/cli_team/runs_commands.hpp"

#include <unistd.h>

#include <csignal>

#include "relay/cli_team/agent_run.hpp"
#include "relay/cli_team/decisions.hpp"
#include "relay/cli_team/host.hpp"
#include "relay/cli_team/items.hpp"
#include "relay/cli_team/mcp_stdio.hpp"
#include "relay/cli_team/service.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using C = args::Command;
using Outcome = std::expected<std::int32_t, CliError>;

template <class Run>
Outcome with_settings(const std::optional<std::string>& team, Run run) {
  auto settings = settings::load_for(team);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return run(*settings);
}

Outcome host_command(const settings::Settings& settings, const C::Host& host) {
  auto served = host::run(settings, host.auto_limit.value_or(host::kDefaultAutoLimit), host.ask_all, host.dialog);
  if (!served) return std::unexpected(std::move(served.error()));
  return 0;
}

}  // namespace

std::optional<Outcome> runs_command(const args::Command& command, const std::optional<std::string>& team) {
  if (const auto* add = command.as<C::ItemAdd>()) {
    return with_settings(team, [&](const auto& s) { return item_add(s, add->item, STDIN_FILENO); });
  }
  if (command.as<C::Pending>()) return with_settings(team, [](const auto& s) { return pending(s); });
  if (const auto* approve = command.as<C::Approve>()) {
    return with_settings(team, [&](const auto& s) { return decide(s, approve->run_id, approve->reason, "approve"); });
  }
  if (const auto* deny = command.as<C::Deny>()) {
    return with_settings(team, [&](const auto& s) { return decide(s, deny->run_id, deny->reason, "deny"); });
  }
  if (const auto* run = command.as<C::Run>()) {
    return with_settings(team, [&](const auto& s) { return exec::run(s, run->run); });
  }
  if (command.as<C::Mcp>()) {
    // A client that closes its end ends the forwarder with status 0, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return with_settings(team, [](const auto& s) { return mcp_stdio::run(s); });
  }
  if (const auto* host = command.as<C::Host>()) {
    return with_settings(team, [&](const auto& s) { return host_command(s, *host); });
  }
  if (const auto* install = command.as<C::HostInstall>()) {
    return with_settings(team, [&](const auto& s) {
      return service::install(s, install->auto_limit.value_or(host::kDefaultAutoLimit), install->ask_all);
    });
  }
  if (command.as<C::HostUninstall>()) return service::uninstall(team);
  if (command.as<C::HostStatus>()) return service::status(team);
  return std::nullopt;
}

}  // namespace tovrel_relay::cli::commands
