// The tunnel service: keeps the node reachable through Tovrel Connect without an open port.
// Its loop thread "tovrel-tunnel" registers the node when needed, opens the WebSocket to the
// service (TLS, or plain TCP to a loopback "http://" origin), serves the link's streams until
// it ends and then reconnects with backoff and jitter; "tovrel-tunnel-ping" pings each link
// and cuts one that falls silent; "tovrel-tunnel-acme", when the setup has ACME options,
// keeps a public certificate for the node's public name.
//
// Thread-safety: `TunnelHandle::status` and `TunnelHandle::stop` may be called from any
// thread; every wait of the service is cut into 25 ms slices, so a stop is seen at once and
// `stop` waits at most 2 s for the service's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/http.hpp"
#include "common/socket.hpp"
#include "net/certificate.hpp"
#include "net/sealed_key.hpp"
#include "net/serving.hpp"
#include "node/acme/client.hpp"
#include "node/tunnel_link/registration.hpp"

namespace tovrel::node::tunnel {

inline constexpr std::string_view kTunnelPath = "/v1/tunnel/node";
inline constexpr auto kConnectDeadline = std::chrono::seconds(20);
inline constexpr auto kWriteTimeout = std::chrono::seconds(20);
inline constexpr auto kStopGrace = std::chrono::seconds(2);
inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kMostBackoff = std::chrono::seconds(60);
inline constexpr auto kLongLink = std::chrono::seconds(60);
inline constexpr auto kLimitWait = std::chrono::seconds(900);
inline constexpr auto kReplacedWait = std::chrono::seconds(300);
inline constexpr auto kOfflinePoll = std::chrono::seconds(1);
inline constexpr std::string_view kPingPayload = "tovrel";

// What the tunnel runs with; a copy shares the authentication, the clock and the TLS client.
struct ConnectSetup {
  net::tls_front::FrontLimits limits;
  std::string zone;
  std::optional<acme::AcmeOptions> acme;  // none: no certificate is ever requested
  std::chrono::milliseconds ping_every{30'000};
  std::chrono::milliseconds ping_timeout{90'000};
  std::shared_ptr<TunnelAuth> auth;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const http::TlsClient> tls;  // none: the standard verified client

  // The configured zone and ACME options, a new system clock.
  static ConnectSetup make(std::shared_ptr<TunnelAuth> auth);
};

struct CertState {
  enum class Kind : std::uint8_t { Requesting, Valid, Problem };
  Kind kind = Kind::Problem;
  std::uint64_t not_after = 0;  // Valid
  std::string problem;          // Problem
  bool operator==(const CertState&) const = default;
};

struct TunnelState {
  enum class Kind : std::uint8_t { Off, Starting, Online, Failed, NeedsAccount };
  Kind kind = Kind::Starting;
  std::string reason;  // Failed
  bool operator==(const TunnelState&) const = default;
};

struct TunnelStatus {
  std::optional<std::string> public_name;
  std::optional<std::string> mcp_url;
  CertState cert{CertState::Kind::Problem, 0, "the node is not registered yet"};
  TunnelState state;
  std::optional<std::chrono::milliseconds> connected_since;  // of the tunnel clock; kept after the link ends
  std::uint64_t streams = 0;                                 // of the current link
  std::uint64_t attempts = 0;
  std::uint64_t connections = 0;
};

struct Shared;

// A running tunnel; dropping it stops the tunnel.
class TunnelHandle {
 public:
  TunnelHandle(TunnelHandle&&) noexcept = default;
  TunnelHandle& operator=(TunnelHandle&&) = delete;
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;
  ~TunnelHandle();

  TunnelStatus status() const;
  // Closes the link and lets the threads that have not ended within 2 s run out alone.
  void stop();

  // A thread whose end `stop` can see without joining it.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

 private:
  friend struct Tunnel;
  TunnelHandle(std::shared_ptr<Shared> shared, std::shared_ptr<TunnelAuth> auth)
      : shared_(std::move(shared)), auth_(std::move(auth)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TunnelAuth> auth_;
  std::optional<Worker> loop_;
  std::optional<Worker> renewal_;
};

struct Tunnel {
  ConnectSetup setup;
  std::filesystem::path node_dir;
  std::string node_name;  // sent when registering
  net::certificate::NodeCertificate node_certificate;
  std::optional<io::SocketAddr> device_upstream;
  std::optional<io::SocketAddr> public_upstream;
  std::shared_ptr<const net::sealed_key::SealKey> seal_key;

  // Starts the service's threads; no network exchange happens on the calling thread.
  static std::expected<TunnelHandle, std::string> start(Tunnel tunnel);
};

// A duration between half of `full` and all of it, in whole milliseconds.
std::chrono::milliseconds jitter(std::chrono::milliseconds full);

}  // namespace tovrel::node::tunnel
