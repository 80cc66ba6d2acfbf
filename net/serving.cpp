#include "net/serving.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>

#include "common/thread.hpp"
#include "net/front_handoff.hpp"

namespace tovrel::net::tls_front {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool timed_out(const io::IoError& e) { return e.kind == io::IoKind::timed_out || e.kind == io::IoKind::would_block; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The client-facing half both directions share: the TLS state and the handle that writes
// records to the client, under one lock so records never interleave.
struct PeerSide {
  std::mutex mutex;
  tls::ServerSession session;
  std::unique_ptr<Conn> writer;

  // Writes every pending record to the client. Called under `mutex`.
  io::IoResult<void> flush() {
    while (session.has_outgoing()) {
      auto records = session.take_outgoing();
      if (auto w = writer->write_all(records); !w) return w;
    }
    return {};
  }
};

// The time of the last traffic in either direction, as milliseconds since pumping began.
struct Activity {
  SteadyClock::time_point start = SteadyClock::now();
  std::atomic<std::uint64_t> last{0};

  void touch() {
    auto ms = duration_cast<milliseconds>(SteadyClock::now() - start).count();
    last.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  }
  bool idle_for(milliseconds idle) const {
    auto now = duration_cast<milliseconds>(SteadyClock::now() - start).count();
    auto since = static_cast<std::int64_t>(std::min<std::uint64_t>(last.load(), std::numeric_limits<std::int64_t>::max()));
    return now - since >= idle.count();
  }
};

void shut_both(Conn& client, const io::Socket& server) {
  client.shutdown(Shut::both);
  server.shutdown_both();
}

void write_pending(tls::ServerSession& session, Conn& client, milliseconds left) {
  if (!session.has_outgoing()) return;
  (void)client.set_write_timeout(left);  // a failed limit only makes the write wait longer
  auto records = session.take_outgoing();
  (void)client.write_all(records);  // the connection ends either way
}

// The handshake against its deadline; decrypted bytes that arrive with it go to `early`,
// and `closed` notes a close notify that came in the same flight after the handshake (a
// client that sends its request and half-closes at once still gets its answer).
bool handshake(Conn& client, tls::ServerSession& session, SteadyClock::time_point deadline, std::vector<std::uint8_t>& early,
               bool& closed, SteadyClock::time_point quiet_until = SteadyClock::time_point::max()) {
  std::vector<std::uint8_t> buffer(kReadChunk);
  bool heard = false;
  for (;;) {
    auto left = duration_cast<milliseconds>((heard ? deadline : std::min(deadline, quiet_until)) - SteadyClock::now());
    if (session.handshake_done()) {
      if (!session.has_outgoing()) return true;
      if (left.count() <= 0) return false;
      (void)client.set_write_timeout(left);
      auto records = session.take_outgoing();
      return client.write_all(records).has_value();
    }
    if (left.count() <= 0) return false;
    if (session.has_outgoing()) {
      if (!client.set_write_timeout(left)) return false;
      auto records = session.take_outgoing();
      if (!client.write_all(records)) return false;
      continue;
    }
    if (!client.set_read_timeout(left)) return false;
    auto n = client.read_some(buffer);
    if (!n || *n == 0) return false;
    heard = true;
    auto ended = session.receive(std::span(buffer).first(*n), early);
    if (!ended) {
      write_pending(session, client, std::max(left, milliseconds(1)));
      return false;
    }
    if (*ended && !session.handshake_done()) return false;
    closed = *ended;
  }
}

void down_pump(PeerSide& peer, const io::Socket& server, Activity& activity, const FrontLimits& limits,
               const std::atomic<bool>& stop, milliseconds poll, limits::ConnectionUse* use) {
  auto shut = [&] {
    std::lock_guard lock(peer.mutex);
    shut_both(*peer.writer, server);
  };
  if (!server.set_read_timeout(poll) || stop.load()) return shut();
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (activity.idle_for(limits.idle)) return shut();
    auto n = server.read_some(buffer);
    if (!n) {
      // A connection that gave its place away had its chance to end in order since.
      if (timed_out(n.error()) && !stop.load() && (use == nullptr || !use->given_up())) continue;
      return shut();
    }
    if (*n == 0) {
      std::lock_guard lock(peer.mutex);
      peer.session.queue_close_notify();
      (void)peer.flush();  // the client is finished either way
      peer.writer->finish();
      return;
    }
    activity.touch();
    {
      std::lock_guard lock(peer.mutex);
      total = saturating_add(total, *n);
      if (limits.byte_cap && total > *limits.byte_cap) return shut_both(*peer.writer, server);
      if (use != nullptr) use->answering();
      if (!peer.session.write(std::span(buffer).first(*n)) || !peer.flush()) return shut_both(*peer.writer, server);
      if (use != nullptr) use->answered();
    }
    activity.touch();
    if (stop.load()) return shut();
  }
}

// The client's decrypted bytes on their way to the server. What the socket takes at once
// is written by the reading thread itself, so a request costs no hand-over between threads;
// the rest goes to a thread of its own, so that the next records are read and decrypted
// while the last ones are written. Bytes are handed over by swapping buffers; at most
// `kUpstreamBacklog` bytes wait besides the ones being written.
class UpstreamWriter {
 public:
  static constexpr std::size_t kUpstreamBacklog = 262'144;

  UpstreamWriter(Conn& client, const io::Socket& server, Activity& activity)
      : client_(client), server_(server), activity_(activity), thread_("tovrel-front-up", [this] { run(); }) {}
  UpstreamWriter(const UpstreamWriter&) = delete;
  UpstreamWriter& operator=(const UpstreamWriter&) = delete;
  ~UpstreamWriter() { finish(); }

  // Takes `bytes` (left empty) for writing after what came before; false once a write has
  // failed, when both sides are already shut.
  bool hand(std::vector<std::uint8_t>& bytes) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return failed_ || slot_.size() < kUpstreamBacklog; });
    if (failed_) return false;
    if (slot_.empty() && !writing_) {
      // Nothing is on its way before these bytes, and nothing can start while they go.
      writing_ = true;
      lock.unlock();
      const auto sent = send_now(bytes);
      lock.lock();
      writing_ = false;
      if (!sent) {
        lock.unlock();
        fail();
        return false;
      }
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*sent));
      if (*sent > 0) activity_.touch();
      if (bytes.empty()) return true;
    }
    if (slot_.empty()) {
      slot_.swap(bytes);
    } else {
      slot_.insert(slot_.end(), bytes.begin(), bytes.end());
    }
    bytes.clear();
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Writes what is still handed over and ends the thread; false when a write failed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  // What the socket takes without waiting; nothing on a failure.
  std::optional<std::size_t> send_now(std::span<const std::uint8_t> bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(server_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return std::nullopt;
    }
    return sent;
  }

  void run() {
    std::vector<std::uint8_t> writing;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || (!slot_.empty() && !writing_); });
        if (slot_.empty() || writing_) return;
        writing.swap(slot_);
        writing_ = true;
      }
      space_.notify_one();
      const bool written = server_.write_all(writing).has_value();
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
      }
      if (!written) return fail();
      writing.clear();
      activity_.touch();
    }
  }

  void fail() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
      slot_.clear();
    }
    space_.notify_one();
    shut_both(client_, server_);  // wakes the reader of the client at once
  }

  Conn& client_;
  const io::Socket& server_;
  Activity& activity_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::vector<std::uint8_t> slot_;
  bool writing_ = false;  // bytes are on their way to the server, on either thread
  bool done_ = false;
  std::atomic<bool> failed_{false};
  NamedThread thread_;  // last: it starts once the rest is in place
};

// Most decrypted bytes gathered for one write to the server.
constexpr std::size_t kUpstreamBatch = 262'144;

void up_pump(Conn& client, PeerSide& peer, const io::Socket& server, Activity& activity, const FrontLimits& limits,
             const std::atomic<bool>& stop, milliseconds poll, std::vector<std::uint8_t> waiting, bool client_closed,
             std::atomic<bool>& client_ended, limits::ConnectionUse* use) {
  if (use != nullptr && !waiting.empty()) use->heard();
  // Until its first request byte a connection may stay quiet only `limits.quiet`.
  std::optional<SteadyClock::time_point> quiet_until;
  if (waiting.empty() && !client_closed) quiet_until = SteadyClock::now() + limits.quiet;
  (void)client.set_read_timeout(poll);  // without it the idle limit is met by the down direction
  UpstreamWriter upstream(client, server, activity);
  // Every byte that reached the server came before the end that follows it, and a server
  // that meets the end finds the client's end told (a handed stream's word for a FIN).
  auto end_upstream = [&] {
    const bool written = upstream.finish();
    client_ended.store(true);
    if (written) server.shutdown_write();
  };
  auto cut = [&] {
    client_ended.store(true);
    shut_both(client, server);
    upstream.finish();
  };
  std::vector<std::uint8_t> buffer(std::max(kReadChunk, client.read_size()));
  std::uint64_t total = 0;
  // The client's next bytes are already there: they are decrypted before these are written,
  // so that a reader that falls behind catches up with fewer, larger writes (a write of one
  // TLS record each was two fifths of a tunnel stream's thread). A byte cap counts what each
  // read brought, so a capped connection gathers nothing.
  bool more = false;
  for (;;) {
    if (!waiting.empty()) quiet_until.reset();
    if (!waiting.empty() && !std::exchange(more, false)) {
      total = saturating_add(total, waiting.size());
      if (limits.byte_cap && total > *limits.byte_cap) {
        upstream.finish();  // what came before the cap still reaches the server
        client_ended.store(true);
        return shut_both(client, server);
      }
      if (!upstream.hand(waiting)) return cut();
      activity.touch();
    }
    if (client_closed) return end_upstream();
    if (stop.load() || activity.idle_for(limits.idle)) return cut();
    if (quiet_until && SteadyClock::now() >= *quiet_until) return cut();
    auto n = client.read_some(buffer);
    if (!n) {
      if (timed_out(n.error())) continue;
      return cut();
    }
    if (*n == 0) {
      if (waiting.empty()) return end_upstream();
      client_closed = true;  // what was gathered goes first
      more = false;
      continue;
    }
    activity.touch();
    if (use != nullptr) use->heard();
    std::lock_guard lock(peer.mutex);
    auto closed = peer.session.receive(std::span(buffer).first(*n), waiting);
    if (!closed || !peer.flush()) return cut();
    client_closed = *closed;
    more = !client_closed && !limits.byte_cap && waiting.size() < kUpstreamBatch && client.ready() > 0;
  }
}

std::optional<front_peers::PeerEntry> register_loopback(const io::Socket& server, const Registration& registration,
                                                        const tls::ServerSession& session) {
  auto local = server.local_addr();
  auto remote = server.peer_addr();
  if (!local || !remote) return std::nullopt;
  if (const auto* client = std::get_if<ClientOrigin>(&registration)) {
    return front_peers::register_client(*local, *remote, client->client);
  }
  return front_peers::register_tunnel_named(*local, *remote, session.server_name());
}

front_handoff::Origin origin_of(const Registration& registration, const tls::ServerSession& session) {
  if (const auto* client = std::get_if<ClientOrigin>(&registration)) return client->client.canonical();
  return front_peers::tunnel_origin(session.server_name());
}

}  // namespace

io::IoResult<tls::ServerConfig> server_config(std::span<const std::uint8_t> cert_der,
                                              std::span<const std::uint8_t> key_pkcs8_der) {
  return tls::ServerConfig::tls13_single(cert_der, key_pkcs8_der, {"http/1.1"});
}

std::string refusal_message(std::uint64_t retry_after) {
  return fmt::format("The relay refused this connection for now. Try again in {} s.", retry_after);
}

void refuse_stream(Conn& client, const tls::ServerConfig& config, SteadyClock::time_point deadline, std::uint64_t retry_after) {
  // Enough for any request head our clients send; a longer one is answered all the same.
  constexpr std::size_t kRefusedHeadMax = 16'384;
  // A client that wants its answer sends its hello at once; one that does not would hold
  // a place of the refusal budget for nothing.
  constexpr milliseconds kRefusedHelloWithin{1'000};
  auto session = tls::ServerSession::make(config);
  if (!session) return client.shutdown(Shut::both);
  std::vector<std::uint8_t> head;
  bool closed = false;
  if (!handshake(client, *session, deadline, head, closed, SteadyClock::now() + kRefusedHelloWithin)) {
    return client.shutdown(Shut::both);
  }
  std::vector<std::uint8_t> buffer(kReadChunk);
  const std::string_view end = "\r\n\r\n";
  auto head_complete = [&] {
    return std::search(head.begin(), head.end(), end.begin(), end.end()) != head.end() || head.size() >= kRefusedHeadMax;
  };
  // The answer waits for the head: a client still writing it when the socket closes would
  // get a reset instead of the answer.
  while (!closed && !head_complete()) {
    auto left = duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0 || !client.set_read_timeout(left)) return client.shutdown(Shut::both);
    auto n = client.read_some(buffer);
    if (!n || *n == 0) return client.shutdown(Shut::both);
    auto ended = session->receive(std::span(buffer).first(*n), head);
    if (!ended) return client.shutdown(Shut::both);
    closed = *ended;
  }
  const std::string body =
      fmt::format(R"({{"ok":false,"error":{{"code":"busy","message":"{}"}}}})", refusal_message(retry_after));
  const std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: {}\r\nContent-Type: application/json\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      retry_after, body.size(), body);
  if (!session->write({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()})) {
    return client.shutdown(Shut::both);
  }
  session->queue_close_notify();
  write_pending(*session, client, std::max(duration_cast<milliseconds>(deadline - SteadyClock::now()), milliseconds(1)));
  client.shutdown(Shut::write);
  // What the client still sends is read and dropped until it closes, so that unread bytes
  // do not turn the close into a reset that may overtake the answer.
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0 || !client.set_read_timeout(left)) break;
    auto n = client.read_some(buffer);
    if (!n || *n == 0) break;
  }
  client.shutdown(Shut::both);
}

milliseconds poll_interval(milliseconds idle) { return std::clamp(idle / 4, milliseconds(5), milliseconds(1000)); }

void serve_connection(std::unique_ptr<Conn> client, const tls::ServerConfig& config, const io::SocketAddr& upstream,
                      const FrontLimits& limits, const std::atomic<bool>& stop) {
  if (!IpAddr::of(upstream).is_loopback()) return client->shutdown(Shut::both);
  serve_stream(*client, config, upstream, limits, stop, TunnelStreamOrigin{});
  client->shutdown(Shut::both);
}

void serve_stream(Conn& client, const tls::ServerConfig& config, const io::SocketAddr& upstream,
                  const FrontLimits& limits, const std::atomic<bool>& stop, const Registration& registration,
                  const std::shared_ptr<limits::ConnectionUse>& use) {
  auto deadline = SteadyClock::now() + limits.handshake;
  auto session = tls::ServerSession::make(config);
  if (!session) return client.shutdown(Shut::both);
  std::vector<std::uint8_t> early;
  bool client_closed = false;
  if (!handshake(client, *session, deadline, early, client_closed, SteadyClock::now() + limits.quiet)) {
    return client.shutdown(Shut::both);
  }

  // A server of this process takes the connection as a Unix stream with its peer facts;
  // any other is reached over loopback TCP and finds them in the front peer table.
  const auto client_ended = std::make_shared<std::atomic<bool>>(false);
  front_handoff::Facts facts{origin_of(registration, *session), client_ended};
  std::optional<front_peers::PeerEntry> entry;
  auto handed = front_handoff::open(upstream, std::move(facts));
  auto server = handed ? std::move(*handed) : io::connect_tcp(upstream, limits.connect);
  if (!server) {
    session->queue_close_notify();
    write_pending(*session, client, limits.idle);
    return client.finish();
  }
  if (!handed) {
    (void)server->set_no_delay();  // only latency depends on it
    entry = register_loopback(*server, registration, *session);
  }

  auto writer = client.second_handle();
  auto server_reader = server->duplicate();
  if (!writer || !server_reader || !(*writer)->set_write_timeout(limits.idle) ||
      !server->set_write_timeout(limits.idle)) {
    return shut_both(client, *server);
  }
  PeerSide peer{{}, std::move(*session), std::move(*writer)};
  Activity activity;
  activity.touch();
  auto poll = poll_interval(limits.idle);
  {
    NamedThread down("tovrel-front-down",
                     [&] { down_pump(peer, *server_reader, activity, limits, stop, poll, use.get()); });
    up_pump(client, peer, *server, activity, limits, stop, poll, std::move(early), client_closed, *client_ended,
            use.get());
  }
}

}  // namespace tovrel::net::tls_front
