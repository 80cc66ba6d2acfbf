// Connections that the node's TLS front hands to an HTTP server of the same process: a Unix
// stream pair instead of a loopback TCP connection, with the peer facts (the client's
// address, or the tunnel and the server name its client asked for) carried with the
// connection. A server offers itself under the loopback address the front was given as its
// upstream; where none does, the front connects over TCP and registers the connection in
// the front peer table as before. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common/socket.hpp"
#include "net/address.hpp"
#include "net/front_peers.hpp"

namespace tovrel::net::front_handoff {

// Where a handed connection's traffic really comes from.
using Origin = std::variant<IpAddr, front_peers::TunnelOrigin>;

struct Facts {
  Origin origin;
  // Set once the front's client has ended its side or been cut, after every byte it sent
  // reached the stream: what a TCP peer's FIN tells a server. Never null.
  std::shared_ptr<const std::atomic<bool>> client_ended = std::make_shared<std::atomic<bool>>(false);
};

// Takes the server's end of a new stream with its facts; false refuses it (the server is full
// or stopping), and the socket is closed.
using Sink = std::function<bool(io::Socket, Facts)>;

// A server's offer under one address; dropping it withdraws the offer (a hand-off that has
// already taken the sink may still reach it, which the sink must bear). Move-only.
class Offer {
 public:
  Offer() = default;
  explicit Offer(std::uint64_t id) : id_(id) {}
  Offer(Offer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Offer& operator=(Offer&& other) noexcept;
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;
  ~Offer();

 private:
  std::uint64_t id_ = 0;
};

// Offers `sink` for connections to `address` (a loopback address with its port); a later
// offer under the same address replaces it.
[[nodiscard]] Offer offer(const io::SocketAddr& address, Sink sink);

// Nothing when no server of this process takes connections for `upstream`; otherwise the
// front's end of a stream whose other end went to that server with `facts`, or the error
// when the stream could not be made or the server refused it.
std::optional<io::IoResult<io::Socket>> open(const io::SocketAddr& upstream, Facts facts);

}  // namespace tovrel::net::front_handoff
