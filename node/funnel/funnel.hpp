// Tailscale Funnel for the node: Tailscale ends HTTPS for this machine's MagicDNS name on
// the Funnel port and proxies to the node's plain HTTP listener on 127.0.0.1. `Funnel` reads
// the status and serve status, turns the route on and off, never touches a port that serves
// something else, and turns Tailscale's answers into owner-facing errors. Tailscale's texts
// reach the owner only through `clean`.
//
// `Funnel` holds no lock; its port is read atomically at every use.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "node/error.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel::node::funnel {

struct Missing {};
struct Down {
  std::string text;
};
struct Up {
  std::string name;  // lower case, no trailing dot
};
using FunnelStatus = std::variant<Missing, Down, Up>;

struct Absent {};
struct Ours {};
struct Other {
  std::string text;
};
using Route = std::variant<Absent, Ours, Other>;

struct FunnelServeState {
  Route route = Absent{};
  bool funnel = false;        // Funnel is allowed on the Funnel port
  bool public_https = false;  // Funnel is allowed on port 443
};

struct FunnelError {
  enum class Kind : std::uint8_t { NotInstalled, NotConnected, Taken, Public443, Policy, Unreadable, NotOn };
  Kind kind = Kind::NotInstalled;
  std::string text;                     // NotConnected, Taken (the handler), Policy (the reason), Unreadable, NotOn
  std::optional<std::uint16_t> alternative;  // Taken
  std::uint16_t port = 0;               // Taken
  std::optional<std::string> address;   // Policy

  static FunnelError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}, 0, {}}; }
  std::string message() const;
};

// The node error with the code of each kind and the owner's message.
NodeError funnel_error(const FunnelError& error);

std::string clean(std::string_view text, std::size_t max_bytes);
// Never `Missing`.
FunnelStatus parse_status(std::string_view text);
bool funnel_on(const nlohmann::json& configuration, std::uint16_t port);
std::expected<FunnelServeState, FunnelError> parse_serve_status_on(std::string_view text, std::string_view target,
                                                                   std::uint16_t port);
// A refusal by the tailnet's policy, always of kind Policy.
std::optional<FunnelError> parse_refusal(std::string_view text);

inline constexpr std::uint16_t kDefaultFunnelPort = 8443;
inline constexpr std::uint16_t kOtherFunnelPort = 10000;

class Funnel {
 public:
  Funnel(std::shared_ptr<const TailscaleCli> cli, std::shared_ptr<std::atomic<std::uint16_t>> port)
      : cli_(std::move(cli)), port_(std::move(port)) {}

  FunnelStatus status() const;
  std::string origin(std::string_view name) const;
  std::expected<FunnelServeState, FunnelError> serve_state(std::uint16_t local_port) const;
  // The MagicDNS name once the route to the local port is on with Funnel allowed.
  std::expected<std::string, FunnelError> enable(std::uint16_t local_port,
                                                 std::optional<std::uint16_t> stale_local_port) const;
  std::expected<void, FunnelError> turn_off() const;
  // Whether a route of ours was turned off; one that is not ours is never touched.
  std::expected<bool, FunnelError> disable(std::uint16_t local_port) const;

 private:
  std::uint16_t port() const { return port_->load(); }

  std::shared_ptr<const TailscaleCli> cli_;
  std::shared_ptr<std::atomic<std::uint16_t>> port_;
};

}  // namespace tovrel::node::funnel
