// The node's route on the tailnet: where this machine stands on it (`find`), the front's
// certificate and limits, and `TailnetRoute`, which starts the TLS front on the tailnet
// address (or on loopback behind a Tailscale Serve TCP forward when Tailscale does not let
// the node bind that address), routes the node origin to the node on this machine, and
// undoes both. The node calls these from its start and maintenance threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/address.hpp"
#include "net/certificate.hpp"
#include "net/serving.hpp"
#include "net/tls_front.hpp"
#include "node/error.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel::node::tailnet {

// Tailscale's web site, where the owner installs it.
inline constexpr std::string_view kTailscaleSite = "https://tailscale.com/download";
inline constexpr auto kFollowInterval = std::chrono::seconds(5);

struct TailnetHere {
  std::vector<net::IpAddr> addresses;  // the front binds these; empty in Serve mode
  std::optional<std::string> dns_name;
  net::IpAddr ipv4;
  std::optional<net::IpAddr> ipv6;
  bool serve_tcp = false;
  bool loopback = false;  // the node on 127.0.0.1 alone, without Tailscale

  // Other host and port texts the node is reached at: the DNS name, then the IPv6 address.
  std::vector<std::string> alternatives(std::uint16_t port) const;
  // The addresses and the DNS name that a new node certificate names.
  std::vector<std::string> certificate_names() const;
};

std::expected<TailnetHere, NodeError> find(const funnel::TailscaleCli& cli);

struct FrontCertificate {
  net::certificate::NodeCertificate certificate;
  bool is_new = false;  // "cert.der" did not exist before, or the old one was replaced
};
// The front's certificate in "<node dir>/front", made when missing and replaced when its
// key does not open with this node's key.
std::expected<FrontCertificate, NodeError> certificate(const std::filesystem::path& node_dir,
                                                       std::span<const std::uint8_t> master_key,
                                                       std::string_view device_name,
                                                       std::span<const std::string> names = {});

// `wide` is Serve mode, where every peer arrives through Tailscale's one address.
net::tls_front::FrontLimits front_limits(bool wide);

// How the node origin reaches the node on this machine; installed by the node's owner of
// relay connections (the relay HTTP client), which knows the routes.
struct LocalRoutes {
  std::function<bool(std::string_view origin, const io::SocketAddr& address)> set;
  std::function<void(std::string_view origin)> clear;
};

struct StartRequest {
  net::certificate::NodeCertificate certificate;
  std::string device_name;
  std::optional<io::SocketAddr> tailnet_listener;  // the relay's; loopback
  io::SocketAddr local_route;
  TailnetHere here;
  std::shared_ptr<const funnel::TailscaleCli> cli;
  std::optional<std::uint16_t> stale_local_port;
  std::uint16_t port = 0;
  LocalRoutes routes;
};

class TailnetRoute {
 public:
  static std::expected<TailnetRoute, NodeError> start(StartRequest request);

  TailnetRoute(TailnetRoute&& other) noexcept { *this = std::move(other); }
  TailnetRoute& operator=(TailnetRoute&&) noexcept;
  TailnetRoute(const TailnetRoute&) = delete;
  TailnetRoute& operator=(const TailnetRoute&) = delete;
  // Stops the front and the forward, then removes the local route.
  ~TailnetRoute();

  // Stops the front, then removes the forward; a second call does nothing.
  void stop_front();

  const std::string& origin() const { return origin_; }
  const std::vector<std::string>& alternatives() const { return alternatives_; }
  const net::pin::Pin& pin() const { return pin_; }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> serve() const { return serve_; }
  std::uint16_t port() const { return port_; }
  bool serve_tcp() const { return serve_tcp_; }
  bool without_peer_addresses() const { return without_peer_addresses_; }
  std::vector<io::SocketAddr> bound() const;

 private:
  TailnetRoute() = default;
  void release();

  std::string origin_;
  std::vector<std::string> alternatives_;
  std::string device_name_;
  io::SocketAddr listener_;
  std::shared_ptr<const funnel::TailscaleCli> cli_;
  std::optional<net::tls_front::FrontHandle> front_;
  net::pin::Pin pin_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> serve_;
  std::uint16_t port_ = 0;
  bool routed_ = false;
  bool serve_tcp_ = false;
  bool without_peer_addresses_ = false;
  LocalRoutes routes_;
};

}  // namespace tovrel::node::tailnet
