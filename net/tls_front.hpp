// The node's TLS front: listeners on the machine's tailnet addresses (or on 127.0.0.1
// behind Tailscale Serve, reading its PROXY headers), admission within the connection and
// rate limits (a connection past its address's open limit first waits a moment for a place,
// within the refusal budget), and one thread per admitted connection that serves it to the
// relay's HTTP server (handed over in process, or on the loopback). The handle stops
// everything when dropped. Thread-safe: the handle's methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/thread.hpp"
#include "common/socket.hpp"
#include "net/address.hpp"
#include "net/certificate.hpp"
#include "net/proxy_v1.hpp"
#include "net/serving.hpp"

namespace tovrel::net::tls_front {

struct FrontOptions {
  FrontLimits limits;
  std::vector<IpAddr> addresses;  // not used behind Tailscale Serve
  certificate::NodeCertificate certificate;
  io::SocketAddr upstream;  // the relay's HTTP server; loopback only
  std::uint16_t port = 0;   // 0 lets the system pick a port per listener
  bool proxy = false;       // behind Tailscale Serve
  bool loopback_listen = false;
  bool loopback_peers = false;
};

struct NotTailnet {
  IpAddr address;
};
struct NotLoopback {
  io::SocketAddr upstream;
};
struct ConfigError {
  std::string explanation;
};
struct ListenError {
  std::vector<std::pair<io::SocketAddr, io::IoError>> failures;
};
struct StartError {
  std::string explanation;
};
using FrontError = std::variant<NotTailnet, NotLoopback, ConfigError, ListenError, StartError>;

std::string message(const FrontError& error);

// The machine's tailnet addresses now, for the follow thread (Tailscale's status).
using AddressSource = std::function<std::vector<IpAddr>()>;

// The front's shared state; its threads hold it.
struct Shared;

class FrontHandle {
 public:
  FrontHandle(FrontHandle&&) noexcept;
  FrontHandle& operator=(FrontHandle&&) noexcept;
  FrontHandle(const FrontHandle&) = delete;
  FrontHandle& operator=(const FrontHandle&) = delete;
  ~FrontHandle();

  // Stops accepting, closes the listeners, cuts open connections and waits up to 2 seconds
  // for them. A second call does nothing.
  void stop();
  std::vector<io::SocketAddr> bound() const;
  const pin::Pin& pin() const { return pin_; }
  // Re-binds the listeners to `source`'s addresses every `interval` ("tovrel-front-follow").
  // Does nothing behind Tailscale Serve or when a follow thread runs already.
  Expected<void, std::string> follow(std::chrono::milliseconds interval, AddressSource source);

 private:
  friend Expected<FrontHandle, FrontError> start(FrontOptions options);
  FrontHandle(std::shared_ptr<Shared> shared, pin::Pin pin);

  std::shared_ptr<Shared> shared_;
  pin::Pin pin_;
  NamedThread accept_;
  bool following_ = false;
};

// Starts a front: its listeners, then its accept loop ("tovrel-front"). The key bytes of
// the options are wiped whether it starts or not.
Expected<FrontHandle, FrontError> start(FrontOptions options);

// Nothing, or the first address that is neither a tailnet address nor (when allowed) a
// loopback one. Unspecified, multicast and broadcast addresses never pass.
Expected<void, NotTailnet> check_addresses(const std::vector<IpAddr>& addresses, bool loopback_allowed);

}  // namespace tovrel::net::tls_front
