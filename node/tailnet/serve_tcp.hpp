// A Tailscale Serve TCP forward from a tailnet port to the node's front on loopback: read,
// added only when the port is free, removed only when it is exactly ours. Ports 443, 8443
// and 10000 (Funnel's) are never touched. Every operation asks Tailscale afresh.
//
// `ServeTcp` holds no lock; Tailscale's own serve configuration is the only shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/address.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel::node::tailnet {

struct ServeAbsent {};
struct ServeOurs {};
struct ServeOther {
  std::string text;  // at most 80 characters
};
using ServeTcpState = std::variant<ServeAbsent, ServeOurs, ServeOther>;

struct ServeTcpError {
  enum class Kind : std::uint8_t { NotInstalled, ReservedPort, NoLoopbackPort, PortTaken, Unreadable, NotChanged };
  Kind kind = Kind::NotInstalled;
  std::uint16_t port = 0;  // ReservedPort
  std::string text;        // PortTaken, Unreadable, NotChanged

  std::string message() const;
};

// The value of the first entry (in key order) whose key is the port or ends with ":port".
const nlohmann::json* port_entry(const nlohmann::json* value, std::uint16_t port);
// `target` is "127.0.0.1:" and the local port; the error is a short text.
std::expected<ServeTcpState, std::string> parse_serve_tcp(std::string_view text, std::uint16_t tailnet_port,
                                                          std::string_view target);

// This machine's tailnet addresses now, from Tailscale's status; empty when it is missing,
// fails or does not run.
std::vector<net::IpAddr> system_addresses(const funnel::TailscaleCli& cli);

class ServeTcp {
 public:
  explicit ServeTcp(std::shared_ptr<const funnel::TailscaleCli> cli) : cli_(std::move(cli)) {}

  std::expected<ServeTcpState, ServeTcpError> state(std::uint16_t tailnet_port, std::uint16_t local_port) const;
  std::expected<void, ServeTcpError> enable(std::uint16_t tailnet_port, std::uint16_t local_port) const;
  // Whether a forward of ours was removed.
  std::expected<bool, ServeTcpError> disable(std::uint16_t tailnet_port, std::uint16_t local_port) const;
  std::expected<bool, ServeTcpError> clear_stale(std::uint16_t tailnet_port,
                                                 std::optional<std::uint16_t> stale_local_port) const;
  // True unless the forward is known to send PROXY headers.
  bool without_peer_addresses(std::uint16_t tailnet_port) const;

 private:
  std::shared_ptr<const funnel::TailscaleCli> cli_;
};

}  // namespace tovrel::node::tailnet
