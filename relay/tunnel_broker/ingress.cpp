/*
 * Accepts public connections, reads just enough of each to learn the host name it asks for, and
 * hands it to the tunnel broker with the bytes already read. serve starts one accept thread, which
 * applies the per-address rate, takes an opening place and starts a thread per connection. That
 * thread runs handle_tls or handle_acme under one deadline and gives its place back before the
 * long relaying begins. The accept loop and the handle share the stop flag, which must be set
 * before the loop is woken.
 */
#include "relay/tunnel_broker/ingress.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/limits.hpp"
#include "relay/tunnel_broker/client_hello.hpp"

namespace tovrel_relay::server::ingress {
namespace {

using tovrel::io::IoKind;
using tovrel::io::Socket;
using Clockwork = std::chrono::steady_clock;
using Place = tovrel::net::limits::ConnectionSlot;
using tovrel::net::limits::ConnectionUse;

constexpr std::array<std::uint8_t, 7> kTlsRefusal = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x70};
constexpr std::string_view kAcmeRefusal = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kMaxAcmeHead = 8'192;
constexpr std::size_t kAcmeRead = 1'024;
constexpr auto kRefusalWriteTime = std::chrono::seconds(5);
constexpr auto kWakeConnectTime = std::chrono::milliseconds(200);
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1'000);
// Bounds the shift in accept_loop: without it a long run of errors would shift a 32-bit value by
// 32 or more, which is undefined.
constexpr unsigned kBackoffDoublings = 16;
// Opening places one client address may hold while the listener has room; fewer as it fills.
constexpr std::size_t kOpeningPerAddress = 16;

enum class ReadFailure : std::uint8_t { ClosedEarly, TimedOut, Io };

// Reads until `out` is full, the whole of it before the deadline.
std::optional<ReadFailure> read_until(const Socket& socket, std::span<std::uint8_t> out, Clockwork::time_point deadline) {
  // Each pass sets the read timeout to what is left of the deadline, so a client that sends a byte
  // at a time gains no extra time. Less than a microsecond left rounds to zero and counts as timed
  // out. An empty span succeeds without a read.
  std::size_t got = 0;
  while (got < out.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clockwork::now());
    if (left.count() <= 0) return ReadFailure::TimedOut;
    if (!socket.set_read_timeout(left)) return ReadFailure::Io;
    auto n = socket.read_some(out.subspan(got));
    if (!n) {
      const auto kind = n.error().kind;
      if (kind == IoKind::interrupted) continue;
      if (kind == IoKind::would_block || kind == IoKind::timed_out) return ReadFailure::TimedOut;
      return ReadFailure::Io;
    }
    if (*n == 0) return ReadFailure::ClosedEarly;
    got += *n;
  }
  return std::nullopt;
}

void refuse_tls(Socket& socket) {
  (void)socket.set_write_timeout(kRefusalWriteTime);
  (void)socket.write_all(kTlsRefusal);
  socket.shutdown_both();
  socket.close();
}

void not_found(Socket& socket) {
  (void)socket.set_write_timeout(kRefusalWriteTime);
  (void)socket.write_all({reinterpret_cast<const std::uint8_t*>(kAcmeRefusal.data()), kAcmeRefusal.size()});
  socket.shutdown_write();
  socket.close();
}

// An opening-phase place, given back once. Once the client's first bytes came in full the
// place no longer gives way to newcomers: only a connection still owing them does.
class Slot {
 public:
  Slot(std::optional<Place> place, std::shared_ptr<ConnectionUse> use)
      : place_(std::move(place)), use_(std::move(use)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void arrived() { use_->heard(); }
  void release() { place_.reset(); }

 private:
  std::optional<Place> place_;
  std::shared_ptr<ConnectionUse> use_;
};

void handle_tls(const tunnel::Broker& broker, Socket socket, std::chrono::milliseconds handshake, Slot& slot) {
  // One deadline covers both reads: with 5,000 ms allowed, a header that takes 3,000 ms leaves
  // 2,000 ms for the body.
  const auto deadline = Clockwork::now() + handshake;
  std::vector<std::uint8_t> record(kRecordHeader);
  if (read_until(socket, record, deadline)) return;
  auto length = record_header(record);
  if (!std::holds_alternative<std::size_t>(length)) return;
  // Grows the buffer behind the header instead of starting a new one, because the name parser and
  // the broker both take the record whole, header included.
  record.resize(kRecordHeader + std::get<std::size_t>(length));
  if (read_until(socket, std::span(record).subspan(kRecordHeader), deadline)) return;
  slot.arrived();
  auto name = server_name(record);
  if (const auto* outcome = std::get_if<SniOutcome>(&name)) {
    // These two outcomes get a TLS answer; any other outcome ends the connection without one.
    if (*outcome == SniOutcome::NoServerName || *outcome == SniOutcome::BadName) refuse_tls(socket);
    return;
  }
  auto ticket = broker.open_ingress(std::get<std::string>(name), tunnel::Kind::Public, record, false);
  if (!ticket) {
    // A limit closes the connection without an answer, while any other failure to open is told to
    // the client.
    if (ticket.error().limit) {
      socket.shutdown_both();
      return;
    }
    return refuse_tls(socket);
  }
  // Must come before run_raw, which carries the connection from here on; otherwise long-lived
  // streams would use up the places meant for new clients.
  slot.release();
  broker.run_raw(std::move(*ticket), std::move(socket), true);
}

std::optional<std::string> read_acme_head(const Socket& socket, std::chrono::milliseconds handshake) {
  const auto deadline = Clockwork::now() + handshake;
  std::string head;
  std::array<std::uint8_t, kAcmeRead> buffer{};
  // The size is tested before a read of up to 1,024 bytes, so the head can reach 9,216 bytes
  // before it is given up. The check after the terminator still refuses one above 8,192.
  while (head.size() <= kMaxAcmeHead) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clockwork::now());
    if (left.count() <= 0 || !socket.set_read_timeout(left)) return std::nullopt;
    auto n = socket.read_some(buffer);
    if (!n) {
      if (n.error().kind == IoKind::interrupted) continue;
      return std::nullopt;
    }
    if (*n == 0) return std::nullopt;
    head.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Searches the whole head again, since the four bytes of the terminator may be split between
    // two reads.
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // Bytes after the head would be a body or a second request.
    if (end + 4 != head.size() || head.size() > kMaxAcmeHead) return std::nullopt;
    return head;
  }
  return std::nullopt;
}

void handle_acme(const tunnel::Broker& broker, Socket socket, std::chrono::milliseconds handshake, Slot& slot) {
  auto head = read_acme_head(socket, handshake);
  if (head) slot.arrived();
  auto host = head ? acme_host(*head) : std::nullopt;
  // A late, oversized or unreadable head gets the same 404 as a name the broker does not open, so
  // the client cannot tell these cases apart.
  if (!host) return not_found(socket);
  auto ticket = broker.open_ingress(*host, tunnel::Kind::Acme,
                                    {reinterpret_cast<const std::uint8_t*>(head->data()), head->size()}, true);
  if (!ticket) return not_found(socket);
  slot.release();
  broker.run_raw(std::move(*ticket), std::move(socket), false);
}

// Both the rate limiter and the table of places use this key, so they agree on what one client is.
// A family other than AF_INET is read as IPv6.
AddressLimiter::Key key_of(const tovrel::io::SocketAddr& peer) {
  AddressLimiter::Key key{};
  if (peer.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.storage);
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &v4->sin_addr, 4);
    return key;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer.storage);
  std::memcpy(key.data(), &v6->sin6_addr, 16);
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 client may arrive in mapped form on an IPv6 socket. Its first eight bytes are zero, so
  // cutting it to a /64 would put all such clients under one key.
  if (std::equal(kMapped.begin(), kMapped.end(), key.begin())) return key;
  std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

// The order of members matters: places is built from options, which must be initialised before it.
struct Listening {
  Socket listener;
  tunnel::Broker broker;
  IngressOptions options;
  ListenerKind kind;
  std::shared_ptr<std::atomic<bool>> stop;
  // Connections in their opening phase, each address (an IPv6 client by its /64) with a
  // share that falls as the places fill; one that still owes its first bytes after a moment
  // gives its place to a newcomer when there is no other (the oldest first), and at once to
  // a newcomer from an address holding none if its own address holds several.
  std::shared_ptr<tovrel::net::limits::Connections> places =
      tovrel::net::limits::Connections::create(options.connection_cap, kOpeningPerAddress, true);
  // Not owned: serve sets it before the thread starts, and the accept thread's lambda holds the
  // owner for as long as the loop runs.
  tunnel::ThreadSet* connections = nullptr;
};

void accept_loop(Listening& l) {
  AddressLimiter limiter(l.options);
  unsigned errors = 0;
  for (;;) {
    auto accepted = tovrel::io::accept_from(l.listener);
    // Tested before the result is looked at, so the wake-up connection from stop is not served and
    // a failed accept does not sleep first.
    if (l.stop->load()) return;
    if (!accepted) {
      // Waits 10, 20, 40 ms and so on up to 640 ms, then 1,000 ms each time, so that a lasting
      // error such as a lack of descriptors does not spin the loop. One successful accept starts
      // it over.
      const auto wait = std::min<std::chrono::milliseconds>(kFirstBackoff * (1u << std::min(errors, kBackoffDoublings)),
                                                            kLongestBackoff);
      ++errors;
      std::this_thread::sleep_for(wait);
      continue;
    }
    errors = 0;
    auto peer = accepted->peer_addr();
    // The rate comes before the descriptor copy, the place and the thread, so a refused client
    // costs none of them.
    if (!peer || !limiter.allow(*peer)) continue;
    const int fd = ::fcntl(accepted->fd(), F_DUPFD_CLOEXEC, 0);  // the table takes it over
    if (fd < 0) continue;
    auto use = ConnectionUse::waiting();
    auto place = l.places->admit(tovrel::net::IpAddr::v6(key_of(*peer)), fd, use);
    if (!place) continue;
    // The thread's lambda is not mutable, so it could not move from a socket or place captured by
    // value; through shared pointers it can.
    auto socket = std::make_shared<Socket>(std::move(*accepted));
    auto held = std::make_shared<std::optional<Place>>(std::move(*place));
    (void)l.connections->start("ingress-conn", tunnel::kIngressConnStack,
                               [broker = l.broker, socket, held, use, handshake = l.options.handshake_time,
                                kind = l.kind] {
                                 Slot slot(std::move(*held), use);
                                 if (kind == ListenerKind::Tls) {
                                   handle_tls(broker, std::move(*socket), handshake, slot);
                                 } else {
                                   handle_acme(broker, std::move(*socket), handshake, slot);
                                 }
                               });
    // A thread that did not start dropped its captures, the place among them.
  }
}

}  // namespace

bool AddressLimiter::allow(const tovrel::io::SocketAddr& peer) {
  // Minutes run on the steady clock from the limiter's creation, so a change of the wall clock
  // neither reopens nor prolongs a window.
  const auto minute = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::minutes>(Clockwork::now() - made_).count());
  return allow_at(peer, minute);
}

bool AddressLimiter::allow_at(const tovrel::io::SocketAddr& peer, std::uint64_t minute) {
  const Key key = key_of(peer);
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= table_size_) {
      // Old entries are cleared only when a new address finds the table full. If all entries
      // belong to this minute, the new address is refused while known ones go on being counted.
      std::erase_if(table_, [&](const auto& entry) { return entry.second.first != minute; });
      if (table_.size() >= table_size_) return false;
    }
    it = table_.emplace(key, std::pair{minute, 0u}).first;
  }
  if (it->second.first != minute) it->second = {minute, 0};
  // With a rate of 30, counts 0 to 29 pass and the 31st attempt is refused without being counted.
  // As the windows are fixed, 30 at the end of one minute and 30 at the start of the next all
  // pass.
  if (it->second.second >= rate_) return false;
  ++it->second.second;
  return true;
}

IngressHandle::~IngressHandle() { stop(); }

void IngressHandle::stop() {
  // Makes a second call, and the destructor of a stopped or moved-from handle, do nothing.
  if (!stop_ || !threads_) return;
  // Set before connecting: the other way round, the loop could accept the wake-up connection, see
  // the flag still false and block again.
  stop_->store(true);
  (void)tovrel::io::connect_tcp(local_, kWakeConnectTime);
  threads_->join_all();
  threads_.reset();
}

tovrel::io::IoResult<IngressHandle> serve(Socket listener, const tunnel::Broker& broker, const IngressOptions& options,
                                          ListenerKind kind) {
  // Read before the listener is moved away; the handle needs this address to wake the accept
  // thread.
  auto local = listener.local_addr();
  if (!local) return std::unexpected(local.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto threads = std::make_unique<tunnel::ThreadSet>();
  auto connections = std::make_shared<tunnel::ThreadSet>();
  auto state = std::make_shared<Listening>(Listening{std::move(listener), broker, options, kind, stop});
  state->connections = connections.get();
  if (!threads->start("ingress-accept", tunnel::kPumpStack, [state, connections] { accept_loop(*state); })) {
    return std::unexpected(tovrel::io::IoError{IoKind::other, false, false, "the accept thread cannot start"});
  }
  return IngressHandle(*local, std::move(stop), std::move(threads));
}

}  // namespace tovrel_relay::server::ingress
