#include "net/limits.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "common/random.hpp"

namespace tovrel::net::limits {
namespace detail {

std::size_t hash_seed() {
  static const std::size_t seed = [] {
    std::array<std::uint8_t, sizeof(std::size_t)> bytes{};
    // Without entropy the hash is merely predictable; admission still works.
    (void)fill_random(bytes);
    std::size_t s = 0;
    for (auto b : bytes) s = s << 8 | b;
    return s;
  }();
  return seed;
}

std::size_t SeededHash::operator()(const std::string& key) const {
  return std::hash<std::string>{}(key) ^ (hash_seed() * 0x9e3779b97f4a7c15ULL);
}

std::size_t SeededHash::operator()(const IpAddr& key) const {
  std::size_t h = hash_seed();
  h ^= key.is_v6() ? 0x51 : 0x17;
  for (std::uint8_t b : key.bytes()) h = (h ^ b) * 1099511628211ULL;
  return h;
}

}  // namespace detail

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : table_(std::move(other.table_)), id_(other.id_), address_(other.address_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = other.id_;
    address_ = other.address_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (!table_) return;
  table_->release(id_, address_);
  table_.reset();
}

std::shared_ptr<Connections> Connections::create(std::size_t max_total, std::size_t max_per_address, bool fair) {
  return std::shared_ptr<Connections>(new Connections(max_total, max_per_address, fair));
}

std::size_t Connections::share_locked() const {
  const std::size_t free = max_total_ > open_ ? max_total_ - open_ : 0;
  if (!fair_ || max_total_ == 0 || 2 * free >= max_total_) return max_per_address_;
  // Falls in step with the free places: an address that holds one already stays out of the
  // last max_total / (2 * max_per_address) of them.
  const std::size_t share = (2 * free * max_per_address_ + max_total_ - 1) / max_total_;
  return std::clamp<std::size_t>(share, 1, max_per_address_);
}

Connections::~Connections() {
  for (auto& [id, fd] : sockets_) ::close(fd);
}

std::optional<ConnectionSlot> Connections::admit(const IpAddr& address, int fd) {
  std::unique_lock lock(mutex_);
  auto it = per_address_.find(address);
  std::size_t from_address = it == per_address_.end() ? 0 : it->second;
  if (open_ >= max_total_ || from_address >= max_per_address_ || (from_address > 0 && from_address >= share_locked())) {
    lock.unlock();
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  ++open_;
  ++per_address_[address];
  std::uint64_t id = next_id_++;
  sockets_[id] = fd;
  return ConnectionSlot(shared_from_this(), id, address);
}

void Connections::release(std::uint64_t id, const IpAddr& address) {
  std::lock_guard lock(mutex_);
  if (open_ > 0) --open_;
  if (auto s = sockets_.find(id); s != sockets_.end()) {
    if (s->second >= 0) ::close(s->second);
    sockets_.erase(s);
  }
  if (auto a = per_address_.find(address); a != per_address_.end()) {
    if (a->second <= 1) {
      per_address_.erase(a);
    } else {
      --a->second;
    }
  }
}

void Connections::shutdown_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, fd] : sockets_) ::shutdown(fd, SHUT_RDWR);
}

bool Connections::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_ == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t Connections::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace tovrel::net::limits
