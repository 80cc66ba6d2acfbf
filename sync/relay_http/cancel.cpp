/*
 * Keeps the table of loopback routes by origin and the list of sockets a `Cancel` can cut. A
 * request registers its socket with `hold`, and a `Held` gives the number back through `release`
 * when dropped. `close` takes the whole list, after which later calls to `hold` are refused.
 */
#include "sync/relay_http/cancel.hpp"

#include <map>
#include <string>

#include <netinet/in.h>

namespace tovrel::sync::relay_http {
namespace {

bool loopback_route(const io::SocketAddr& address) {
  if (address.port() == 0) return false;
  if (address.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

struct Routes {
  std::mutex mutex;
  std::map<std::string, io::SocketAddr, std::less<>> by_origin;
};

Routes& routes() {
  static Routes table;
  return table;
}

}  // namespace

void Cancel::close() {
  // Set before the list is taken: a `hold` that locks earlier is in the list, and one that locks
  // later sees the flag. Reversed, a socket could slip in between and stay open.
  closed_.store(true, std::memory_order_release);
  std::vector<std::pair<std::uint64_t, io::Socket>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(in_flight_);
  }
  for (auto& [number, socket] : taken) {
    // Shutting down ends the connection shared with the request's own socket; closing the
    // duplicate alone would not wake a blocked reader.
    socket.shutdown_both();
    socket.close();
  }
}

std::optional<std::uint64_t> Cancel::hold(const io::Socket& socket) {
  std::lock_guard lock(mutex_);
  if (closed_.load(std::memory_order_acquire)) {
    socket.shutdown_both();
    return std::nullopt;
  }
  auto duplicate = socket.duplicate();
  if (!duplicate) return std::nullopt;
  auto number = next_.fetch_add(1, std::memory_order_relaxed);
  in_flight_.emplace_back(number, std::move(*duplicate));
  return number;
}

void Cancel::release(std::uint64_t number) {
  // Declared outside the lock so that the duplicate closes after the mutex is freed. After `close`
  // the number is simply not found.
  std::vector<io::Socket> removed;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(in_flight_, [&](auto& entry) {
      if (entry.first != number) return false;
      removed.push_back(std::move(entry.second));
      return true;
    });
  }
}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // Gives up its own registration first, then empties `other`, so each number is released once.
    reset();
    cancel_ = std::exchange(other.cancel_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

void Held::reset() {
  if (cancel_ != nullptr) cancel_->release(number_);
  cancel_ = nullptr;
}

SyncStatus set_local_route(std::string_view origin, const io::SocketAddr& address) {
  if (!loopback_route(address)) return fail(SyncErrorKind::InvalidRelayAddress);
  auto url = RelayUrl::parse(origin);
  if (!url) return fail(url.error());
  auto& table = routes();
  std::lock_guard lock(table.mutex);
  // Keyed by the parsed origin, which is also what `local_route` looks up.
  table.by_origin.insert_or_assign(url->origin, address);
  return {};
}

void clear_local_route(std::string_view origin) {
  auto url = RelayUrl::parse(origin);
  if (!url) return;
  auto& table = routes();
  std::lock_guard lock(table.mutex);
  table.by_origin.erase(url->origin);
}

std::optional<io::SocketAddr> local_route(const RelayUrl& url) {
  auto& table = routes();
  std::lock_guard lock(table.mutex);
  auto it = table.by_origin.find(url.origin);
  if (it == table.by_origin.end() || !loopback_route(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace tovrel::sync::relay_http
