/*
 * Runs the companion's TLS listener from start to stop. start reads the setting and certificate
 * from the open vault, binds the port and launches one accept thread; that thread filters peers
 * and gives each admitted connection a detached thread, where serve does the handshake, reads one
 * request, passes it to the handler and writes the answer. The handle, the accept loop and the
 * pairing controller share one stop flag. Stopping joins the accept thread before it cuts the
 * connections, so no new one can slip in behind the cut.
 */
#include "desktop/companion_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/thread.hpp"
#include "common/tls.hpp"
#include "common/unique_fd.hpp"
#include "companion/hosts.hpp"
#include "net/serving.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/vault.hpp"

namespace tovrel::companion::server {
namespace {

using Clock = std::chrono::steady_clock;

// The TLS session under the request: the socket's limits follow the current deadline.
class TlsTransport final : public http::Transport {
 public:
  // Keeps a reference to the stream and to the socket inside it, so the stream must outlive the
  // transport and must not be moved meanwhile.
  explicit TlsTransport(tls::Stream& stream) : stream_(stream), timed_(stream.socket()) {}
  void set_deadline(Clock::time_point deadline) override { timed_.set_deadline(deadline); }
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // The time left is set on the socket below TLS, which is where a stalled read or write
    // actually waits.
    if (auto armed = timed_.arm(); !armed) return std::unexpected(armed.error());
    return stream_.read_some(out);
  }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override {
    if (auto armed = timed_.arm(); !armed) return armed;
    return stream_.write_all(data);
  }

 private:
  tls::Stream& stream_;
  http::TimedSocket timed_;
};

// Cuts a TLS handshake that has not ended by its deadline: a limit per read alone let a
// client that trickles its hello hold a slot for as long as it trickled. The watcher shuts
// down its own copy of the descriptor, so it never touches a number the system reused.
class HandshakeDeadline {
 public:
  // Must run while the caller still owns the socket, before it is moved into the handshake. If the
  // descriptor cannot be copied, no watcher starts and armed() is false; if the thread cannot
  // start, serve catches the exception.
  HandshakeDeadline(const io::Socket& socket, Clock::time_point deadline)
      : copy_(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0)) {
    if (!copy_.valid()) return;
    watcher_ = NamedThread("tovrel-companion-handshake", [this, deadline] {
      std::unique_lock lock(mutex_);
      // False only when the deadline came while ended_ was still unset. The predicate covers stray
      // wake-ups and an end set before the wait began. A shutdown acts on the connection itself,
      // not on one descriptor, so it also wakes the handshake blocked on the original.
      if (!ended_changed_.wait_until(lock, deadline, [this] { return ended_; })) ::shutdown(copy_.get(), SHUT_RDWR);
    });
  }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
  ~HandshakeDeadline() {
    {
      // The lock is released before the join, because the watcher has to take the mutex again to
      // leave its wait.
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    watcher_.join();
  }

  // Tells whether a watcher is running; serve does not begin a handshake without one.
  bool armed() const { return watcher_.joinable(); }

 private:
  tovrel::files::UniqueFd copy_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  NamedThread watcher_;  // last: it stops before the members it reads go
};

StartError start_error(StartError::Kind kind, std::string text, std::uint16_t port = 0) {
  return StartError{kind, std::move(text), port};
}

// Sorts a system error into the kinds a caller can tell apart, keeping the system's text and the
// port tried.
StartError from_errno(int err, std::uint16_t port) {
  if (err == EACCES || err == EPERM) return start_error(StartError::Kind::Permission, std::strerror(err), port);
  if (err == EADDRINUSE) return start_error(StartError::Kind::AddressInUse, std::strerror(err), port);
  return start_error(StartError::Kind::Other, std::strerror(err), port);
}

// Opens an IPv4 listener on the given address. On failure the socket closes as it goes out of
// scope, after errno has been turned into the error.
std::expected<io::Socket, StartError> bind_listener(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  io::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(from_errno(errno, port));
  // With address reuse on, a restart can bind again while old connections of the same port are
  // still in their closing wait.
  int one = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  // The four bytes are already in network order, so unlike the port they are copied without
  // conversion.
  std::memcpy(&in.sin_addr, address.data(), address.size());
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
    return std::unexpected(from_errno(errno, port));
  }
  if (::listen(socket.fd(), 64) != 0) return std::unexpected(from_errno(errno, port));
  return socket;
}

// A peer that is this machine itself: loopback, the connection's own address, or any
// address a socket here can bind to.
bool local_peer(const net::IpAddr& peer, const io::Socket& connection) {
  if (peer.is_loopback()) return true;
  // `peer` has to be in canonical form already, as admit passes it, or equal addresses could
  // compare as different.
  if (auto local = connection.local_addr(); local && net::IpAddr::of(*local).canonical() == peer) return true;
  // Port 0 lets the system pick a free one, so the outcome depends on the address and not on a
  // busy port. The datagram socket is only bound; it sends nothing.
  const auto probe_addr = peer.with_port(0);
  io::Socket probe(::socket(probe_addr.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&probe_addr.storage), probe_addr.length) == 0;
}

// After a refused request: the peer's remaining bytes are read and dropped for a short
// while, so that closing does not reset the answer away before the peer reads it.
void drain(http::Transport& transport) {
  // Bounded twice, by time and by bytes, so a peer that keeps sending cannot hold the thread. The
  // last read may go past the byte limit by less than one chunk.
  transport.set_deadline(Clock::now() + kDrainTime);
  std::array<std::uint8_t, http::kReadSize> chunk{};
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto n = transport.read_some(chunk);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// Takes one connection from handshake to close and owns the socket throughout. Every return before
// the answer drops the peer silently: limits that cannot be set, a failed handshake, or a peer
// that went away.
void serve(io::Socket socket, const net::IpAddr& peer, handler::Shared& shared, const tls::ServerConfig& config,
           const http::Timeouts& timeouts) {
  (void)socket.set_no_delay();
  // Each read of the handshake waits at most the head's time, and the whole of it ends then.
  const auto head_limit = std::chrono::duration_cast<std::chrono::microseconds>(timeouts.head);
  if (!socket.set_read_timeout(head_limit) || !socket.set_write_timeout(head_limit)) return;
  // Optional so that the watcher can be ended right after the handshake and not at the end of the
  // function.
  std::optional<HandshakeDeadline> deadline;
  try {
    deadline.emplace(socket, Clock::now() + timeouts.head);
  } catch (const std::system_error&) {
    return;  // unbounded, the handshake is not begun
  }
  if (!deadline->armed()) return;
  auto stream = tls::Stream::accept(std::move(socket), config);
  // Waits for the watcher to finish, so it cannot cut the connection later, while the request is
  // read or the handler is waiting.
  deadline.reset();
  if (!stream) return;
  TlsTransport transport(*stream);
  auto request = http::read_request(transport, timeouts);
  if (!request && !request.error().kind) return;
  http::Response response;
  if (!request) {
    response = http::Response::error(*request.error().kind);
    // A malformed request never reaches the handler, so it is counted against the peer address
    // here; past the limit the answer becomes TooManyRequests.
    if (!shared.per_address->admit(peer)) response = http::Response::error(wire::ErrorKind::TooManyRequests);
  } else {
    response = handler::handle(shared, peer, *request);
  }
  // Starts a fresh limit, since the body's deadline may be long past when the handler had to wait.
  transport.set_deadline(Clock::now() + timeouts.write);
  // The TLS close message follows only a complete answer, so a cut one is not marked as properly
  // ended.
  if (http::write_response(transport, response)) stream->close_notify();
  stream->socket().shutdown_write();
  // Runs after our side has been shut down, when the peer already has the answer and the end of
  // the stream on its way.
  if (!request) drain(transport);
}

// What the accept thread needs, held by shared pointers where connection threads or the handle use
// it too.
struct AcceptLoop {
  io::Socket listener;
  std::shared_ptr<const tls::ServerConfig> config;
  std::shared_ptr<handler::Shared> shared;
  std::shared_ptr<net::limits::Connections> connections;
  std::shared_ptr<std::atomic<bool>> stop;
  http::Timeouts timeouts;
  bool allow_local_peers = false;

  void run() {
    while (!stop->load()) {
      // Waits at most one poll interval, which bounds how long a stop has to wait for this thread
      // to see the flag.
      auto accepted = io::accept_from(listener, kAcceptPoll);
      if (!accepted) {
        // Other errors, such as running out of descriptors, can return at once and repeat; the
        // pause keeps the loop from spinning.
        if (accepted.error().kind != io::IoKind::timed_out) std::this_thread::sleep_for(kAcceptPoll);
        continue;
      }
      admit(std::move(*accepted));
    }
  }

  // Returning early drops the connection without an answer. The checks come before the thread is
  // made, so a refused peer costs none.
  void admit(io::Socket connection) {
    auto peer_addr = connection.peer_addr();
    if (!peer_addr) return;
    const net::IpAddr peer = net::IpAddr::of(*peer_addr).canonical();
    // Tested before the table is asked, so a local peer never takes up a place.
    if (!allow_local_peers && local_peer(peer, connection)) return;
    // The registry keeps its own descriptor, so stopping can cut a connection mid-read.
    const int copy = ::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    auto slot = connections->admit(peer, copy);
    if (!slot) return;
    try {
      // The thread is detached and may outlive the loop, so it owns its connection and slot and
      // copies the shared pointers, the peer and the time limits.
      std::thread([connection = std::move(connection), slot = std::move(*slot), peer, shared = shared,
                   config = config, timeouts = timeouts]() mutable {
        set_thread_name("tovrel-companion-conn");
        // The slot, which stopping waits for, goes back only after the thread's OpenSSL state
        // is freed: a program may exit right after.
        const auto held = std::move(slot);
        {
          // Moved into the inner block so that this thread's hold on the TLS configuration ends,
          // like the connection, before its OpenSSL state is freed below.
          const auto tls = std::move(config);
          serve(std::move(connection), peer, *shared, *tls, timeouts);
        }
        OPENSSL_thread_stop();
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the connection and its slot close here.
    }
  }
};

// The all-zero address means every interface and names no single one, so there is no text to give.
std::optional<std::string> bound_text(const std::array<std::uint8_t, 4>& address) {
  if (address == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

}  // namespace

// Fills in what a caller must supply; the other options, such as the port, the limits and the
// clock, keep their defaults.
CompanionOptions CompanionOptions::make(vault::SharedVaultSlot slot, std::shared_ptr<broker::approvals::ApprovalQueue> queue,
                                        std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> owner_gate,
                                        std::string_view mac_name, std::string app_version,
                                        std::chrono::seconds approval_timeout) {
  CompanionOptions out;
  out.slot = std::move(slot);
  out.queue = std::move(queue);
  out.owner_gate = std::move(owner_gate);
  out.mac_name = hosts::clean_mac_name(mac_name);
  out.app_version = std::move(app_version);
  out.approval_timeout = approval_timeout;
  return out;
}

CompanionHandle::~CompanionHandle() { stop(); }

void CompanionHandle::stop() {
  // A handle without a flag has nothing to stop. The exchange lets only the first call through, so
  // calling stop and then destroying the handle does the work once.
  if (!stop_ || stop_->exchange(true)) return;
  if (controller_) controller_->window().cancel();
  if (accept_) {
    accept_->join();
    accept_.reset();
  }
  if (connections_) {
    // Cutting the connections ends reads that would otherwise run to their deadlines. The wait
    // after it is bounded, so a handler that is still busy cannot block stopping forever.
    connections_->shutdown_all();
    (void)connections_->wait_idle(kStopWait);
  }
}

// Does everything that can fail before the accept thread starts, so most errors return with
// nothing running. The handle it returns must be kept, since destroying it stops the listener.
std::expected<CompanionHandle, StartError> start(CompanionOptions options) {
  std::array<std::uint8_t, 32> epoch{};
  vault::companion::CompanionCertificate certificate;
  std::uint16_t port = 0;
  {
    // One lock covers the checks and the reads, so setting, certificate and epoch belong to the
    // same open vault. It is released before the TLS and socket work.
    std::lock_guard lock(options.slot->mutex);
    vault::Vault* open = options.slot->usable();
    if (open == nullptr) {
      return std::unexpected(
          start_error(StartError::Kind::Refused, "the vault is locked, so the iPhone listener does not start"));
    }
    auto setting = open->companion_setting();
    if (!setting) return std::unexpected(start_error(StartError::Kind::Other, std::string(setting.error().text())));
    // Decided before the certificate is asked for, so a vault with the companion off is not
    // touched further.
    if (!setting->enabled) {
      return std::unexpected(start_error(StartError::Kind::Refused, "the iPhone companion is off in the vault"));
    }
    auto stored = open->ensure_companion_certificate();
    if (!stored) return std::unexpected(start_error(StartError::Kind::Other, std::string(stored.error().text())));
    certificate = std::move(*stored);
    epoch = open->epoch();
    // A port in the options wins over the vault's setting. Port 0 leaves the choice to the system.
    port = options.port.value_or(setting->port);
  }

  auto config = net::tls_front::server_config(certificate.cert_der, certificate.key_pkcs8.bytes());
  if (!config) return std::unexpected(start_error(StartError::Kind::Other, config.error().detail));
  // Hashes the certificate exactly as it is served, so the fingerprint matches what a client
  // computes from the DER bytes in the handshake.
  const auto digest = tovrel::crypto::sha256(certificate.cert_der);
  std::string fingerprint = codec::base64url_encode(digest);
  // The TLS configuration has been built, so this copy of the key is dropped now and not kept
  // until the function returns.
  certificate.key_pkcs8 = SecretBytes();

  auto listener = bind_listener(options.bind_address, port);
  if (!listener) return std::unexpected(listener.error());
  // Asks the socket for its real port, which differs from `port` when that was 0; the handle and
  // the pairing controller use this one.
  auto local = listener->local_addr();
  if (!local) return std::unexpected(start_error(StartError::Kind::Other, local.error().detail, port));

  auto window = options.clock ? std::make_shared<pairing::Pairing>(options.clock) : std::make_shared<pairing::Pairing>();
  // The handler and the controller get the same window object, so a pairing opened through one is
  // seen by the other.
  auto shared = std::make_shared<handler::Shared>(options.slot, options.queue, options.owner_gate, window, epoch);
  shared->mac_name = hosts::clean_mac_name(options.mac_name);
  shared->app_version = options.app_version;
  shared->approval_timeout = options.approval_timeout;
  // Both limiters must exist before the accept thread starts: serve uses per_address without
  // testing it for null.
  shared->per_address = std::make_unique<net::limits::IpRateLimiter>(options.address_limit);
  shared->per_device = std::make_unique<net::limits::TextRateLimiter>(options.device_limit);

  CompanionHandle handle;
  handle.port_ = local->port();
  handle.fingerprint_ = fingerprint;
  // One flag for the handle, the loop and the controller: setting it once is seen by all three.
  handle.stop_ = std::make_shared<std::atomic<bool>>(false);
  // A fair table: past half full an address that holds places already gets fewer, so a few
  // addresses that hold their places and start again when cut cannot keep the phone out.
  handle.connections_ = net::limits::Connections::create(kMaxConnections, kMaxPerAddress, true);
  handle.controller_ = std::make_shared<control::PairingController>(shared->mac_name, fingerprint, handle.port_, window,
                                                                   options.slot, epoch, handle.stop_,
                                                                   options.allow_local_peers, bound_text(options.bind_address));
  // Shared so that the thread's lambda can hold it: the local pointer ends with this function,
  // while the loop runs on.
  auto loop = std::make_shared<AcceptLoop>(AcceptLoop{std::move(*listener),
                                                      std::make_shared<const tls::ServerConfig>(std::move(*config)),
                                                      shared, handle.connections_, handle.stop_, options.timeouts,
                                                      options.allow_local_peers});
  try {
    handle.accept_ = std::make_unique<NamedThread>("tovrel-companion", [loop] { loop->run(); });
  } catch (const std::system_error& e) {
    // The handle is destroyed on this return. Its stop finds no accept thread and no connections,
    // and the listener closes with the loop.
    return std::unexpected(start_error(StartError::Kind::Other, e.what(), port));
  }
  return handle;
}

}  // namespace tovrel::companion::server
