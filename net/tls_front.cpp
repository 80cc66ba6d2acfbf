#include "net/tls_front.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/limits.hpp"

namespace tovrel::net::tls_front {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// One pass of the accept loop takes at most this many connections from each listener.
constexpr int kAcceptBatch = 16;
// The accept loop waits at most this long at a time, so a stop is seen within it.
constexpr milliseconds kAcceptSleep{50};
// The follow thread looks at the stop flag at least this often.
constexpr milliseconds kFollowStep{100};
// How long `stop` waits for open connections to end.
constexpr milliseconds kStopWait{2000};
// Refused clients are told so (a 503 with Retry-After) while the front can afford it: at
// most this many at once, two per address and fewer as the places fill, each within
// kRefusalTime; past that a refused connection is closed without a word. A few addresses
// that never finish their handshakes then cannot take the answers of everyone else.
constexpr std::size_t kRefusalSlots = 32;
constexpr std::size_t kRefusalsPerAddress = 2;
constexpr milliseconds kRefusalTime{2000};
// What a client refused for its open connections is told to wait: places come back as
// soon as its other connections end.
constexpr std::uint64_t kOpenRetrySeconds = 2;

// Declared first in a connection thread's body, before it takes its configuration out of
// the captures: the thread frees its OpenSSL state before its slot goes back, since `stop`
// waits only for the slots and a program may exit right after.
struct EndsOpenSslState {
  EndsOpenSslState() = default;
  EndsOpenSslState(const EndsOpenSslState&) = delete;
  EndsOpenSslState& operator=(const EndsOpenSslState&) = delete;
  ~EndsOpenSslState() { OPENSSL_thread_stop(); }
};

struct Bound {
  io::SocketAddr address;
  // Non-blocking. Shared with the accept loop, which waits on it without the lock; a
  // listener that bind_set drops closes when that wait ends.
  std::shared_ptr<io::Socket> socket;
};

}  // namespace

struct Shared : std::enable_shared_from_this<Shared> {
  FrontLimits limits;
  io::SocketAddr upstream;
  std::uint16_t port = 0;
  std::shared_ptr<limits::Connections> peer_connections;
  std::shared_ptr<limits::Connections> client_connections;
  std::shared_ptr<limits::Connections> refusals;
  // Connections waiting for a place among their address's open ones.
  std::shared_ptr<limits::Connections> waiters;
  limits::IpRateLimiter peer_limiter;
  limits::IpRateLimiter client_limiter;
  std::atomic<bool> stop{false};
  std::mutex config_mutex;
  std::optional<tls::ServerConfig> config;
  mutable std::mutex listeners_mutex;
  std::vector<Bound> listeners;
  bool proxy = false;
  bool loopback_peers = false;
  bool loopback_listen = false;

  Shared(const FrontLimits& l, std::size_t peer_rate, std::size_t client_rate)
      : limits(l), peer_limiter(peer_rate), client_limiter(client_rate) {}

  Expected<std::vector<io::SocketAddr>, ListenError> bind_set(const std::vector<IpAddr>& addresses);
  void accept_loop();
  void admit(io::Socket socket, IpAddr peer);
  void serve(io::Socket socket, IpAddr peer, const std::shared_ptr<limits::ConnectionUse>& use);
  std::optional<tls::ServerConfig> current_config();
  // Tells the refused client so, on a thread of its own when `spawn`, or closes it when
  // the refusal budget is spent.
  void refuse(io::Socket socket, const IpAddr& peer, std::uint64_t retry_after, bool spawn);
  // A place in the refusal budget and the configuration to answer with; nothing, the socket
  // closed, when the budget is spent or the front is stopping.
  std::optional<std::pair<limits::ConnectionSlot, tls::ServerConfig>> refusal_place(io::Socket& socket,
                                                                                    const IpAddr& peer);
  // A connection refused for its address's open connections: waits for a place on a thread
  // of its own (as many per address as may be open), and is served once it has one or
  // refused within the refusal budget.
  void wait_for_place(io::Socket socket, IpAddr peer, std::shared_ptr<limits::ConnectionUse> use);
  std::vector<IpAddr> bound_ips() const;
};

namespace {

// A listening TCP socket on `addr`, non-blocking.
io::IoResult<io::Socket> listen_on(const io::SocketAddr& addr) {
  io::Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(io::io_error_from_errno(errno));
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.storage.ss_family == AF_INET6) ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
      ::listen(s.fd(), 128) != 0) {
    return std::unexpected(io::io_error_from_errno(errno));
  }
  return s;
}

std::vector<IpAddr> unique_canonical(const std::vector<IpAddr>& addresses) {
  std::vector<IpAddr> out;
  for (const auto& a : addresses) {
    IpAddr c = a.canonical();
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

bool never_listenable(const IpAddr& a) { return a.is_unspecified() || a.is_multicast() || a.is_broadcast(); }

void close_now(io::Socket& socket) {
  socket.shutdown_both();
  socket.close();
}

}  // namespace

std::string message(const FrontError& error) {
  struct Visit {
    std::string operator()(const NotTailnet& e) const {
      return e.address.text() + " is not a tailnet address; the front binds only tailnet addresses";
    }
    std::string operator()(const NotLoopback& e) const {
      return "the front forwards only to the loopback, not to " + e.upstream.text();
    }
    std::string operator()(const ConfigError& e) const {
      return "the node certificate does not make a TLS configuration: " + e.explanation;
    }
    std::string operator()(const ListenError& e) const {
      std::string out = "the front could not listen:";
      for (const auto& [addr, err] : e.failures) out += fmt::format(" {}: {};", addr.text(), err.detail);
      return out;
    }
    std::string operator()(const StartError& e) const { return "the front did not start: " + e.explanation; }
  };
  return std::visit(Visit{}, error);
}

Expected<void, NotTailnet> check_addresses(const std::vector<IpAddr>& addresses, bool loopback_allowed) {
  for (const auto& a : addresses) {
    IpAddr c = a.canonical();
    bool ok = !never_listenable(c) && (c.is_tailnet() || (loopback_allowed && c.is_loopback()));
    if (!ok) return std::unexpected(NotTailnet{a});
  }
  return {};
}

Expected<std::vector<io::SocketAddr>, ListenError> Shared::bind_set(const std::vector<IpAddr>& wanted_in) {
  auto wanted = unique_canonical(wanted_in);
  std::lock_guard lock(listeners_mutex);
  if (stop.load()) return std::vector<io::SocketAddr>{};
  std::erase_if(listeners, [&](const Bound& b) {
    return std::find(wanted.begin(), wanted.end(), IpAddr::of(b.address).canonical()) == wanted.end();
  });
  ListenError failures;
  for (const auto& ip : wanted) {
    bool have = std::any_of(listeners.begin(), listeners.end(),
                            [&](const Bound& b) { return IpAddr::of(b.address).canonical() == ip; });
    if (have) continue;
    auto addr = ip.with_port(port);
    auto socket = listen_on(addr);
    if (!socket) {
      failures.failures.emplace_back(addr, socket.error());
      continue;
    }
    auto local = socket->local_addr();
    if (!local) {
      failures.failures.emplace_back(addr, local.error());
      continue;
    }
    listeners.push_back(Bound{*local, std::make_shared<io::Socket>(std::move(*socket))});
  }
  if (!wanted.empty() && listeners.empty()) return std::unexpected(std::move(failures));
  std::vector<io::SocketAddr> out;
  for (const auto& b : listeners) out.push_back(b.address);
  return out;
}

std::vector<IpAddr> Shared::bound_ips() const {
  std::lock_guard lock(listeners_mutex);
  std::vector<IpAddr> out;
  for (const auto& b : listeners) out.push_back(IpAddr::of(b.address).canonical());
  return out;
}

void Shared::accept_loop() {
  while (!stop.load()) {
    std::vector<std::shared_ptr<io::Socket>> open;
    {
      std::lock_guard lock(listeners_mutex);
      for (const auto& b : listeners) open.push_back(b.socket);
    }
    // Waiting on the listeners instead of sleeping: a connection is taken as soon as it
    // arrives, and the stop flag is still seen within one slice.
    std::vector<pollfd> waits;
    for (const auto& s : open) waits.push_back(pollfd{s->fd(), POLLIN, 0});
    if (waits.empty()) {
      std::this_thread::sleep_for(kAcceptSleep);
      continue;
    }
    if (::poll(waits.data(), waits.size(), static_cast<int>(kAcceptSleep.count())) <= 0) continue;
    std::vector<std::pair<io::Socket, IpAddr>> accepted;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      for (int n = 0; n < kAcceptBatch; ++n) {
        io::SocketAddr peer;
        peer.length = sizeof peer.storage;
        int fd = ::accept4(open[i]->fd(), reinterpret_cast<sockaddr*>(&peer.storage), &peer.length, SOCK_CLOEXEC);
        if (fd < 0) break;
        accepted.emplace_back(io::Socket(fd), IpAddr::of(peer).canonical());
      }
    }
    for (auto& [socket, peer] : accepted) admit(std::move(socket), peer);
  }
}

std::optional<tls::ServerConfig> Shared::current_config() {
  std::lock_guard lock(config_mutex);
  return config;
}

std::optional<std::pair<limits::ConnectionSlot, tls::ServerConfig>> Shared::refusal_place(io::Socket& socket,
                                                                                         const IpAddr& peer) {
  int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  std::optional<limits::ConnectionSlot> slot;
  if (fd >= 0) slot = refusals->admit(peer, fd);
  std::optional<tls::ServerConfig> current;
  if (slot) current = current_config();
  if (!current) {
    close_now(socket);
    return std::nullopt;
  }
  return std::pair{std::move(*slot), std::move(*current)};
}

void Shared::refuse(io::Socket socket, const IpAddr& peer, std::uint64_t retry_after, bool spawn) {
  auto place = refusal_place(socket, peer);
  if (!place) return;
  auto slot = std::move(place->first);
  auto current = std::optional(std::move(place->second));
  auto answer = [deadline = Clock::now() + kRefusalTime, retry_after](io::Socket refused, const tls::ServerConfig& tls) {
    TcpConn conn(std::move(refused));
    refuse_stream(conn, tls, deadline, retry_after);
  };
  if (!spawn) return answer(std::move(socket), *current);
  try {
    std::thread([socket = std::move(socket), slot = std::move(slot), keep = std::move(current), answer]() mutable {
      set_thread_name("tovrel-front-no");
      EndsOpenSslState ends;
      const auto held = std::move(keep);  // dropped before the guard ends the thread's state
      answer(std::move(socket), *held);
    }).detach();
  } catch (const std::system_error&) {
    // The slot and the socket were moved into the lambda, which its failure dropped.
  }
}

void Shared::wait_for_place(io::Socket socket, IpAddr peer, std::shared_ptr<limits::ConnectionUse> use) {
  if (limits.place_wait.count() <= 0) return refuse(std::move(socket), peer, kOpenRetrySeconds, true);
  // As many may wait as may be open: an address's kept connections that the relay ends
  // together (its cap on requests per connection) come back together, each before the
  // place of the one it follows is free.
  int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return close_now(socket);
  auto waiting = waiters->admit(peer, fd);
  if (!waiting) return refuse(std::move(socket), peer, kOpenRetrySeconds, true);
  try {
    std::thread([self = shared_from_this(), socket = std::move(socket), peer, waiting = std::move(waiting),
                 use = std::move(use)]() mutable {
      set_thread_name("tovrel-front-wait");
      std::optional<limits::ConnectionSlot> slot;  // given back after the guard below has run
      EndsOpenSslState ends;
      int own = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
      if (own < 0) return close_now(socket);
      slot = self->peer_connections->admit_within(peer, own, self->limits.place_wait, use);
      // A refusal from here on takes its place in the refusal budget, as any other does.
      if (!slot) return self->refuse(std::move(socket), peer, kOpenRetrySeconds, false);
      if (self->stop.load()) return close_now(socket);
      if (!self->peer_limiter.admit(peer)) {
        slot.reset();
        return self->refuse(std::move(socket), peer, std::max<std::uint64_t>(1, self->peer_limiter.retry_after(peer)),
                            false);
      }
      // Served now: its place among the waiting goes back.
      waiting.reset();
      set_thread_name("tovrel-front-conn");
      self->serve(std::move(socket), peer, use);
    }).detach();
  } catch (const std::system_error&) {
    // The slot and the socket were moved into the lambda, which its failure dropped.
  }
}

void Shared::admit(io::Socket socket, IpAddr peer) {
  if (!peer.is_tailnet() && !(loopback_peers && peer.is_loopback())) return close_now(socket);
  // The open-connection check comes first: a connection it refuses spends no rate budget.
  int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);  // the table takes over a descriptor of its own
  if (fd < 0) return;
  // Kept connections between requests give their places to newcomers (see limits::Connections).
  auto use = limits::ConnectionUse::kept();
  auto slot = peer_connections->admit(peer, fd, use);
  if (!slot) return wait_for_place(std::move(socket), peer, std::move(use));
  if (!peer_limiter.admit(peer)) {
    slot.reset();
    return refuse(std::move(socket), peer, std::max<std::uint64_t>(1, peer_limiter.retry_after(peer)), true);
  }
  auto current = current_config();
  if (!current) return;
  try {
    // The thread owns itself: it ends on its own, and `stop` waits for the slots instead.
    std::thread([self = shared_from_this(), socket = std::move(socket), peer, slot = std::move(*slot),
                 keep = std::move(current), use = std::move(use)]() mutable {
      set_thread_name("tovrel-front-conn");
      EndsOpenSslState ends;
      const auto held = std::move(keep);
      self->serve(std::move(socket), peer, use);
    }).detach();
  } catch (const std::system_error&) {
    // The slot and the socket were moved into the lambda, which its failure dropped.
  }
}

void Shared::serve(io::Socket socket, IpAddr peer, const std::shared_ptr<limits::ConnectionUse>& use) {
  (void)socket.set_no_delay();
  auto deadline = Clock::now() + limits.handshake;
  std::optional<IpAddr> client;
  std::optional<limits::ConnectionSlot> client_slot;
  if (proxy) {
    std::vector<std::uint8_t> line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !socket.set_read_timeout(left)) return close_now(socket);
      std::uint8_t byte = 0;
      auto n = socket.read_some(std::span(&byte, 1));
      if (!n || *n == 0) return close_now(socket);
      line.push_back(byte);
      if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') break;
      if (line.size() >= kProxyHeaderMax) return close_now(socket);
    }
    auto header = parse_proxy_v1(line);
    // Only a header that names its client is served: without one, any local process could
    // reach the front as the loopback peer that Tailscale Serve is.
    const auto* from = std::get_if<IpAddr>(&header);
    if (from == nullptr || !from->is_tailnet()) return close_now(socket);
    int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return close_now(socket);
    client_slot = client_connections->admit_within(*from, fd, limits.place_wait, use);
    if (!client_slot) return refuse(std::move(socket), *from, kOpenRetrySeconds, false);
    if (!client_limiter.admit(*from)) {
      client_slot.reset();
      return refuse(std::move(socket), *from, std::max<std::uint64_t>(1, client_limiter.retry_after(*from)), false);
    }
    client = *from;
  }
  auto current = current_config();
  if (!current) return close_now(socket);
  // The handshake's deadline counts from the start of serving, PROXY header included.
  FrontLimits left = limits;
  left.handshake = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  TcpConn conn(std::move(socket));
  serve_stream(conn, *current, upstream, left, stop, ClientOrigin{client.value_or(peer)}, use);
  conn.shutdown(Shut::both);
}

FrontHandle::FrontHandle(std::shared_ptr<Shared> shared, pin::Pin pin) : shared_(std::move(shared)), pin_(pin) {}
FrontHandle::FrontHandle(FrontHandle&&) noexcept = default;

FrontHandle& FrontHandle::operator=(FrontHandle&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    pin_ = other.pin_;
    accept_ = std::move(other.accept_);
    following_ = other.following_;
  }
  return *this;
}

FrontHandle::~FrontHandle() { stop(); }

void FrontHandle::stop() {
  if (!shared_ || shared_->stop.exchange(true)) return;
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard lock(shared_->listeners_mutex);
    shared_->listeners.clear();
  }
  {
    std::lock_guard lock(shared_->config_mutex);
    shared_->config.reset();
  }
  shared_->peer_connections->shutdown_all();
  shared_->refusals->shutdown_all();
  shared_->waiters->shutdown_all();
  (void)shared_->peer_connections->wait_idle(kStopWait);
  (void)shared_->waiters->wait_idle(kStopWait);
  (void)shared_->refusals->wait_idle(kRefusalTime);
}

std::vector<io::SocketAddr> FrontHandle::bound() const {
  std::vector<io::SocketAddr> out;
  if (!shared_) return out;
  std::lock_guard lock(shared_->listeners_mutex);
  for (const auto& b : shared_->listeners) out.push_back(b.address);
  return out;
}

Expected<void, std::string> FrontHandle::follow(milliseconds interval, AddressSource source) {
  if (!shared_ || following_ || shared_->proxy) return {};
  auto step = std::clamp(interval, milliseconds(1), kFollowStep);
  try {
    std::thread([shared = shared_, interval, step, source = std::move(source)] {
      set_thread_name("tovrel-front-follow");
      auto due = Clock::now() + interval;
      while (!shared->stop.load()) {
        std::this_thread::sleep_for(step);
        if (shared->stop.load()) return;
        if (Clock::now() < due) continue;
        due += interval;
        std::vector<IpAddr> kept;
        for (const auto& a : source()) {
          IpAddr c = a.canonical();
          if (never_listenable(c)) continue;
          if (c.is_tailnet() || (shared->loopback_listen && c.is_loopback())) kept.push_back(a);
        }
        auto want = unique_canonical(kept);
        std::sort(want.begin(), want.end());
        auto have = shared->bound_ips();
        std::sort(have.begin(), have.end());
        have.erase(std::unique(have.begin(), have.end()), have.end());
        // A failed re-binding is tried again at the next check.
        if (want != have) (void)shared->bind_set(kept);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  following_ = true;
  return {};
}

Expected<FrontHandle, FrontError> start(FrontOptions options) {
  struct WipeKey {
    SecretBytes& key;
    ~WipeKey() { key = SecretBytes(); }
  } wipe{options.certificate.key_der};
  if (!IpAddr::of(options.upstream).is_loopback()) return std::unexpected(NotLoopback{options.upstream});
  std::vector<IpAddr> addresses;
  if (options.proxy) {
    addresses = {IpAddr::v4({127, 0, 0, 1})};
  } else {
    if (auto ok = check_addresses(options.addresses, options.loopback_listen); !ok) {
      return std::unexpected(ok.error());
    }
    addresses = options.addresses;
  }
  auto config = server_config(options.certificate.cert_der, options.certificate.key_der.bytes());
  if (!config) return std::unexpected(ConfigError{config.error().detail});

  auto shared = std::make_shared<Shared>(options.limits, options.limits.peer_rate, options.limits.client_rate);
  shared->upstream = options.upstream;
  shared->port = options.port;
  // Behind Serve every connection comes from the one Serve daemon: shares are kept by client.
  shared->peer_connections =
      limits::Connections::create(options.limits.max_connections, options.limits.per_peer, !options.proxy);
  shared->client_connections =
      limits::Connections::create(options.limits.max_connections, options.limits.per_client, true);
  shared->refusals = limits::Connections::create(kRefusalSlots, kRefusalsPerAddress, true);
  shared->waiters = limits::Connections::create(options.limits.max_connections, options.limits.per_peer, !options.proxy);
  shared->config = std::move(*config);
  shared->proxy = options.proxy;
  shared->loopback_peers = options.proxy || options.loopback_peers;
  shared->loopback_listen = options.proxy || options.loopback_listen;
  if (auto bound = shared->bind_set(addresses); !bound) return std::unexpected(std::move(bound.error()));

  FrontHandle handle(shared, options.certificate.pin);
  try {
    handle.accept_ = NamedThread("tovrel-front", [shared] { shared->accept_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StartError{e.what()});
  }
  return handle;
}

}  // namespace tovrel::net::tls_front
