/*
 * Finds out how this computer can be reached on the tailnet and runs a TLS front there that passes
 * connections on to the node's local listener. find() describes the place, certificate() loads or
 * makes what the front presents, and TailnetRoute::start takes both in its request. Where the
 * tailnet address is not one the front can bind, the front listens on a local port and Tailscale
 * Serve forwards to it. start sets up the front, then the forward, then the origin's route.
 * TailnetRoute owns all three, and release() takes them down in that same order.
 */
#include "node/tailnet/route.hpp"

#include <fmt/format.h>

#include "node/funnel/funnel.hpp"
#include "node/tailnet/serve_tcp.hpp"

namespace tovrel::node::tailnet {
namespace {

NodeError not_connected(std::string_view text) {
  return NodeError::make("tailscale_not_connected",
                         fmt::format("Tailscale is not connected ({}). Open Tailscale and connect.", text));
}

bool contains(const std::vector<net::IpAddr>& list, const net::IpAddr& addr) {
  return std::find(list.begin(), list.end(), addr) != list.end();
}

}  // namespace

// Other places to reach the same node, for example "mac.tail1.ts.net:8444" or "[fd7a::1]:8444".
// The IPv4 address is absent because it forms the origin. A DNS name without a dot is left out.
std::vector<std::string> TailnetHere::alternatives(std::uint16_t port) const {
  std::vector<std::string> out;
  if (dns_name && dns_name->find('.') != std::string::npos) out.push_back(fmt::format("{}:{}", *dns_name, port));
  if (ipv6) out.push_back(fmt::format("[{}]:{}", ipv6->text(), port));
  return out;
}

// Hosts without ports. Duplicates stay in: when the front can bind the IPv4 address, it stands
// first and again among addresses.
std::vector<std::string> TailnetHere::certificate_names() const {
  std::vector<std::string> out{ipv4.text()};
  if (ipv6) out.push_back(ipv6->text());
  for (const auto& address : addresses) out.push_back(address.text());
  if (dns_name) out.push_back(*dns_name);
  if (loopback) out.emplace_back("127.0.0.1");
  return out;
}

// Runs the status command once and reads its output twice, for the addresses and for the DNS name.
// A command that cannot run counts as Tailscale not installed; one that runs and fails counts as
// not connected.
std::expected<TailnetHere, NodeError> find(const funnel::TailscaleCli& cli) {
  auto out = cli.run({"status", "--json"});
  if (!out) {
    return std::unexpected(NodeError::make(
        "no_tailscale", fmt::format("Tailscale is not installed on this computer. Install it from {}, then sign in.",
                                    kTailscaleSite)));
  }
  if (!out->success) {
    return std::unexpected(
        NodeError::make("tailscale_not_connected", "Tailscale did not answer. Open Tailscale and connect."));
  }
  const auto self = net::tailnet::parse_status(out->stdout_text);
  const auto funnel_status = funnel::parse_status(out->stdout_text);
  if (!self.running) {
    // The other parser may not see the state as down. The pointer is then null and a plain text
    // stands in for the reason.
    const auto* down = std::get_if<funnel::Down>(&funnel_status);
    return std::unexpected(not_connected(down != nullptr ? down->text : "not running"));
  }
  const auto ipv4 = self.ipv4();
  if (!ipv4) return std::unexpected(NodeError::make("tailscale_no_address", "Tailscale gives this computer no IPv4 address."));
  TailnetHere here;
  here.ipv4 = *ipv4;
  // A missing name is no error: the route works by address and has one alternative fewer.
  if (const auto* up = std::get_if<funnel::Up>(&funnel_status)) here.dns_name = up->name;
  const auto local = net::tailnet::addresses(self.addresses, net::tailnet::assigned(self.addresses));
  // The IPv4 address alone decides between binding directly and going through Serve. When binding
  // directly, IPv6 is offered only if it is local too.
  if (contains(local, *ipv4)) {
    here.addresses = local;
    if (auto v6 = self.ipv6(); v6 && contains(local, *v6)) here.ipv6 = v6;
  } else {
    // The address lives inside Tailscale's own network stack: reach the node through Serve.
    here.ipv6 = self.ipv6();
    here.serve_tcp = true;
  }
  return here;
}

// Alongside the certificate, tells whether it is new.
std::expected<FrontCertificate, NodeError> certificate(const std::filesystem::path& node_dir,
                                                       std::span<const std::uint8_t> master_key,
                                                       std::string_view device_name,
                                                       std::span<const std::string> names) {
  using net::certificate::CertificateError;
  using net::certificate::NodeCertificate;
  const auto dir = node_dir / "front";
  std::error_code ec;
  // Has to be asked before load_or_make, which may create the file.
  const bool existed = std::filesystem::exists(dir / "cert.der", ec);
  auto fail = [](const CertificateError& e) {
    return std::unexpected(NodeError::make("node_failed", "The node certificate cannot be made: " + e.message()));
  };
  auto loaded = NodeCertificate::load_or_make(dir, master_key, device_name, names);
  if (loaded) return FrontCertificate{std::move(*loaded), !existed};
  // Only a certificate that does not fit the master key is replaced. Any other failure is returned
  // and the files are not replaced.
  if (loaded.error().kind != CertificateError::Kind::KeyMismatch) return fail(loaded.error());
  auto replaced = NodeCertificate::replace(dir, master_key, device_name, names);
  if (!replaced) return fail(replaced.error());
  return FrontCertificate{std::move(*replaced), true};
}

// Only the two limits per peer differ. start passes serve_tcp as wide, so they are raised when
// connections come through Serve.
net::tls_front::FrontLimits front_limits(bool wide) {
  net::tls_front::FrontLimits limits;
  if (wide) {
    limits.per_peer = 64;
    limits.peer_rate = 480;
  }
  return limits;
}

// Each early return destroys route, whose destructor takes down whatever it holds by then.
std::expected<TailnetRoute, NodeError> TailnetRoute::start(StartRequest request) {
  if (!request.tailnet_listener) {
    return std::unexpected(NodeError::make("node_failed", "The relay of the node has no tailnet listener."));
  }
  const TailnetHere& here = request.here;
  const std::uint16_t port = request.port;
  TailnetRoute route;
  route.origin_ = fmt::format("https://{}:{}", here.ipv4.text(), port);
  route.device_name_ = request.device_name;
  route.listener_ = *request.tailnet_listener;
  route.cli_ = request.cli;
  route.port_ = port;
  route.serve_tcp_ = here.serve_tcp;
  route.routes_ = request.routes;
  // Read now, because the certificate is moved into the options below.
  route.pin_ = request.certificate.pin;

  net::tls_front::FrontOptions options;
  options.limits = front_limits(here.serve_tcp);
  options.addresses = here.addresses;
  options.certificate = std::move(request.certificate);
  options.upstream = *request.tailnet_listener;
  // Behind Serve the tailnet port belongs to Tailscale, so the front asks for port 0 and the
  // system picks a free local one.
  options.port = here.serve_tcp ? 0 : port;
  options.proxy = here.serve_tcp;
  // Loopback replaces limits set above: all connections come from one address, so the limit per
  // peer equals the total of 256.
  if (here.loopback) {
    options.loopback_listen = true;
    options.loopback_peers = true;
    options.limits.max_connections = 256;
    options.limits.per_peer = 256;
    options.limits.peer_rate = 100'000;
  }
  const ServeTcp serve(request.cli);
  // Removes a forward left by an earlier run before a new one is made for this port. The result is
  // dropped, so a failure does not stop the start.
  if (here.serve_tcp && request.stale_local_port && *request.stale_local_port != 0) {
    (void)serve.disable(port, *request.stale_local_port);
  }
  auto front = net::tls_front::start(std::move(options));
  if (!front) {
    const std::string why = net::tls_front::message(front.error());
    if (std::holds_alternative<net::tls_front::ListenError>(front.error())) {
      return std::unexpected(NodeError::make(
          "tailnet_port_taken",
          fmt::format("Port {} on the tailnet address of this computer is taken: {}. Choose another port before the first "
                      "pairing.",
                      port, why)));
    }
    return std::unexpected(NodeError::make("node_failed", "The TLS front of the node did not start: " + why));
  }
  route.front_.emplace(std::move(*front));

  if (here.serve_tcp) {
    const auto bound = route.front_->bound();
    const std::uint16_t local_port = bound.empty() ? 0 : bound.front().port();
    // The front had to start first, since its local port is known only once it is bound. On
    // failure serve_ is still empty, so no forward is taken down that was never made.
    if (auto enabled = serve.enable(port, local_port); !enabled) {
      route.front_->stop();
      route.front_.reset();
      return std::unexpected(NodeError::make(
          "tailnet_serve_failed",
          fmt::format("Tailscale Serve did not forward port {} to the node: {}", port, enabled.error().message())));
    }
    // Kept only after success. stop_front needs both ports to remove this very forward.
    route.serve_ = std::pair(port, local_port);
    route.without_peer_addresses_ = serve.without_peer_addresses(port);
  } else if (!here.loopback) {
    // Without the follow thread the front keeps its first addresses; the route still works.
    auto cli = request.cli;
    (void)route.front_->follow(kFollowInterval, [cli] { return system_addresses(*cli); });
  }
  if (!here.loopback) route.alternatives_ = here.alternatives(port);
  // A missing set function counts as a failure. routed_ is still false, so clear is not called for
  // an origin that was never routed.
  if (!route.routes_.set || !route.routes_.set(route.origin_, request.local_route)) {
    route.stop_front();
    return std::unexpected(NodeError::make("node_failed", "The node origin cannot be routed to the node on this computer."));
  }
  route.routed_ = true;
  return route;
}

// Releases what this object holds before taking over the other's front, forward and route.
TailnetRoute& TailnetRoute::operator=(TailnetRoute&& other) noexcept {
  if (this != &other) {
    release();
    origin_ = std::move(other.origin_);
    alternatives_ = std::move(other.alternatives_);
    device_name_ = std::move(other.device_name_);
    listener_ = other.listener_;
    cli_ = std::move(other.cli_);
    front_ = std::move(other.front_);
    // A moved-from optional still holds a value, so without the reset the other's destructor would
    // stop a front it no longer owns. The exchanges below do the same for the forward and the
    // route.
    other.front_.reset();
    pin_ = other.pin_;
    serve_ = std::exchange(other.serve_, std::nullopt);
    port_ = other.port_;
    routed_ = std::exchange(other.routed_, false);
    serve_tcp_ = other.serve_tcp_;
    without_peer_addresses_ = other.without_peer_addresses_;
    routes_ = std::move(other.routes_);
  }
  return *this;
}

TailnetRoute::~TailnetRoute() { release(); }

// Can be called again without effect, because each part is marked as gone before or while it is
// taken down. origin_ must still be intact here, as clear needs it.
void TailnetRoute::release() {
  stop_front();
  if (routed_) {
    routed_ = false;
    if (routes_.clear) routes_.clear(origin_);
  }
}

// The front stops before its forward is removed. Both members are emptied first, so a second call
// finds nothing to do.
void TailnetRoute::stop_front() {
  if (auto front = std::exchange(front_, std::nullopt)) front->stop();
  if (auto forward = std::exchange(serve_, std::nullopt); forward && cli_) {
    (void)ServeTcp(cli_).disable(forward->first, forward->second);
  }
}

// Empty once the front has stopped.
std::vector<io::SocketAddr> TailnetRoute::bound() const { return front_ ? front_->bound() : std::vector<io::SocketAddr>{}; }

}  // namespace tovrel::node::tailnet
