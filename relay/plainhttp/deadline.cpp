#include "relay/plainhttp/deadline.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/socket.h>

#include "net/address.hpp"

namespace tovrel_relay::plainhttp {

using tovrel::io::IoError;
using tovrel::io::IoKind;

Deadline::Deadline(SocketKind kind, tovrel::io::Socket socket, DeadlineTimes times,
                   std::optional<tovrel::io::SocketAddr> local, std::shared_ptr<const KeepAlivePolicy> policy,
                   std::shared_ptr<const tovrel::net::front_handoff::Facts> handed)
    : kind_(kind),
      socket_(std::move(socket)),
      times_(times),
      local_(std::move(local)),
      policy_(std::move(policy)),
      handed_(std::move(handed)) {
  auto now = Clock::now();
  read_deadline_ = now + times_.header;
  handling_deadline_ = now + times_.handling;
}

tovrel::io::IoResult<void> Deadline::before_read() {
  std::optional<std::chrono::milliseconds> released;
  {
    std::lock_guard lock(release_mutex_);
    released = release_timeout_;
  }
  std::lock_guard lock(read_mutex_);
  std::chrono::microseconds allowance{};
  if (released) {
    // A handed-over connection keeps the time-out it was given: a system call before every
    // read cost an upgraded stream one more per message.
    allowance = std::chrono::duration_cast<std::chrono::microseconds>(*released);
  } else {
    const auto remaining = std::max(read_deadline_ - Clock::now(), Clock::duration::zero());
    if (remaining <= Clock::duration::zero()) {
      close(Shut::read);
      return std::unexpected(IoError{IoKind::timed_out, false, false, "request read deadline"});
    }
    // A zero socket time-out would mean no limit: the last microsecond still waits one.
    allowance = std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::min<Clock::duration>(remaining, kSingleReadLimit)),
                         std::chrono::microseconds(1));
  }
  // Far from its deadline every read of a connection gets the same allowance: the socket
  // keeps the one it was given, and a request costs no system call for it.
  if (read_timeout_set_ == allowance) return {};
  auto set = socket_.set_read_timeout(allowance);
  if (set) {
    read_timeout_set_ = allowance;
  } else {
    read_timeout_set_.reset();
  }
  return set;
}

void Deadline::next_request() {
  phase_.store(Phase::head);
  auto now = Clock::now();
  {
    std::lock_guard lock(read_mutex_);
    read_deadline_ = now + times_.header;
  }
  std::lock_guard lock(handling_mutex_);
  handling_deadline_ = now + times_.handling;
}

void Deadline::body() {
  phase_.store(Phase::request);
  std::lock_guard lock(read_mutex_);
  read_deadline_ = Clock::now() + times_.body;
}

void Deadline::idle_wait() {
  phase_.store(Phase::idle);
  auto wait = policy_ ? policy_->idle_wait : times_.header;
  auto now = Clock::now();
  {
    std::lock_guard lock(read_mutex_);
    read_deadline_ = now + wait;
  }
  std::lock_guard lock(handling_mutex_);
  handling_deadline_ = now + wait + kIdleHandlingGrace;
}

bool Deadline::expired() const {
  std::lock_guard lock(read_mutex_);
  return Clock::now() >= read_deadline_;
}

Clock::time_point Deadline::handle_until() const {
  std::lock_guard lock(handling_mutex_);
  return handling_deadline_;
}

void Deadline::release(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(release_mutex_);
    release_timeout_ = timeout;
  }
  {
    std::lock_guard lock(read_mutex_);
    read_timeout_set_.reset();
  }
  // Failures leave the socket's earlier limits, which are shorter still; a read limit that
  // failed is tried again before the next read.
  const bool read_set = socket_.set_read_timeout(timeout).has_value();
  (void)socket_.set_write_timeout(timeout);
  if (read_set) {
    std::lock_guard lock(read_mutex_);
    read_timeout_set_ = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  }
}

bool Deadline::released() const {
  std::lock_guard lock(release_mutex_);
  return release_timeout_.has_value();
}

void Deadline::close(Shut how) const {
  if (how != Shut::write) input_closed_.store(true);
  switch (how) {
    case Shut::read: ::shutdown(socket_.fd(), SHUT_RD); break;
    case Shut::write: ::shutdown(socket_.fd(), SHUT_WR); break;
    case Shut::both:
      ::shutdown(socket_.fd(), SHUT_WR);
      ::shutdown(socket_.fd(), SHUT_RD);
      break;
  }
}

void Deadline::drain(std::size_t most, std::chrono::milliseconds within) const {
  ::shutdown(socket_.fd(), SHUT_WR);
  const auto until = Clock::now() + within;
  std::array<std::uint8_t, 16384> sink{};
  std::size_t dropped = 0;
  while (dropped < most && !input_closed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd watched{socket_.fd(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const auto n = ::recv(socket_.fd(), sink.data(), std::min(sink.size(), most - dropped), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

bool Deadline::allows(const std::optional<tovrel::io::SocketAddr>& peer) const {
  if (!policy_ || !policy_->admit) return false;
  if (requests_.load() >= policy_->max_requests) return false;
  // Only the front hands connections over, to the listeners it serves: each is a front
  // connection, which the policy's address test would find in the front peer table.
  if (handed_) return true;
  if (!peer || !local_) return false;
  return policy_->admit(*peer, *local_);
}

bool Deadline::input_waiting() const {
  if (kind_ == SocketKind::unix_socket && !handed_) return true;
  // MSG_DONTWAIT rather than switching the descriptor: its other handles are in use on
  // other threads and share the file status flags.
  std::uint8_t byte = 0;
  for (;;) {
    auto n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
  }
}

bool Deadline::peer_gone() const {
  // The server shuts its own reading down once a connection's last request is read, which
  // looks like the peer's end to poll(2); the TCP state tells the peer's FIN apart. A Unix
  // socket has no such state: there only a peer that closed both ways counts, or, for a
  // handed connection, the front's word that its client ended.
  if (handed_ && handed_->client_ended->load()) return true;
  if (kind_ == SocketKind::unix_socket) {
    pollfd watched{socket_.fd(), 0, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  }
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket_.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_CLOSE: return true;
    default: return false;
  }
}

PlaceKey PlaceKey::of(const tovrel::io::SocketAddr& peer) {
  const auto address = tovrel::net::IpAddr::of(peer).canonical();
  PlaceKey key;
  key.v4 = address.is_v4();
  std::copy_n(address.bytes().begin(), address.is_v4() ? 4 : 8, key.bytes.begin());
  return key;
}

std::size_t DeadlineRegistry::prune_locked() {
  std::erase_if(entries, [](const std::weak_ptr<Deadline>& entry) {
    const auto deadline = entry.lock();
    return !deadline || deadline->evicted();
  });
  return entries.size();
}

namespace {

// The connection to close for a newcomer: the oldest that waits for a head or idles and
// is not trusted, among those `within` accepts; null when there is none.
std::shared_ptr<Deadline> yielding(const std::vector<std::weak_ptr<Deadline>>& entries, auto within) {
  std::shared_ptr<Deadline> oldest;
  for (const auto& entry : entries) {
    auto deadline = entry.lock();
    if (!deadline || deadline->trusted() || deadline->released() || deadline->phase() == Deadline::Phase::request) {
      continue;
    }
    if (!within(*deadline)) continue;
    if (!oldest || deadline->opened() < oldest->opened()) oldest = std::move(deadline);
  }
  return oldest;
}

}  // namespace

bool DeadlineRegistry::make_room_locked(const std::optional<PlaceKey>& place, std::size_t most,
                                        std::size_t per_address) {
  const auto same = [&](const Deadline& deadline) { return place && deadline.place() == place; };
  if (place && per_address > 0) {
    const auto held = std::count_if(entries.begin(), entries.end(), [&](const std::weak_ptr<Deadline>& entry) {
      const auto deadline = entry.lock();
      return deadline && !deadline->trusted() && same(*deadline);
    });
    if (static_cast<std::size_t>(held) >= per_address) {
      const auto own = yielding(entries, same);
      if (!own) return false;
      own->evict();
      prune_locked();
    }
  }
  if (entries.size() < most) return true;
  auto giving = yielding(entries, same);
  if (!giving) giving = yielding(entries, [](const Deadline&) { return true; });
  if (!giving) return false;
  giving->evict();
  prune_locked();
  return true;
}

namespace deadline {

namespace {

void reap(DeadlineRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  auto now = Clock::now();
  std::erase_if(registry.entries, [now](const std::weak_ptr<Deadline>& entry) {
    auto deadline = entry.lock();
    if (!deadline || deadline->released()) return true;
    if (deadline->handle_until() > now) return false;
    deadline->close(Shut::both);
    return true;
  });
}

void close_all(DeadlineRegistry& registry) {
  std::vector<std::weak_ptr<Deadline>> entries;
  {
    std::lock_guard lock(registry.mutex);
    entries.swap(registry.entries);
  }
  // A connection handed over by an upgrade belongs to its new owner, also before the
  // reaper's next pass has let go of it.
  for (const auto& entry : entries) {
    if (auto deadline = entry.lock(); deadline && !deadline->released()) deadline->close(Shut::both);
  }
}

}  // namespace

Reaper::Reaper(std::shared_ptr<const std::atomic<bool>> close) : registry_(std::make_shared<DeadlineRegistry>()) {
  thread_ = std::thread([close = std::move(close), registry = registry_] {
    while (!close->load()) {
      reap(*registry);
      std::this_thread::sleep_for(kReaperPeriod);
    }
    close_all(*registry);
  });
}

Reaper::~Reaper() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace deadline

}  // namespace tovrel_relay::plainhttp
