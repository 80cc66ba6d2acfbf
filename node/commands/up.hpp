// The node commands "up" (prepare the node's files and choices, then install and start the
// systemd user service "tovrel-node.service" that runs `serve`, and pair; or print the unit)
// and "uninstall" (stop and remove the service, keep the files), and the unit's text. Run on
// the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "node/commands/cli.hpp"

namespace tovrel_relay::node::up {

CommandResult command(std::span<const std::string> args);
CommandResult uninstall(std::span<const std::string> args);

}  // namespace tovrel_relay::node::up

namespace tovrel_relay::node::service {

// The guide that the unit's Documentation line names.
inline constexpr std::string_view kGuide = "https://github.com/ostrun/tovrel/blob/main/docs/operations/linux-node.md";

// The unit text, or the message of the first path that a unit cannot hold.
CliResult<std::string> generate_node_unit(const std::filesystem::path& program,
                                          const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<std::filesystem::path>& credential);

}  // namespace tovrel_relay::node::service
