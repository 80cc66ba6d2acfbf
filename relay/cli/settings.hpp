// Where the team command line keeps its files, and the settings of one team as a command
// resolves them. The settings directory holds the device key files, "keys.json" and the
// owner host's files; it is private (0700).
// Thread-safe (reads the environment only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/pin.hpp"
#include "common/secret.hpp"
#include "relay/cli/cli_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::settings {

// The effective settings of one team.
struct Settings {
  std::optional<ids::TeamId> team;
  std::optional<std::string> relay_url;  // a normalised origin
  std::optional<tovrel::SecretText> token;
  std::optional<tovrel::SecretText> edge_secret;
  std::optional<std::uint64_t> device_id;  // this machine enrolled itself as a device of the team
  // The certificate pin of a self-hosted node, which presents its own certificate rather
  // than one of a public authority.
  std::optional<tovrel::net::pin::Pin> pin;
};

// XDG_CONFIG_HOME/tovrel-team when that is an absolute path, else HOME/.config/tovrel-team.
// Does not create it.
std::expected<std::filesystem::path, CliError> settings_dir();

// Creates the directory and its missing parents with mode 0700, then sets its mode to 0700.
std::expected<void, CliError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tovrel_relay::cli::settings
