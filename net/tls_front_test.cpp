#include "net/tls_front.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "common/tls.hpp"
#include "net/front_handoff.hpp"

namespace tovrel::net::tls_front {
namespace {

using namespace std::chrono_literals;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// A stand-in for the relay's HTTP server on 127.0.0.1: reads one request head (and as many
// body bytes as it is told), notes where the front peer table says it came from, answers
// "ok" and closes. `handed`: it also takes the front's connections in process, as the
// relay's listeners do, and notes the facts that came with each. `keep`: it keeps each
// connection for request after request, as the relay does, until one asks to close.
class Upstream {
 public:
  explicit Upstream(bool handed = false, bool keep = false) : keep_(keep) {
    listener_ = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
    addr_ = *listener_.local_addr();
    if (handed) {
      offer_ = front_handoff::offer(addr_, [this](io::Socket socket, front_handoff::Facts facts) {
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, socket = std::move(socket), facts = std::move(facts)]() mutable {
          serve(std::move(socket), std::move(facts));
        });
        return true;
      });
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Upstream() {
    offer_ = front_handoff::Offer();
    stop_ = true;
    listener_.shutdown_both();
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  // Whether the front's word that its client ended came with each handed connection, by
  // the time the connection's input ended; waits a while for `count` of them to end.
  std::vector<bool> ended(std::size_t count) const {
    std::unique_lock lock(mutex_);
    (void)ended_changed_.wait_for(lock, 5s, [&] { return ended_.size() >= count; });
    return ended_;
  }
  const io::SocketAddr& addr() const { return addr_; }
  std::vector<std::optional<IpAddr>> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  std::vector<std::optional<front_peers::TunnelOrigin>> tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      auto s = io::accept_from(listener_, 100ms);
      if (!s) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, socket = std::move(*s)]() mutable { serve(std::move(socket), std::nullopt); });
    }
  }
  void serve(io::Socket socket, std::optional<front_handoff::Facts> facts) {
    if (keep_) return serve_kept(socket);
    (void)socket.set_read_timeout(5s);
    std::string request;
    std::uint8_t buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = socket.read_some(buf);
      if (!n || *n == 0) break;
      request.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The front registers its client just after it connects here, so the table is read once
    // the request has come, as the relay reads it.
    {
      std::lock_guard lock(mutex_);
      if (facts) {
        const auto* client = std::get_if<IpAddr>(&facts->origin);
        const auto* tunnel = std::get_if<front_peers::TunnelOrigin>(&facts->origin);
        peers_.push_back(client ? std::optional(*client) : std::nullopt);
        tunnels_.push_back(tunnel ? std::optional(*tunnel) : std::nullopt);
      } else {
        auto remote = *socket.peer_addr();
        auto local = *socket.local_addr();
        peers_.push_back(front_peers::peer_of(remote, local));
        tunnels_.push_back(front_peers::tunnel_stream(remote, local));
      }
      requests_.push_back(request);
    }
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)socket.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    if (!facts) return;
    // The front ends the stream's input once its client ended; only then is its word due.
    socket.shutdown_write();
    std::uint8_t rest[256];
    for (;;) {
      auto n = socket.read_some(rest);
      if (!n || *n == 0) break;
    }
    std::lock_guard lock(mutex_);
    ended_.push_back(facts->client_ended->load());
    ended_changed_.notify_all();
  }

  void serve_kept(const io::Socket& socket) {
    (void)socket.set_read_timeout(100ms);
    std::string pending;
    std::uint8_t buf[4096];
    while (!stop_) {
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = socket.read_some(buf);
        if (!n && (n.error().kind == io::IoKind::timed_out || n.error().kind == io::IoKind::would_block)) continue;
        if (!n || *n == 0) return;
        pending.append(reinterpret_cast<const char*>(buf), *n);
        continue;
      }
      const std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const bool close = head.find("Connection: close") != std::string::npos;
      const std::string_view answer = close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                            : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)socket.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      if (close) return;
    }
  }

  const bool keep_;
  io::Socket listener_;
  io::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::vector<std::optional<IpAddr>> peers_;
  std::vector<std::optional<front_peers::TunnelOrigin>> tunnels_;
  std::vector<std::string> requests_;
  std::vector<bool> ended_;
  mutable std::condition_variable ended_changed_;
  front_handoff::Offer offer_;
};

const certificate::NodeCertificate& node_certificate() {
  static const auto cert = *certificate::NodeCertificate::generate("Test Mac");
  return cert;
}

FrontOptions loopback_options(const Upstream& upstream) {
  FrontOptions o;
  o.addresses = {ip("127.0.0.1")};
  const auto& c = node_certificate();
  o.certificate = {c.cert_der, c.key_der.clone(), c.pin};
  o.upstream = upstream.addr();
  o.loopback_listen = true;
  o.loopback_peers = true;
  return o;
}

tls::ClientConfig pinned_client() {
  auto pin = node_certificate().pin;
  return *tls::ClientConfig::leaf_checked([pin](std::span<const std::uint8_t> der) { return pin.matches(der); },
                                          {"http/1.1"});
}

io::Socket dial(const io::SocketAddr& addr) { return *io::connect_tcp(addr, 2s); }

void send_text(const io::Socket& s, std::string_view text) {
  ASSERT_TRUE(s.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The whole answer of one request over a fresh TLS connection, or nothing when the
// connection is refused or cut.
std::optional<std::string> request(io::Socket socket, std::string_view prefix = {}, std::string* alpn = nullptr) {
  if (!prefix.empty()) send_text(socket, prefix);
  (void)socket.set_read_timeout(10s);
  auto stream = tls::Stream::connect(std::move(socket), pinned_client(), "127.0.0.1");
  if (!stream) return std::nullopt;
  if (alpn != nullptr) *alpn = stream->alpn();
  std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
  if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()})) return std::nullopt;
  std::string answer;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = stream->read_some(buf);
    if (!n) return answer.empty() ? std::nullopt : std::optional(answer);
    if (*n == 0) return answer;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A completed handshake with the front that sends nothing yet.
std::optional<tls::Stream> handshaken(const io::SocketAddr& addr) {
  auto s = dial(addr);
  (void)s.set_read_timeout(5s);
  auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

std::string_view body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string_view() : std::string_view(answer).substr(at + 4);
}

// The Retry-After seconds of a 503 refusal from the front itself, or nothing.
std::optional<int> refused_for(const std::optional<std::string>& answer) {
  if (!answer || !answer->starts_with("HTTP/1.1 503 ")) return std::nullopt;
  auto at = answer->find("\r\nRetry-After: ");
  if (at == std::string::npos || answer->find("\r\nConnection: close\r\n") == std::string::npos) return std::nullopt;
  if (body_of(*answer).find(R"("code":"busy")") == std::string_view::npos) return std::nullopt;
  return std::stoi(answer->substr(at + 15));
}

// Everything the stream brings until it ends.
std::string read_to_end(tls::Stream& stream) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// True when the front ends the connection without serving it.
bool closed_without_answer(io::Socket socket, std::string_view prefix = {}) {
  auto answer = request(std::move(socket), prefix);
  return !answer || answer->empty();
}

// A TCP connection to `addr` from the loopback source address `from`.
io::Socket dial_from(std::string_view from, const io::SocketAddr& addr) {
  auto source = ip(from).with_port(0);
  io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source.storage), source.length), 0);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length), 0);
  return s;
}

// One request on a kept connection and its answer ("ok" after the head), or nothing.
std::optional<std::string> ask_kept(tls::Stream& stream) {
  std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
  if (!stream.write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()})) return std::nullopt;
  std::string answer;
  std::uint8_t buf[4096];
  while (!answer.ends_with("\r\n\r\nok")) {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) return std::nullopt;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer;
}

// The answer of one request that asks the server to close after it.
std::optional<std::string> request_closing(io::Socket socket) {
  (void)socket.set_read_timeout(10s);
  auto stream = tls::Stream::connect(std::move(socket), pinned_client(), "127.0.0.1");
  if (!stream) return std::nullopt;
  std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
  if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()})) return std::nullopt;
  return read_to_end(*stream);
}

TEST(TlsFront, AKeptConnectionBetweenRequestsGivesItsPlaceToANewcomerAndEndsInOrder) {
  Upstream upstream(false, true);
  auto options = loopback_options(upstream);
  options.limits.per_peer = 2;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  // The address's places: one kept connection between requests, one still opening.
  auto kept = handshaken(front->bound()[0]);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(ask_kept(*kept));
  auto opening = handshaken(front->bound()[0]);
  ASSERT_TRUE(opening);
  std::this_thread::sleep_for(limits::kIdleBeforeGivingUp + 200ms);
  // A newcomer of the same address, as the owner's command beside a program keeping its
  // connections, is served at once instead of being refused.
  const auto answer = request_closing(dial(front->bound()[0]));
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "ok") << *answer;
  // The kept connection that made room was ended in order, with its close notify.
  std::uint8_t buf[16];
  auto end = kept->read_some(buf);
  ASSERT_TRUE(end) << end.error().detail;
  EXPECT_EQ(*end, 0u);
  // The opening connection kept its place.
  std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
  ASSERT_TRUE(opening->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()}));
  auto first = opening->read_some(buf);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u);
}

TEST(TlsFront, AddressesThatNeverFinishTheirHandshakesLeaveTheRefusalsOfOthersAnswered) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.peer_rate = 0;  // every connection is refused
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  const auto at = front->bound()[0];
  // Two addresses with many refused connections that never send their hello ...
  std::vector<io::Socket> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(dial_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", at));
  std::this_thread::sleep_for(200ms);  // accepted and holding what they can
  // ... and a third address is still told it was refused, and for how long.
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    auto told = refused_for(request(dial_from(from, at)));
    ASSERT_TRUE(told) << from;
    EXPECT_GE(*told, 1) << from;
  }
}

TEST(TlsFront, AnswersARequestOverTls13WithAlpnHttp11) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    Upstream upstream(handed);
    auto front = start(loopback_options(upstream));
    ASSERT_TRUE(front) << message(front.error());
    auto bound = front->bound();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_NE(bound[0].port(), 0);  // the port the system picked
    EXPECT_EQ(front->pin(), node_certificate().pin);
    std::string alpn;
    auto answer = request(dial(bound[0]), {}, &alpn);
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "ok");
    EXPECT_EQ(alpn, "http/1.1");
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0], "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n");  // exactly the client's bytes
    ASSERT_EQ(upstream.peers().size(), 1u);
    EXPECT_EQ(upstream.peers()[0], ip("127.0.0.1"));
  }
}

TEST(TlsFront, RefusesAClientOfferingOnlyTls12) {
  Upstream upstream;
  auto front = start(loopback_options(upstream));
  ASSERT_TRUE(front);
  auto old = *tls::ClientConfig::verified({}, false);
  SSL_CTX_set_max_proto_version(old.native(), TLS1_2_VERSION);
  SSL_CTX_set_verify(old.native(), SSL_VERIFY_NONE, nullptr);
  auto socket = dial(front->bound()[0]);
  (void)socket.set_read_timeout(5s);
  EXPECT_FALSE(tls::Stream::connect(std::move(socket), old, "127.0.0.1"));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(TlsFront, ClosesLoopbackPeersUnlessTheyAreAllowed) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.loopback_peers = false;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  EXPECT_TRUE(closed_without_answer(dial(front->bound()[0])));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(TlsFront, BehindServeTheHeaderNamesTheClientThatTheServerSees) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    Upstream upstream(handed);
    auto options = loopback_options(upstream);
    options.proxy = true;
    options.loopback_listen = false;
    options.loopback_peers = false;
    options.addresses = {ip("100.64.0.1")};  // not used behind Serve
    auto front = start(std::move(options));
    ASSERT_TRUE(front) << message(front.error());
    ASSERT_EQ(front->bound().size(), 1u);
    EXPECT_EQ(IpAddr::of(front->bound()[0]), ip("127.0.0.1"));
    auto answer = request(dial(front->bound()[0]), "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "ok");
    ASSERT_EQ(upstream.peers().size(), 1u);
    EXPECT_EQ(upstream.peers()[0], ip("100.101.1.2"));
  }
}

TEST(TlsFront, BehindServeEveryOtherStartIsClosed) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.proxy = true;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  std::string long_line = "PROXY TCP4 " + std::string(96, '1');  // 107 bytes, no CR LF
  ASSERT_EQ(long_line.size(), kProxyHeaderMax);
  struct Case {
    std::string_view why;
    std::string prefix;
  } cases[] = {
      {"a client outside the tailnet", "PROXY TCP4 203.0.113.7 127.0.0.1 50000 443\r\n"},
      // Any local process could otherwise pass itself off as the Serve daemon's client.
      {"no client named", "PROXY UNKNOWN\r\n"},
      {"no header at all", ""},
      {"three ports", "PROXY TCP4 100.101.1.2 127.0.0.1 50000 443 1\r\n"},
      {"TCP4 with IPv6", "PROXY TCP4 fd7a:115c:a1e0::1 127.0.0.1 50000 443\r\n"},
      {"too long", long_line},
  };
  for (const auto& c : cases) EXPECT_TRUE(closed_without_answer(dial(front->bound()[0]), c.prefix)) << c.why;
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(TlsFront, AHeaderThatNeverEndsMeetsTheHandshakeDeadline) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.proxy = true;
  options.limits.handshake = 300ms;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  auto socket = dial(front->bound()[0]);
  send_text(socket, "PROXY TCP4 100.101");
  (void)socket.set_read_timeout(5s);
  auto began = std::chrono::steady_clock::now();
  std::uint8_t byte = 0;
  auto n = socket.read_some(std::span(&byte, 1));
  EXPECT_TRUE(!n || *n == 0);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 4s);
}

TEST(TlsFront, SilentClientIsClosedAtTheHandshakeDeadline) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.handshake = 300ms;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  auto socket = dial(front->bound()[0]);
  (void)socket.set_read_timeout(5s);
  std::uint8_t byte = 0;
  auto n = socket.read_some(std::span(&byte, 1));
  EXPECT_TRUE(!n || *n == 0);
}

TEST(TlsFront, LimitsRefusePastTheirBound) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.per_peer = 2;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  // Two connections that hold their place: handshakes done, requests not yet sent.
  std::vector<tls::Stream> held;
  for (int i = 0; i < 2; ++i) {
    auto s = dial(front->bound()[0]);
    (void)s.set_read_timeout(5s);
    auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
    ASSERT_TRUE(stream);
    held.push_back(std::move(*stream));
  }
  // Refused, and told so with the time to wait.
  auto refused = refused_for(request(dial(front->bound()[0])));
  ASSERT_TRUE(refused);
  EXPECT_GE(*refused, 1);
  EXPECT_TRUE(upstream.requests().empty());
  held.clear();
  // The places come back once the connections' threads have ended.
  bool served = false;
  for (int i = 0; i < 40 && !served; ++i) {
    auto answer = request(dial(front->bound()[0]));
    served = answer && body_of(*answer) == "ok";
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(TlsFront, AConnectionPastTheOpenLimitIsServedOnceAPlaceComesFreeWithinItsWait) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.per_peer = 1;
  options.limits.place_wait = 30s;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  // A client whose every answer says "Connection: close" and that connects again at once:
  // its last connection may not have given its place back yet.
  for (int i = 0; i < 20; ++i) {
    auto answer = request(dial(front->bound()[0]));
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(body_of(*answer), "ok") << i << ": " << *answer;
  }
  // A connection that comes while the one place is held waits for it.
  auto held = handshaken(front->bound()[0]);
  ASSERT_TRUE(held);
  std::optional<std::string> waited;
  std::thread second([&] { waited = request(dial(front->bound()[0])); });
  std::this_thread::sleep_for(200ms);  // lets it reach the front first; it waits either way
  held.reset();
  second.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(body_of(*waited), "ok") << *waited;
}

TEST(TlsFront, AllTheKeptConnectionsOfAnAddressThatComeBackTogetherWaitAndAreServed) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.place_wait = 30s;
  const std::size_t open_limit = options.limits.per_peer;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  // Every place of the address held, as by kept connections whose answers all said
  // "Connection: close" at once ...
  std::vector<tls::Stream> held;
  for (std::size_t i = 0; i < open_limit; ++i) {
    auto stream = handshaken(front->bound()[0]);
    ASSERT_TRUE(stream) << i;
    held.push_back(std::move(*stream));
  }
  // ... and as many new connections from it before those places are given back.
  std::vector<std::optional<std::string>> answers(open_limit);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < open_limit; ++i) {
    clients.emplace_back([&, i] { answers[i] = request(dial(front->bound()[0])); });
  }
  std::this_thread::sleep_for(500ms);  // lets them reach the front first; they wait either way
  held.clear();
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < open_limit; ++i) {
    ASSERT_TRUE(answers[i]) << i << ": refused without a word";
    EXPECT_EQ(body_of(*answers[i]), "ok") << i << ": " << *answers[i];
  }
}

TEST(TlsFront, RateLimitClosesTheConnectionPastItsCount) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.peer_rate = 3;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  for (int i = 0; i < 3; ++i) {
    auto answer = request(dial(front->bound()[0]));
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "ok");
  }
  // Told to wait until the first counted connection leaves the minute's window.
  auto refused = refused_for(request(dial(front->bound()[0])));
  ASSERT_TRUE(refused);
  EXPECT_GE(*refused, 1);
  EXPECT_LE(*refused, 60);
  EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST(TlsFront, AConnectionRefusedForItsOpenConnectionsSpendsNoRateBudget) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.per_peer = 1;
  options.limits.peer_rate = 2;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  {
    auto held = handshaken(front->bound()[0]);
    ASSERT_TRUE(held);
    // A burst past the open limit while the first connection holds its place.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(refused_for(request(dial(front->bound()[0])))) << i;
  }
  // The held connection spent one of the two; the burst none, so one more is served.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto answer = request(dial(front->bound()[0]));
    served = answer && body_of(*answer) == "ok";
    if (!served) {
      ASSERT_TRUE(refused_for(answer)) << "every refusal says so";
      std::this_thread::sleep_for(50ms);  // the held connection's place comes back when its thread ends
    }
  }
  EXPECT_TRUE(served);
}

TEST(TlsFront, RefusalsPastTheirBudgetAreClosedWithoutAWord) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.peer_rate = 0;  // every connection is refused
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  // Refusals that never finish their handshake hold their address's budget ...
  std::vector<io::Socket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(dial(front->bound()[0]));
  // ... so the next refused connection gets no answer, only its end.
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = closed_without_answer(dial(front->bound()[0]));
    if (!closed) std::this_thread::sleep_for(20ms);  // the silent ones may not be accepted yet
  }
  EXPECT_TRUE(closed);
  silent.clear();
  // Once their time is up the budget is back and refusals are told again.
  bool told = false;
  for (int i = 0; i < 200 && !told; ++i) {
    told = refused_for(request(dial(front->bound()[0]))).has_value();
    if (!told) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(told);
}

TEST(TlsFront, AClientThatSaysNothingIsClosedAtTheQuietLimit) {
  Upstream upstream;
  struct Case {
    std::string_view why;
    bool handshake;
  } cases[] = {{"no TLS hello", false}, {"a handshake and then no request", true}};
  // An end, not our own read limit: the handshake (15 s) and idle (120 s) limits lie beyond it.
  auto ended = [](const io::IoResult<std::size_t>& n) {
    return n ? *n == 0 : n.error().kind != io::IoKind::timed_out && n.error().kind != io::IoKind::would_block;
  };
  for (const auto& c : cases) {
    auto options = loopback_options(upstream);
    options.limits.quiet = 300ms;
    auto front = start(std::move(options));
    ASSERT_TRUE(front);
    auto s = dial(front->bound()[0]);
    (void)s.set_read_timeout(10s);
    std::uint8_t buf[16];
    if (c.handshake) {
      auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
      ASSERT_TRUE(stream) << c.why;
      EXPECT_TRUE(ended(stream->read_some(buf))) << c.why;
    } else {
      EXPECT_TRUE(ended(s.read_some(buf))) << c.why;
    }
  }
}

TEST(TlsFront, StartRefusesWhatItMustNotServe) {
  Upstream upstream;
  auto far = loopback_options(upstream);
  far.upstream = ip("10.0.0.1").with_port(8080);
  auto refused = start(std::move(far));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "the front forwards only to the loopback, not to 10.0.0.1:8080");

  auto six = loopback_options(upstream);
  six.upstream = io::SocketAddr::loopback_v6(8080);
  EXPECT_TRUE(start(std::move(six)));

  struct Case {
    std::vector<IpAddr> addresses;
    bool loopback;
    std::optional<std::string> refused;
  } cases[] = {
      {{ip("100.100.1.2"), ip("192.168.1.2")}, false, "192.168.1.2"},
      {{ip("127.0.0.1")}, false, "127.0.0.1"},
      {{ip("127.0.0.1")}, true, std::nullopt},
      {{ip("0.0.0.0")}, true, "0.0.0.0"},
      {{ip("224.0.0.1")}, true, "224.0.0.1"},
      {{ip("255.255.255.255")}, true, "255.255.255.255"},
      {{ip("ff02::1")}, true, "ff02::1"},
      {{ip("fd7a:115c:a1e0::1"), ip("::ffff:100.64.0.1")}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_addresses(c.addresses, c.loopback);
    EXPECT_EQ(checked.has_value(), !c.refused.has_value());
    if (!checked && c.refused) {
      EXPECT_EQ(checked.error().address.text(), *c.refused);
    }
  }
  EXPECT_EQ(message(NotTailnet{ip("192.168.1.2")}),
            "192.168.1.2 is not a tailnet address; the front binds only tailnet addresses");
}

TEST(TlsFront, ATakenPortOnEveryAddressIsAListenError) {
  Upstream upstream;
  auto taken_a = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
  auto port = taken_a.local_addr()->port();
  auto options = loopback_options(upstream);
  options.port = port;
  auto refused = start(std::move(options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "the front could not listen: 127.0.0.1:" + std::to_string(port) + ": Address already in use;");

  // Taken on one of two addresses: the front starts on the other.
  auto two = loopback_options(upstream);
  two.addresses = {ip("127.0.0.1"), ip("127.0.0.2")};
  two.port = port;
  auto started = start(std::move(two));
  ASSERT_TRUE(started) << message(started.error());
  ASSERT_EQ(started->bound().size(), 1u);
  EXPECT_EQ(IpAddr::of(started->bound()[0]), ip("127.0.0.2"));
}

TEST(TlsFront, StopClosesTheListenersOnce) {
  Upstream upstream;
  auto front = start(loopback_options(upstream));
  ASSERT_TRUE(front);
  auto addr = front->bound()[0];
  front->stop();
  front->stop();
  EXPECT_TRUE(front->bound().empty());
  EXPECT_FALSE(io::connect_tcp(addr, 1s));
}

TEST(TlsFront, FollowRebindsToTheAddressesItIsGiven) {
  Upstream upstream;
  auto front = start(loopback_options(upstream));
  ASSERT_TRUE(front);
  // The follow thread is let go, not joined, and may ask once more after the front stops:
  // the addresses it reads are its own to keep.
  struct Addresses {
    std::mutex mutex;
    std::vector<IpAddr> now;
  };
  auto addresses = std::make_shared<Addresses>();
  addresses->now = {ip("127.0.0.1"), ip("127.0.0.2")};
  auto set = [addresses](std::vector<IpAddr> now) {
    std::lock_guard lock(addresses->mutex);
    addresses->now = std::move(now);
  };
  ASSERT_TRUE(front->follow(20ms, [addresses] {
    std::lock_guard lock(addresses->mutex);
    return addresses->now;
  }));
  auto bound_ips = [&] {
    std::vector<IpAddr> out;
    for (const auto& a : front->bound()) out.push_back(IpAddr::of(a));
    return out;
  };
  auto becomes = [&](std::vector<IpAddr> want) {
    for (int i = 0; i < 100; ++i) {
      if (bound_ips() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(becomes({ip("127.0.0.1"), ip("127.0.0.2")}));
  set({ip("127.0.0.2"), ip("192.168.1.1")});  // an address outside the tailnet is never bound
  EXPECT_TRUE(becomes({ip("127.0.0.2")}));
  set({});
  EXPECT_TRUE(becomes({}));
  set({ip("127.0.0.1")});
  EXPECT_TRUE(becomes({ip("127.0.0.1")}));
  auto answer = request(dial(front->bound()[0]));
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "ok");
}

TEST(TlsFront, WithoutAnHttpServerTheHandshakeIsAnsweredWithCloseNotify) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  auto gone = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
  options.upstream = *gone.local_addr();
  gone.close();
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  auto s = dial(front->bound()[0]);
  (void)s.set_read_timeout(5s);
  auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
  ASSERT_TRUE(stream);  // the handshake completes
  std::uint8_t buf[16];
  auto n = stream->read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // an orderly close
}

TEST(TlsFront, AChunkPastTheByteCapIsNotForwarded) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.byte_cap = 10;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  EXPECT_TRUE(closed_without_answer(dial(front->bound()[0])));
  for (int i = 0; i < 20 && upstream.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(upstream.requests().size(), 1u);  // the server's connection ended with nothing
  EXPECT_EQ(upstream.requests()[0], "");
}

TEST(TlsFront, AnIdleConnectionIsClosedInBothDirections) {
  Upstream upstream;
  auto options = loopback_options(upstream);
  options.limits.idle = 200ms;
  auto front = start(std::move(options));
  ASSERT_TRUE(front);
  auto stream = handshaken(front->bound()[0]);
  ASSERT_TRUE(stream);
  auto began = std::chrono::steady_clock::now();
  std::uint8_t buf[16];
  auto n = stream->read_some(buf);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST(TlsFront, ServerConfigRefusesAKeyOfAnotherCertificate) {
  auto a = *certificate::NodeCertificate::generate("a");
  auto b = *certificate::NodeCertificate::generate("b");
  EXPECT_TRUE(server_config(a.cert_der, a.key_der.bytes()));
  EXPECT_FALSE(server_config(a.cert_der, b.key_der.bytes()));
  // A well-formed PKCS#8 Ed25519 key: not an ECDSA key.
  std::vector<std::uint8_t> ed25519 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                       0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  ed25519.resize(ed25519.size() + 32, 0x11);
  auto not_ecdsa = server_config(a.cert_der, ed25519);
  ASSERT_FALSE(not_ecdsa);
  EXPECT_EQ(not_ecdsa.error().detail, "the private key is not an ECDSA key");
  EXPECT_FALSE(server_config(a.cert_der, std::vector<std::uint8_t>{0x30, 0x00}));
  EXPECT_EQ(poll_interval(120s), 1s);
  EXPECT_EQ(poll_interval(8ms), 5ms);
  EXPECT_EQ(poll_interval(2s), 500ms);
}

TEST(TlsFront, AClientThatHalfClosesStillReceivesTheWholeAnswer) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    Upstream upstream(handed);
    auto front = start(loopback_options(upstream));
    ASSERT_TRUE(front);
    auto s = dial(front->bound()[0]);
    (void)s.set_read_timeout(5s);
    auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
    ASSERT_TRUE(stream);
    std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
    ASSERT_TRUE(stream->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()}));
    stream->close_notify();
    const std::string answer = read_to_end(*stream);
    EXPECT_EQ(body_of(answer), "ok");
    if (handed) {
      EXPECT_EQ(upstream.ended(1), std::vector<bool>{true});
    }
  }
}

// A tunnel stream is any client stream; a TCP connection stands in for one here.
struct TunnelStandIn {
  io::Socket listener = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
  io::SocketAddr addr = *listener.local_addr();
  std::atomic<bool> stop{false};

  // Serves the first connection here as a tunnel stream to `upstream`, on a thread.
  std::thread serve_one(io::SocketAddr upstream) {
    return std::thread([this, upstream] {
      const auto& c = node_certificate();
      auto config = *server_config(c.cert_der, c.key_der.bytes());
      auto accepted = io::accept_from(listener, 5s);
      ASSERT_TRUE(accepted);
      serve_connection(std::make_unique<TcpConn>(std::move(*accepted)), config, upstream, FrontLimits{}, stop);
    });
  }
};

TEST(ServeConnection, RegistersTunnelStreamsWithTheirServerName) {
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed in process" : "over loopback TCP");
    Upstream upstream(handed);
    TunnelStandIn tunnel;
    std::thread server = tunnel.serve_one(upstream.addr());
    auto s = dial(tunnel.addr);
    (void)s.set_read_timeout(5s);
    auto stream = tls::Stream::connect(std::move(s), pinned_client(), "node.example.test");
    ASSERT_TRUE(stream);
    std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
    ASSERT_TRUE(stream->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()}));
    const std::string answer = read_to_end(*stream);
    server.join();
    EXPECT_EQ(body_of(answer), "ok");
    ASSERT_EQ(upstream.tunnels().size(), 1u);
    ASSERT_TRUE(upstream.tunnels()[0]);
    EXPECT_EQ(upstream.tunnels()[0]->name, "node.example.test");
    EXPECT_FALSE(upstream.peers()[0]);
  }
}

TEST(ServeConnection, AStreamWithAFarUpstreamIsShutWithoutAHandshake) {
  TunnelStandIn tunnel;
  std::thread server = tunnel.serve_one(ip("10.0.0.1").with_port(8080));
  auto s = dial(tunnel.addr);
  (void)s.set_read_timeout(5s);
  std::uint8_t byte = 0;
  auto n = s.read_some(std::span(&byte, 1));  // no server hello: the end at once
  EXPECT_TRUE(!n || *n == 0);
  server.join();
}

// A client stream that tells how much it holds and asks for reads larger than the front's
// own, as a tunnel stream does; a TCP connection's unread bytes stand in.
class TellingConn final : public Conn {
 public:
  static constexpr std::size_t kReadSize = 262'144;
  explicit TellingConn(io::Socket socket) : inner_(std::move(socket)) {}
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t largest = largest_read_.load();
    while (out.size() > largest && !largest_read_.compare_exchange_weak(largest, out.size())) {
    }
    return inner_.read_some(out);
  }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return inner_.write_all(data); }
  std::size_t ready() const override {
    int held = 0;
    if (::ioctl(inner_.socket().fd(), FIONREAD, &held) != 0 || held <= 0) return 0;
    told_.fetch_add(1);
    return static_cast<std::size_t>(held);
  }
  std::size_t read_size() const override { return kReadSize; }
  io::IoResult<void> set_read_timeout(std::chrono::microseconds limit) override { return inner_.set_read_timeout(limit); }
  io::IoResult<void> set_write_timeout(std::chrono::microseconds limit) override { return inner_.set_write_timeout(limit); }
  void finish() override { inner_.finish(); }
  void shutdown(Shut how) override { inner_.shutdown(how); }
  io::IoResult<std::unique_ptr<Conn>> second_handle() override { return inner_.second_handle(); }
  static std::atomic<int> told_;
  static std::atomic<std::size_t> largest_read_;

 private:
  TcpConn inner_;
};
std::atomic<int> TellingConn::told_{0};
std::atomic<std::size_t> TellingConn::largest_read_{0};

void gathered_bytes_reach_the_server(bool notify) {
  io::Socket server_listener = *io::listen_loopback(io::SocketAddr::loopback_v4(0));
  std::vector<std::uint8_t> received;
  std::thread service([&] {
    auto accepted = io::accept_from(server_listener, 5s);
    ASSERT_TRUE(accepted);
    (void)accepted->set_read_timeout(10s);
    std::array<std::uint8_t, 65'536> buffer{};
    for (;;) {
      auto n = accepted->read_some(buffer);
      if (!n || *n == 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  TunnelStandIn tunnel;
  std::atomic<bool> stop{false};
  const auto& c = node_certificate();
  auto config = *server_config(c.cert_der, c.key_der.bytes());
  TellingConn::told_.store(0);
  TellingConn::largest_read_.store(0);
  std::thread front([&] {
    auto accepted = io::accept_from(tunnel.listener, 5s);
    ASSERT_TRUE(accepted);
    serve_connection(std::make_unique<TellingConn>(std::move(*accepted)), config, *server_listener.local_addr(),
                     FrontLimits{}, stop);
  });
  auto s = dial(tunnel.addr);
  (void)s.set_read_timeout(10s);
  auto stream = tls::Stream::connect(std::move(s), pinned_client(), "127.0.0.1");
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> sent(1'500'000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 65'536);
  for (std::size_t at = 0; at < sent.size(); at += 10'000) {
    ASSERT_TRUE(stream->write_all(std::span(sent).subspan(at, std::min<std::size_t>(10'000, sent.size() - at))));
  }
  if (notify) {
    stream->close_notify();
  } else {
    stream->socket().shutdown_write();
  }
  std::uint8_t byte = 0;
  auto n = stream->read_some(std::span(&byte, 1));  // the front ends the session once the server has ended
  EXPECT_TRUE(!n || *n == 0);
  service.join();
  front.join();
  EXPECT_GT(TellingConn::told_.load(), 0) << "no bytes waited to be gathered";
  EXPECT_EQ(TellingConn::largest_read_.load(), TellingConn::kReadSize) << "reads of the stream's own size";
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Bytes that wait are decrypted together before they are written, and read as much at a time
// as the stream asks: every byte still reaches the server once, in order, and the client's
// end follows the last of them, whether the client ends with a close notify or only its
// socket's end.
TEST(ServeConnection, GatheredBytesReachTheServerWholeInOrderAndThenItsEnd) {
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close notify" : "end of the socket");
    gathered_bytes_reach_the_server(notify);
  }
}

TEST(TlsFront, StoppingEndsAnIdlePumpingConnection) {
  Upstream upstream;
  auto front = start(loopback_options(upstream));
  ASSERT_TRUE(front);
  auto stream = handshaken(front->bound()[0]);
  ASSERT_TRUE(stream);
  auto began = std::chrono::steady_clock::now();
  front->stop();
  std::uint8_t buf[16];
  auto n = stream->read_some(buf);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

}  // namespace
}  // namespace tovrel::net::tls_front
