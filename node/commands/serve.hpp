// The node command "serve": runs the self-hosted node in the foreground until its control
// socket is told to stop. It waits for Tailscale, makes or loads the node certificate,
// starts the relay in this process behind the TLS front on the node's tailnet port (on the
// machine's tailnet addresses, or on loopback behind a Tailscale Serve forward), writes
// "state.json" and stops everything again in order. Runs on the caller's thread; the
// control socket, the relay and the front run their own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/address.hpp"
#include "node/commands/cli.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel_relay::node::serve {

// Tailscale's published one-line installer, which the node's messages name.
inline constexpr std::string_view kTailscaleInstall = "curl -fsSL https://tailscale.com/install.sh | sh";
// How long `serve --stop` waits for the node to stop.
inline constexpr std::chrono::seconds kStopWait{15};

struct ServeOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> credentials_dir;
};

struct Tailnet {
  std::vector<tovrel::net::IpAddr> addresses;  // empty on the route "serve-tcp"
  std::optional<std::string> dns_name;
  tovrel::net::IpAddr ipv4;
  std::optional<tovrel::net::IpAddr> ipv6;

  // The MagicDNS name, then the IPv6 address in brackets.
  std::vector<std::string> alternatives() const;
  // The addresses and the MagicDNS name that a new node certificate names.
  std::vector<std::string> certificate_names() const;
};

// This machine's name, for the node certificate and the state file; the main program
// installs the system's own before it runs a node command.
void set_device_name(std::function<std::string()> source);

// The installed Tailscale command line: the one on the search path, else its usual places.
std::shared_ptr<const tovrel::node::funnel::TailscaleCli> system_tailscale();
// A Tailnet, or the reason why the node cannot use Tailscale now.
std::expected<Tailnet, std::string> tailnet_now(const tovrel::node::funnel::TailscaleCli& cli, bool serve_tcp);

CommandResult command(std::span<const std::string> args);
CommandResult run(const ServeOptions& options);

}  // namespace tovrel_relay::node::serve
