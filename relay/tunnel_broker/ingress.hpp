// The relay's public ingress: a TLS listener that routes each connection by the server name
// of its first ClientHello, and a plain-HTTP listener for ACME http-01 challenges routed by
// their Host, both to the node that owns the name, through the tunnel broker. The relay
// never looks into a TLS session. Each listener limits new connections per client address
// and connections in their opening phase, of which each address has a share; when they
// are all taken, one that has waited a moment for its client's first bytes gives its place
// to a newcomer, and one of an address holding several gives it at once to an address
// holding none.
//
// Thread-safety: one "ingress-accept" thread per listener and one "ingress-conn" thread per
// connection in its opening phase; the handle is used by its owner alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/socket.hpp"
#include "relay/tunnel_broker/broker.hpp"
#include "relay/tunnel_broker/threads.hpp"

namespace tovrel_relay::server::ingress {

enum class ListenerKind : std::uint8_t { Tls = 0, Acme = 1 };

struct IngressOptions {
  std::chrono::milliseconds handshake_time{5'000};
  std::size_t address_table_size = 65'536;
  std::size_t connection_cap = 256;
  std::uint32_t per_address_rate = 30;  // new connections per address per minute
};

// New connections per client address (an IPv6 client by its /64) in windows of whole minutes.
class AddressLimiter {
 public:
  explicit AddressLimiter(const IngressOptions& options)
      : made_(std::chrono::steady_clock::now()), table_size_(options.address_table_size), rate_(options.per_address_rate) {}
  bool allow(const tovrel::io::SocketAddr& peer);
  // The same at a given minute since the limiter was made.
  bool allow_at(const tovrel::io::SocketAddr& peer, std::uint64_t minute);

  // The IPv4-mapped form of an IPv4 address, the /64 prefix of any other IPv6 address.
  using Key = std::array<std::uint8_t, 16>;

 private:
  std::chrono::steady_clock::time_point made_;
  std::size_t table_size_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::map<Key, std::pair<std::uint64_t, std::uint32_t>> table_;
};

// A running listener; dropping it stops the accept thread and joins it. Connections already
// handed to the broker go on.
class IngressHandle {
 public:
  IngressHandle(tovrel::io::SocketAddr local, std::shared_ptr<std::atomic<bool>> stop,
                std::unique_ptr<tunnel::ThreadSet> threads)
      : local_(local), stop_(std::move(stop)), threads_(std::move(threads)) {}
  IngressHandle(IngressHandle&&) noexcept = default;
  IngressHandle& operator=(IngressHandle&&) noexcept = default;
  ~IngressHandle();

  const tovrel::io::SocketAddr& local_addr() const { return local_; }
  // Sets the stop flag and wakes the accept thread with one connection of its own.
  void stop();

 private:
  tovrel::io::SocketAddr local_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::unique_ptr<tunnel::ThreadSet> threads_;
};

// Serves a bound listener; the local address's or the thread's failure as an I/O error.
tovrel::io::IoResult<IngressHandle> serve(tovrel::io::Socket listener, const tunnel::Broker& broker,
                                          const IngressOptions& options, ListenerKind kind);

}  // namespace tovrel_relay::server::ingress
