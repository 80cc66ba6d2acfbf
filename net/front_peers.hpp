// The front peer table: for each loopback connection that the TLS front opens to the
// relay's HTTP server, where its traffic really comes from (a client address, or the
// tunnel with the server name the client asked for). One table per process; the front's
// connection threads register, the HTTP server's threads look up. A server of the same
// process gets these facts with the connection instead (net/front_handoff). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/socket.hpp"
#include "net/address.hpp"

namespace tovrel::net::front_peers {

// One end of a loopback connection, mapped IPv6 in IPv4 form and without flow label or scope.
struct Endpoint {
  IpAddr ip;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// (front end, server end) of one loopback connection.
using Key = std::pair<Endpoint, Endpoint>;

struct TunnelOrigin {
  std::optional<std::string> name;  // the server name of the client's TLS hello
  std::uint64_t sequence = 0;
  friend bool operator==(const TunnelOrigin&, const TunnelOrigin&) = default;
};

Key key(const io::SocketAddr& front, const io::SocketAddr& server);

// A tunnel stream's origin with a sequence number no other stream of this process has.
TunnelOrigin tunnel_origin(std::optional<std::string> name);

// Removes its key's entry when dropped. Move-only.
class PeerEntry {
 public:
  explicit PeerEntry(Key key) : key_(std::move(key)) {}
  PeerEntry(PeerEntry&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
  PeerEntry& operator=(PeerEntry&& other) noexcept;
  PeerEntry(const PeerEntry&) = delete;
  PeerEntry& operator=(const PeerEntry&) = delete;
  ~PeerEntry();

 private:
  std::optional<Key> key_;
};

// Registration passes the front socket's own address first and the HTTP server's second;
// an entry already under the key is replaced.
[[nodiscard]] PeerEntry register_client(const io::SocketAddr& front, const io::SocketAddr& server, const IpAddr& client);
[[nodiscard]] PeerEntry register_tunnel_named(const io::SocketAddr& front, const io::SocketAddr& server,
                                              std::optional<std::string> name);

// Lookups from the server's side pass the connection's remote address first, its local second.
std::optional<IpAddr> peer_of(const io::SocketAddr& remote, const io::SocketAddr& local);
std::optional<TunnelOrigin> tunnel_stream(const io::SocketAddr& remote, const io::SocketAddr& local);
bool is_tunnel(const io::SocketAddr& remote, const io::SocketAddr& local);
// Whether the node's front forwarded the connection, from a listener or the tunnel: such
// connections are bounded by the front's own limits and may stay open for more requests.
bool is_front(const io::SocketAddr& remote, const io::SocketAddr& local);

}  // namespace tovrel::net::front_peers
