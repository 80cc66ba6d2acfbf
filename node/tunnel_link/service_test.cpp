/*
 * Runs the tunnel service against scripted peers and checks which state, counters, waits and
 * frames each answer leads to. A Rig hands Tunnel::start a fake authentication and a clock that
 * records waits instead of sleeping, while a ScriptedLink or a loopback server plays the remote
 * end. In most service tests the loop runs until the clock's last permitted wait reports a stop;
 * run_out detects that, and the test then reads the status and what was recorded. Each handle is
 * declared after the rig and server it uses, so it is dropped, and its tunnel stopped, before they
 * go away.
 */
#include "node/tunnel_link/service.hpp"

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/tunnel_broker/ws.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::node::tunnel {
namespace {

using namespace std::chrono_literals;
using Kind = TunnelState::Kind;

// Rig::start sets this as the zone, and the scripted public name lies in it; a name outside the
// zone makes the registration fail.
constexpr std::string_view kServiceZone = "nodes.example";
// The part after "node_" is also the first label of the public name that ScriptedAuth answers
// with.
constexpr std::string_view kNodeId = "node_abcdefgh23";

// Records every wait of the run loop and passes at once; after `limit` waits it reports a
// stop, which ends the loop thread.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::size_t limit) : limit_(limit) {}
  // Time itself stays real, so limits measured with now(), unlike the waits, take their actual
  // length.
  std::chrono::milliseconds now() const override { return real_.now(); }
  // The return value tells the loop whether to go on. With a limit of 2 the first wait is recorded
  // and returns true, the second is recorded and returns false; a later call records nothing, so
  // the list never grows past the limit.
  bool wait(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const override {
    std::lock_guard lock(mutex_);
    if (stop.load() || waits_.size() >= limit_) return false;
    waits_.push_back(duration);
    return waits_.size() < limit_;
  }
  // Returns a copy made under the lock, because the test polls while the loop thread may still be
  // appending.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  SystemClock real_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  // Mutable, like the mutex, because Clock::wait is const and yet has to record.
  mutable std::vector<std::chrono::milliseconds> waits_;
};

// An account that always has a token and answers registrations as the test says.
class ScriptedAuth final : public TunnelAuth {
 public:
  explicit ScriptedAuth(std::string origin) : origin_(std::move(origin)) {}
  std::string origin() const override { return origin_; }
  // Runs the step at once with a fixed token and passes its result on; the TLS test looks for this
  // "tok" in the Authorization header.
  std::expected<void, Failure> with_token(const Step& step) override { return step(SecretText(std::string_view("tok"))); }
  bool has_account() const override { return true; }
  std::optional<std::string> device_id() const override { return "dev_mac"; }
  void sign_out() override { ++sign_outs; }
  std::expected<tovrel_relay::api::TunnelNodeView, Failure> register_node(const SecretText&, std::string_view,
                                                                          std::string_view pin) override {
    // Counted before the refusal is looked at, so a refused registration counts as well.
    ++registrations;
    if (refusal) return std::unexpected(*refusal);
    tovrel_relay::api::TunnelNodeView view;
    view.node_id = std::string(kNodeId);
    view.device_id = "dev_mac";
    // Echoing the caller's pin makes the answer fit this node's certificate; a test sets
    // answer_pin to get an answer that does not fit.
    view.pin = answer_pin.value_or(std::string(pin));
    view.public_name = answer_name.value_or("abcdefgh23." + std::string(kServiceZone));
    return view;
  }

  // These three are plain fields without a lock: a test sets them before it starts the tunnel and
  // leaves them alone while the loop runs.
  std::optional<Failure> refusal;
  std::optional<std::string> answer_pin;
  std::optional<std::string> answer_name;
  // Atomic because the loop thread can register while the test thread holds the same object and
  // reads the count.
  std::atomic<int> registrations{0};
  std::atomic<int> sign_outs{0};

 private:
  std::string origin_;
};

// The service's upgrade answered by a scripted server; the waits pass at once.
struct Rig {
  // `cycles` is the number of waits the clock grants before it reports a stop, so it must equal
  // the count later passed to run_out.
  explicit Rig(std::string origin, std::size_t cycles) : auth(std::make_shared<ScriptedAuth>(std::move(origin))),
                                                          clock(std::make_shared<RecordingClock>(cycles)) {}

  std::expected<TunnelHandle, std::string> start(std::shared_ptr<const http::TlsClient> tls = nullptr,
                                                 std::chrono::milliseconds ping_timeout = 90s) {
    ConnectSetup setup = ConnectSetup::make(auth);
    setup.zone = std::string(kServiceZone);
    // Without ACME options no certificate is requested, so the tests need no certificate
    // authority.
    setup.acme.reset();
    setup.clock = clock;
    setup.tls = std::move(tls);
    // Short enough for several pings within the silence limits of 150 ms and 400 ms that two tests
    // choose; the default limit of 90 s keeps the other links from being cut for silence.
    setup.ping_every = 20ms;
    setup.ping_timeout = ping_timeout;
    auto certificate = *net::certificate::NodeCertificate::generate("Ada's Mac");
    auto seal = net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 1), "tunnel service test");
    return Tunnel::start({std::move(setup), dir.path(), "Ada's Mac", std::move(certificate), std::nullopt, std::nullopt,
                          std::make_shared<const net::sealed_key::SealKey>(std::move(*seal))});
  }

  // Waits for the loop thread to use up its cycles (the clock's last wait reports a stop).
  void run_out(const TunnelHandle& handle, std::size_t cycles) {
    // Polls for at most 3000 times 5 ms, about 15 s, so a loop that hangs fails the test instead
    // of blocking it. The failure message carries the last reason the service gave.
    for (int i = 0; i < 3000 && clock->waits().size() < cycles; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock->waits().size(), cycles) << handle.status().state.reason;
  }

  tovrel::testing::TempDir dir;
  std::shared_ptr<ScriptedAuth> auth;
  std::shared_ptr<RecordingClock> clock;
};

// Jitter is random, so a wait can only be checked as a range: a full wait of 900 s must come out
// between 450 s and 900 s, both ends included.
void expect_jittered(std::chrono::milliseconds wait, std::chrono::milliseconds full) {
  EXPECT_GE(wait, full / 2);
  EXPECT_LE(wait, full);
}

// Builds the 101 answer from the request's own key, since a WebSocket client must reject an accept
// value that does not match the key it sent. A request without a key gets a 400.
std::string upgrade_answer(const std::string& request) {
  static const std::regex key("Sec-WebSocket-Key: ([^\r]+)\r\n");
  std::smatch found;
  if (!std::regex_search(request, found, key)) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         tovrel_relay::server::tunnel::ws::accept_key(found[1].str()) +
         "\r\nSec-WebSocket-Protocol: tovrel-tunnel-v1\r\n\r\n";
}

TEST(TunnelRegisterNow, KeepsOnlyAnAnswerForThisNodeAndSurvivesAFileItCannotWrite) {
  constexpr std::string_view kOrigin = "http://127.0.0.1:9";
  constexpr std::string_view kPin = "pin-of-this-certificate-43-characters-long.";
  // Same origin, zone and device as the scripted account but another node id, so this file counts
  // as an earlier registration that the answer contradicts.
  const NodeFile earlier{std::string(kOrigin), "node_zzzzzzzz23", "zzzzzzzz23." + std::string(kServiceZone), "old pin", "dev_mac"};
  struct Case {
    const char* name;
    std::optional<NodeFile> file;
    std::optional<std::string> answer_name;
    bool accepted;
  };
  const Case cases[] = {
      {"first registration", std::nullopt, std::nullopt, true},
      {"another device's file is no earlier registration", NodeFile{earlier.origin, earlier.node_id, earlier.public_name, earlier.pin, "dev_other"},
       std::nullopt, true},
      {"this device's earlier node id must come back", earlier, std::nullopt, false},
      {"a public name in another zone", std::nullopt, "abcdefgh23.elsewhere.example", false},
  };
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    ScriptedAuth auth{std::string(kOrigin)};
    auth.answer_name = c.answer_name;
    if (c.file) {
      ASSERT_TRUE(write_node_file(dir.path(), *c.file));
    }
    auto answer = register_now(auth, dir.path(), "Ada's Mac", kPin, kServiceZone);
    // Read back from disk, to see what a later start would find and not just what the call
    // returned.
    const auto kept = load_node_file(dir.path(), kOrigin, kServiceZone);
    if (c.accepted) {
      ASSERT_TRUE(answer) << c.name;
      ASSERT_TRUE(kept) << c.name;
      EXPECT_EQ(kept->node_id, kNodeId);
      EXPECT_EQ(kept->pin, kPin);
      EXPECT_EQ(kept->device_id, "dev_mac");
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().kind, Failure::Kind::WrongRegistration) << c.name;
      // A rejected answer must leave the disk as it was: no file appears where there was none, and
      // an earlier file keeps its node id.
      EXPECT_EQ(kept.has_value(), c.file.has_value()) << c.name;
      if (kept) {
        EXPECT_EQ(kept->node_id, c.file->node_id) << c.name;
      }
    }
  }

  // The registration stands when the node file cannot be written.
  tovrel::testing::TempDir dir;
  // A plain file takes the place of the folder that the node file needs, so writing fails while
  // the registration itself succeeds.
  std::ofstream(dir.path() / "connect") << "not a folder";
  ScriptedAuth auth{std::string(kOrigin)};
  auto answer = register_now(auth, dir.path(), "Ada's Mac", kPin, kServiceZone);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->node_id, kNodeId);
  EXPECT_FALSE(load_node_file(dir.path(), kOrigin, kServiceZone));
}

namespace ws = tovrel_relay::server::tunnel::ws;

// One scripted link of the service: the upgrade answered, `script` sent unmasked, then every
// message of the node recorded until its close frame or the end of the connection.
class ScriptedLink {
 public:
  struct Sent {
    ws::Opcode opcode;
    std::string payload;
  };
  struct Received {
    ws::Message::Kind kind;
    std::string payload;
    std::uint16_t close_code = 0;
  };

  explicit ScriptedLink(std::vector<Sent> script)
      : listener_(*io::listen_loopback(io::SocketAddr::loopback_v4(0))),
        thread_([this, script = std::move(script)] { serve(script); }) {}
  // Ends once serve returns. The accept and each read give up after 10 s, so a node that never
  // connects or falls silent cannot block this for good.
  ~ScriptedLink() { thread_.join(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.local_addr()->port()); }
  // Waits for the connection to end.
  std::vector<Received> received() {
    // The join also makes received_ readable without a lock, as its only writer has ended. The
    // empty thread put in its place keeps a second call and the destructor valid, because joining
    // an already joined thread throws.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Gives the frame reader and writer the two interfaces they expect over one socket, which it
  // only refers to and which must outlive it.
  struct SocketIo final : ws::Readable, ws::Writable {
    explicit SocketIo(io::Socket& s) : socket(s) {}
    io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket.read_some(out); }
    io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket.write_all(data); }
    io::Socket& socket;
  };

  void serve(const std::vector<Sent>& script) {
    auto socket = io::accept_from(listener_, 10s);
    if (!socket) return;
    (void)socket->set_read_timeout(10s);
    std::string head;
    std::array<std::uint8_t, 1> byte{};
    // Reads byte by byte to stop exactly at the blank line, so that no byte of a following
    // WebSocket frame is swallowed with the request head.
    while (!head.ends_with("\r\n\r\n")) {
      auto n = socket->read_some(byte);
      if (!n || *n == 0) return;
      head.push_back(static_cast<char>(byte[0]));
    }
    SocketIo stream(*socket);
    if (!stream.write_all(codec::as_bytes(upgrade_answer(head)))) return;
    for (const auto& sent : script) {
      // No mask is passed, because WebSocket frames from server to client must be unmasked. The
      // whole script goes out before anything is read.
      if (!ws::write_frame(stream, sent.opcode, codec::as_bytes(sent.payload), std::nullopt)) return;
    }
    ws::Reader reader(stream, 1 << 20, true);
    for (;;) {
      auto message = reader.read_message();
      // A timeout or a connection closed without a close frame ends the recording here; what
      // arrived before is kept.
      if (!message) return;
      const auto bytes = message->bytes.bytes();
      // A close code of 0 stands for a message that carries none, such as a ping.
      received_.push_back({message->kind, std::string(bytes.begin(), bytes.end()), message->close_code.value_or(0)});
      // Recording stops at the first close frame, so if the node sent one it is the last entry.
      if (message->kind == ws::Message::Kind::Close) return;
    }
  }

  io::Socket listener_;
  std::vector<Received> received_;
  // Declared last, so the listener and the list exist before the thread that uses them starts.
  std::thread thread_;
};

TEST(TunnelService, WhatTheServiceSendsDecidesTheLinksEnd) {
  using Op = ws::Opcode;
  // `node_close` is the code the node sends, `wait` the full length before jitter.
  struct Case {
    std::vector<ScriptedLink::Sent> script;
    std::uint16_t node_close;
    std::string reason;
    std::chrono::milliseconds wait;
  };
  const std::string ended = "the connection to Tovrel Connect ended";
  // A close payload starts with its code as two big-endian bytes: 0x0fa2 is 4002 and 0x0fa5 is
  // 4005. The node answers both with 1000 and does not echo them; they differ in reason and in
  // wait, 900 s against 300 s.
  const std::string close_4002{"\x0f\xa2", 2}, close_4005{"\x0f\xa5", 2};
  // The first three scripts break the link's rules: text is closed with 1003, a 7-byte binary
  // message with 1002 and one of 16,393 bytes with 1009. All three leave the generic reason and
  // the shortest backoff.
  const Case cases[] = {
      {{{Op::Text, "hello"}}, 1003, ended, 1s},
      {{{Op::Binary, "seven!!"}}, 1002, ended, 1s},
      {{{Op::Binary, std::string(16'393, 'x')}}, 1009, ended, 1s},
      {{{Op::Close, close_4002}}, 1000, "a tunnel limit of the account is reached", 900s},
      {{{Op::Close, close_4005}}, 1000, "another Tovrel of this computer connected to Tovrel Connect", 300s},
  };
  for (const auto& c : cases) {
    ScriptedLink link(c.script);
    Rig rig(link.origin(), 1);
    auto handle = rig.start();
    ASSERT_TRUE(handle);
    rig.run_out(*handle, 1);
    // The reason is still there after the loop has run out; only stop turns the state to Off.
    EXPECT_EQ(handle->status().state, (TunnelState{Kind::Failed, c.reason}));
    expect_jittered(rig.clock->waits()[0], c.wait);
    const auto received = link.received();
    ASSERT_FALSE(received.empty()) << c.reason;
    EXPECT_EQ(received.back().kind, ws::Message::Kind::Close);
    EXPECT_EQ(received.back().close_code, c.node_close) << c.reason;
  }
}

TEST(TunnelService, APingIsAnsweredWithItsPayload) {
  // The close payload 0x03e8 is code 1000. The pong has to leave before the node's own close
  // frame, since the link records nothing after that.
  ScriptedLink link({{ws::Opcode::Ping, "are you there"}, {ws::Opcode::Close, std::string{"\x03\xe8", 2}}});
  Rig rig(link.origin(), 1);
  auto handle = rig.start();
  ASSERT_TRUE(handle);
  rig.run_out(*handle, 1);
  const auto received = link.received();
  // The node's own pings may come in between.
  const auto pong = std::ranges::find(received, ws::Message::Kind::Pong, &ScriptedLink::Received::kind);
  ASSERT_NE(pong, received.end());
  EXPECT_EQ(pong->payload, "are you there");
  EXPECT_EQ(received.back().kind, ws::Message::Kind::Close);
}

TEST(TunnelService, AStopDuringALongWaitEndsTheLoopThread) {
  Rig rig("http://127.0.0.1:9", 1);
  rig.auth->refusal = Failure{Failure::Kind::NoAccount, {}, 0};
  // Built by hand and not through Rig::start, to keep the system clock: with the recording clock
  // the long wait would pass at once and there would be nothing to interrupt.
  ConnectSetup setup = ConnectSetup::make(rig.auth);
  setup.acme.reset();
  auto certificate = *net::certificate::NodeCertificate::generate("Ada's Mac");
  auto seal = net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 1), "tunnel service test");
  auto handle = Tunnel::start({std::move(setup), rig.dir.path(), "Ada's Mac", std::move(certificate), std::nullopt,
                               std::nullopt, std::make_shared<const net::sealed_key::SealKey>(std::move(*seal))});
  ASSERT_TRUE(handle);
  // The loop is in its 450 to 900 s wait once the state says the account is missing.
  for (int i = 0; i < 2000 && handle->status().state.kind != Kind::NeedsAccount; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handle->status().state.kind, Kind::NeedsAccount);
  handle->stop();
  EXPECT_EQ(handle->status().state.kind, Kind::Off);
  // Joined, not let go: the loop no longer holds the authentication (the test and the handle do).
  EXPECT_EQ(rig.auth.use_count(), 2);
  // A second stop is allowed and leaves the state Off, but it signs out again, hence the count of
  // 2 below.
  handle->stop();
  EXPECT_EQ(handle->status().state.kind, Kind::Off);
  EXPECT_EQ(rig.auth->sign_outs.load(), 2);
}

TEST(TunnelService, JitterStaysBetweenHalfAndAll) {
  // Zero must stay zero. For 1 ms, half is 0 in whole milliseconds, so both 0 and 1 are valid
  // results; for 3 s the range is 1500 to 3000 ms.
  EXPECT_EQ(jitter(0ms), 0ms);
  for (int i = 0; i < 50; ++i) {
    EXPECT_LE(jitter(1ms), 1ms);
    expect_jittered(jitter(3s), 3s);
  }
}

TEST(TunnelService, AnOriginThatIsNoAddressEndsTheLoopBeforeAnyAttempt) {
  Rig rig("ftp://connect.example", 1);
  auto handle = rig.start();
  ASSERT_TRUE(handle);
  TunnelStatus status;
  // run_out cannot be used because the loop ends without reaching a wait. The last status read is
  // kept for the checks after the loop.
  for (int i = 0; i < 2000 && (status = handle->status()).state.kind == Kind::Starting; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(status.state, (TunnelState{Kind::Failed, "the Connect address is not valid"}));
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_EQ(rig.auth->registrations.load(), 0);
  handle->stop();
  EXPECT_EQ(handle->status().state.kind, Kind::Off);
  EXPECT_EQ(rig.auth->sign_outs.load(), 1);
}

TEST(TunnelService, AFailedRegistrationIsNoAttemptAndSetsTheState) {
  // Nothing has to listen on the origin's port, as the registration fails before a connection is
  // tried; that is why attempts stays 0. A missing account or an account limit waits 900 s, the
  // other failures start at 1 s.
  struct Case {
    std::optional<Failure> refusal;
    std::optional<std::string> answer_pin;
    TunnelState state;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {Failure{Failure::Kind::NoAccount, {}, 0}, {}, {Kind::NeedsAccount, {}}, 900s},
      {Failure{Failure::Kind::SignInRefused, {}, 0}, {}, {Kind::Failed, "Tovrel Connect did not accept the sign-in"}, 1s},
      {Failure::refused("account_limit", 403), {}, {Kind::Failed, "Tovrel Connect refused the tunnel (403 account_limit)"}, 900s},
      {std::nullopt, "another pin", {Kind::Failed, "Tovrel Connect answered with a registration that is not this computer's node"}, 1s},
  };
  for (const auto& c : cases) {
    Rig rig("http://127.0.0.1:9", 1);
    rig.auth->refusal = c.refusal;
    rig.auth->answer_pin = c.answer_pin;
    auto handle = rig.start();
    ASSERT_TRUE(handle);
    rig.run_out(*handle, 1);
    const auto status = handle->status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.attempts, 0u);
    expect_jittered(rig.clock->waits()[0], c.wait);
    // Neither a refusal nor an answer with a foreign pin may leave a node file, or the next start
    // would take it for a registration.
    EXPECT_FALSE(load_node_file(rig.dir.path(), rig.auth->origin(), kServiceZone)) << c.state.reason;
  }
}

TEST(TunnelService, RefusedUpgradesOverTlsSetTheStateAndTheWait) {
  const auto pki = tovrel::testing::TestPki::make("localhost");
  const std::vector<http::Bytes> roots{pki.ca.der};
  // The client trusts just the test authority that signed the server's certificate, so the
  // handshake with "localhost" verifies without touching the system's roots.
  auto tls = std::make_shared<const http::TlsClient>(*http::TlsClient::build(roots));
  struct Case {
    std::string answer;
    TunnelState state;
    std::chrono::milliseconds first_wait;
    // Shows whether a refusal discards the registration: only the 404 makes the second cycle
    // register again, giving 2, while the other answers keep the node and stay at 1.
    int registrations;  // over two cycles
  };
  const auto refusal = [](std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
  };
  // The error code in the body matters as well as the status: the two 429 answers differ only in
  // it, yet tunnel_limit waits 900 s and slow_down 1 s.
  const Case cases[] = {
      {refusal("404 Not Found", ""), {Kind::Failed, "Tovrel Connect does not know this computer's node"}, 1s, 2},
      {refusal("429 Too Many Requests", R"({"error":{"code":"tunnel_limit"}})"),
       {Kind::Failed, "Tovrel Connect refused the tunnel (429 tunnel_limit)"}, 900s, 1},
      {refusal("429 Too Many Requests", R"({"error":{"code":"slow_down"}})"),
       {Kind::Failed, "Tovrel Connect refused the tunnel (429 slow_down)"}, 1s, 1},
      {refusal("403 Forbidden", R"({"error":{"code":"account_required"}})"), {Kind::NeedsAccount, {}}, 900s, 1},
      {refusal("401 Unauthorized", ""), {Kind::Failed, "Tovrel Connect did not accept the sign-in"}, 1s, 1},
  };
  for (const auto& c : cases) {
    tovrel::testing::LoopbackServer server([&](tovrel::testing::Exchange& e) { e.answer = c.answer; }, pki.server);
    Rig rig("https://localhost:" + std::to_string(server.port()), 2);
    auto handle = rig.start(tls);
    ASSERT_TRUE(handle);
    rig.run_out(*handle, 2);
    const auto status = handle->status();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.attempts, 2u);
    // An attempt counts when the upgrade is tried, a connection only when it succeeds, so refusals
    // raise the first and not the second.
    EXPECT_EQ(status.connections, 0u);
    EXPECT_EQ(rig.auth->registrations.load(), c.registrations) << c.answer;
    expect_jittered(rig.clock->waits()[0], c.first_wait);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/tunnel/node HTTP/1.1\r\n"));
    EXPECT_NE(server.requests()[0].find("Authorization: Bearer tok\r\n"), std::string::npos);
  }
}

TEST(TunnelService, ShortFailuresDoubleTheBackoffUpToAMinute) {
  tovrel::testing::LoopbackServer server([](tovrel::testing::Exchange& e) {
    e.answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  });
  Rig rig("http://127.0.0.1:" + std::to_string(server.port()), 10);
  auto handle = rig.start();
  ASSERT_TRUE(handle);
  rig.run_out(*handle, 10);
  // The base doubles from 1 s to 32 s; the next step would be 64 s and is capped at 60 s, where it
  // stays. Each recorded wait is checked against its own base, as the jitter does not feed into
  // the doubling.
  const std::chrono::seconds base[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
  const auto waits = rig.clock->waits();
  for (std::size_t i = 0; i < waits.size(); ++i) expect_jittered(waits[i], base[i]);
  // The answer has no body and so no error code, which leaves the space before the closing
  // bracket.
  EXPECT_EQ(handle->status().state, (TunnelState{Kind::Failed, "Tovrel Connect refused the tunnel (500 )"}));
}

TEST(TunnelService, ASilentLinkIsCutAndCountsAsEnded) {
  tovrel::testing::LoopbackServer server([](tovrel::testing::Exchange& e) {
    e.answer = upgrade_answer(e.request);
    // The server completes the upgrade and then says nothing while the connection stays open, so
    // only the node's silence limit of 150 ms can end the link.
    e.hold_open = true;
  });
  Rig rig("http://127.0.0.1:" + std::to_string(server.port()), 1);
  auto handle = rig.start(nullptr, 150ms);
  ASSERT_TRUE(handle);
  rig.run_out(*handle, 1);
  const auto status = handle->status();
  EXPECT_EQ(status.state, (TunnelState{Kind::Failed, "the connection to Tovrel Connect ended"}));
  EXPECT_EQ(status.connections, 1u);
  // The time of the last connection outlives the link, although the state already says Failed.
  EXPECT_TRUE(status.connected_since);
  EXPECT_EQ(status.streams, 0u);
  expect_jittered(rig.clock->waits()[0], 1s);
  // The service registered first and kept the registration.
  const auto file = load_node_file(rig.dir.path(), rig.auth->origin(), kServiceZone);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->node_id, kNodeId);
  EXPECT_EQ(file->device_id, "dev_mac");
}

// A link on which nothing arrives gets the node's pings at the ping interval and is cut,
// with no close frame, at the silence limit.
TEST(TunnelService, AQuietLinkIsPingedUntilTheSilenceLimitCutsIt) {
  // An empty script: the upgrade is answered and after that the link only listens.
  ScriptedLink link({});
  Rig rig(link.origin(), 1);
  auto handle = rig.start(nullptr, 400ms);
  ASSERT_TRUE(handle);
  rig.run_out(*handle, 1);
  EXPECT_EQ(handle->status().state, (TunnelState{Kind::Failed, "the connection to Tovrel Connect ended"}));
  const auto received = link.received();
  // About 20 pings fit into 400 ms; asking for just 2 leaves room for a slow machine.
  ASSERT_GE(received.size(), 2u) << "pings every 20 ms over 400 ms";
  for (const auto& r : received) {
    // Checking every message also proves that no close frame came before the cut.
    EXPECT_EQ(r.kind, ws::Message::Kind::Ping);
    EXPECT_EQ(r.payload, kPingPayload);
  }
}

}  // namespace
}  // namespace tovrel::node::tunnel
