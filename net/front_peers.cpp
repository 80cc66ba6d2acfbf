/*
 * Remembers, for each TCP connection from the front to a server, whether it carries a client
 * address or a tunnel stream. Registering stores the origin under the pair of endpoints and
 * returns a `PeerEntry`, whose destruction erases it. The server's lookups go through `find`,
 * which copies the origin out under the table's mutex, so a result stays valid after the entry is
 * gone.
 */
#include "net/front_peers.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <netinet/in.h>

namespace tovrel::net::front_peers {
namespace {

// The two ends are mixed differently, so a swapped pair usually hashes to another value. A
// collision costs only time, since the map still compares whole keys.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    IpAddrHash h;
    std::size_t a = h(k.first.ip) ^ (std::size_t{k.first.port} << 1);
    std::size_t b = h(k.second.ip) ^ (std::size_t{k.second.port} << 17);
    return a * 31 + b;
  }
};

using Origin = std::variant<IpAddr, TunnelOrigin>;

struct Table {
  std::mutex mutex;
  std::unordered_map<Key, Origin, KeyHash> entries;
};

Table& table() {
  static Table t;  // created once, race-free, by the first operation
  return t;
}

// The first origin gets 1, and concurrent callers get different numbers without the table's lock.
std::atomic<std::uint64_t> g_sequence{1};

Endpoint endpoint(const io::SocketAddr& addr) { return Endpoint{IpAddr::of(addr).canonical(), addr.port()}; }

PeerEntry store(Key k, Origin origin) {
  auto& t = table();
  {
    std::lock_guard lock(t.mutex);
    // The key is copied here because the returned entry needs it for erasing.
    t.entries.insert_or_assign(k, std::move(origin));
  }
  return PeerEntry(std::move(k));
}

std::optional<Origin> find(const io::SocketAddr& a, const io::SocketAddr& b) {
  Key k = key(a, b);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(k);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The order counts: the front's end comes first. On the server's side of the connection that end
// is the remote one, which is why the lookups pass `remote` before `local`.
Key key(const io::SocketAddr& front, const io::SocketAddr& server) { return {endpoint(front), endpoint(server)}; }

PeerEntry& PeerEntry::operator=(PeerEntry&& other) noexcept {
  if (this != &other) {
    PeerEntry dropped(std::move(*this));
    key_ = std::move(other.key_);
    // Emptied by hand, because the destructor of `other` erases the key it still holds and would
    // remove the entry that this object now owns.
    other.key_.reset();
  }
  return *this;
}

PeerEntry::~PeerEntry() {
  if (!key_) return;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.entries.erase(*key_);
}

PeerEntry register_client(const io::SocketAddr& front, const io::SocketAddr& server, const IpAddr& client) {
  return store(key(front, server), client.canonical());
}

TunnelOrigin tunnel_origin(std::optional<std::string> name) { return TunnelOrigin{std::move(name), g_sequence.fetch_add(1)}; }

PeerEntry register_tunnel_named(const io::SocketAddr& front, const io::SocketAddr& server,
                                std::optional<std::string> name) {
  return store(key(front, server), tunnel_origin(std::move(name)));
}

std::optional<IpAddr> peer_of(const io::SocketAddr& remote, const io::SocketAddr& local) {
  auto origin = find(remote, local);
  // A tunnel stream has no client address to give, so it yields nothing here, just like an unknown
  // connection.
  if (!origin || !std::holds_alternative<IpAddr>(*origin)) return std::nullopt;
  return std::get<IpAddr>(*origin);
}

std::optional<TunnelOrigin> tunnel_stream(const io::SocketAddr& remote, const io::SocketAddr& local) {
  auto origin = find(remote, local);
  if (!origin || !std::holds_alternative<TunnelOrigin>(*origin)) return std::nullopt;
  return std::get<TunnelOrigin>(*origin);
}

bool is_tunnel(const io::SocketAddr& remote, const io::SocketAddr& local) {
  return tunnel_stream(remote, local).has_value();
}

bool is_front(const io::SocketAddr& remote, const io::SocketAddr& local) {
  return is_tunnel(remote, local) || peer_of(remote, local).has_value();
}

}  // namespace tovrel::net::front_peers
