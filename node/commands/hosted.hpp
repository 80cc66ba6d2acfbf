// The relay mode "relay": the hosted account service (accounts, their devices, vault
// stores, peers and sharing, and with its switch the node tunnel and the public ingress) run
// in the foreground from the settings file "relay.json" of its data directory. It shares the
// node's foreground machinery: the control socket "serve.sock" (`--stop`), the state file
// "state.json" (`--status`), the relay's operator socket, an orderly stop on SIGTERM and a
// printed systemd unit. Runs on the caller's thread; the relay runs its own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "common/socket.hpp"
#include "node/commands/cli.hpp"
#include "relay/config/relay_config.hpp"

namespace tovrel_relay::node::hosted {

inline constexpr std::string_view kSettingsFile = "relay.json";
// The main listener when the settings name none; a TLS proxy in front carries the public URL.
inline constexpr std::uint16_t kDefaultPort = 8445;

// The lasting choices of a hosted service, read from "relay.json".
struct HostedSettings {
  std::string public_url;
  tovrel::io::SocketAddr listen = tovrel::io::SocketAddr::loopback_v4(kDefaultPort);
  bool tunnel = false;
  std::optional<tovrel::io::SocketAddr> tunnel_ingress;
  std::optional<tovrel::io::SocketAddr> tunnel_acme;
  std::optional<std::string> node_zone;
  // New hosted accounts per rolling day and the most the service holds.
  std::uint64_t accounts_per_day = 1000;
  std::uint64_t accounts_max = 100000;
  tovrel_relay::config::TunnelSettings tunnel_limits;
  // A 0600 file holding the edge proxy's secret (64 hex characters); with it the service
  // takes only requests that carry it and may listen on other addresses than loopback.
  std::optional<std::filesystem::path> edge_secret_file;
  // What the service says at its start about members it loads and ignores.
  std::vector<std::string> notes;

  // The file's settings; a missing file is an error that says what to write.
  static CliResult<HostedSettings> load(const std::filesystem::path& data_dir);
  // The same, from the file's bytes; `path` names the file in messages.
  static CliResult<HostedSettings> parse(std::string_view bytes, const std::filesystem::path& path);
};

// Every member of relay.json with what it means, its unit and its default, as `tovrel help`
// lists them: lines of at most 80 columns.
std::string settings_help();

// "127.0.0.1:8445" or "[::1]:8445".
std::optional<tovrel::io::SocketAddr> socket_address(std::string_view text);

// The relay settings of the hosted service: connect mode with the account routes, no master
// key, no push, no node listeners and the operator socket on. Unchecked: the caller runs
// `check_listeners` and `check_mode` before anything listens.
tovrel_relay::config::RelayResult<tovrel_relay::config::RelayConfig> relay_config(
    const std::filesystem::path& relay_dir, const HostedSettings& settings,
    std::optional<tovrel::SecretBytes> edge_secret = std::nullopt);

// The edge secret of the file: a plain file of the service's user that no other user reads
// or writes, 64 hex characters (white space around them ignored) that are not all one digit.
CliResult<tovrel::SecretBytes> read_edge_secret(const std::filesystem::path& path);

// `tovrel relay [--stop | --status [--json] | --print-unit] [--data-dir DIR]`.
CommandResult command(std::span<const std::string> args);

}  // namespace tovrel_relay::node::hosted
