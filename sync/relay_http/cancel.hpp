// Two process-wide mechanisms of the relay transport:
// - local routes: when this computer runs the node that serves an origin, requests for that
//   origin go in plain TCP to the node's loopback listener and stay on this machine;
// - cancel handles: closing a `Cancel` shuts down every socket its requests have open, so a
//   thread blocked in a long poll returns promptly with an error.
//
// Thread-safety: the route table and each `Cancel` have one mutex each, held for one list
// or map operation and never during I/O. `close` may be called from any thread, any number
// of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/socket.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::sync::relay_http {

class Held;

class Cancel {
 public:
  static std::shared_ptr<Cancel> make() { return std::make_shared<Cancel>(); }

  // Closes the handle for good and shuts down every registered socket.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Registers a duplicate of the socket while it is in use and gives its number. On a
  // closed handle the socket is shut down and nothing is registered. A duplicate that
  // cannot be made is refused as well: a request that `close` could not cut would hold its
  // caller for a whole long poll after a cancel.
  std::optional<std::uint64_t> hold(const io::Socket& socket);
  // Removes the entry of a registration and closes its duplicate.
  void release(std::uint64_t number);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, io::Socket>> in_flight_;
  std::atomic<std::uint64_t> next_{1};
  std::atomic<bool> closed_{false};
};

// One registration with a request's handle, removed when dropped; empty without a handle.
// Never outlives its request.
class Held {
 public:
  Held() = default;
  Held(Cancel* cancel, std::uint64_t number) : cancel_(cancel), number_(number) {}
  Held(Held&& other) noexcept { *this = std::move(other); }
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { reset(); }

  void reset();

 private:
  Cancel* cancel_ = nullptr;
  std::uint64_t number_ = 0;
};

// Registers or replaces the route of an origin; the address must be 127.x.y.z or ::1 with
// a port other than 0.
SyncStatus set_local_route(std::string_view origin, const io::SocketAddr& address);
// Removes the route of an origin; a text that does not parse is ignored.
void clear_local_route(std::string_view origin);
std::optional<io::SocketAddr> local_route(const RelayUrl& url);

}  // namespace tovrel::sync::relay_http
