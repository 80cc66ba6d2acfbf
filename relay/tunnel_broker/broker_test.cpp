#include "relay/tunnel_broker/broker.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/codec.hpp"
#include "common/websocket.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/routes.hpp"
#include "relay/tunnel_broker/ws.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

using namespace std::chrono_literals;
namespace io = tovrel::io;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const NodeEntry kNode{"node_abcdefgh23", "acc_adaadaadaa", "dev_laptop"};

constexpr std::string_view kGuest = "acc_guestguest", kOtherGuest = "acc_otherguest";

// Tokens "node" (the node's device), "phone" (another device of the account), "guest" and
// "other guest" (devices of two accounts that the node's account may grant the node to).
class Directory final : public TunnelDirectory {
 public:
  DirectoryAnswer<Caller> caller(std::string_view token) override {
    if (token == "node") return Caller{kNode.account_id, kNode.device_id};
    if (token == "phone") return Caller{kNode.account_id, "dev_phone"};
    if (token == "guest") return Caller{std::string(kGuest), "dev_guest"};
    if (token == "other guest") return Caller{std::string(kOtherGuest), "dev_other"};
    return std::unexpected(DirectoryFailure::Unauthenticated);
  }
  DirectoryAnswer<std::optional<NodeEntry>> device_node(const Caller& caller) override {
    if (caller.device_id == kNode.device_id) return kNode;
    return std::nullopt;
  }
  DirectoryAnswer<std::optional<NodeEntry>> node(std::string_view id) override {
    if (id == kNode.node_id) return kNode;
    return std::nullopt;
  }
  // An account with a script gets its answers in turn, then `granted`; every check is counted.
  DirectoryAnswer<bool> has_grant(std::string_view node_id, std::string_view account) override {
    DirectoryAnswer<bool> answer = node_id == kNode.node_id && account != kNode.account_id && granted.load();
    {
      std::lock_guard lock(checks_mutex_);
      const auto done = checks_[std::string(account)]++;
      const auto script = scripts.find(std::string(account));
      if (answer && script != scripts.end() && done < script->second.size()) answer = script->second[done];
    }
    checks_changed_.notify_all();
    return answer;
  }
  // Whether the account's grant was checked `count` times within 10 s.
  bool checked(std::string_view account, std::size_t count) {
    std::unique_lock lock(checks_mutex_);
    return checks_changed_.wait_for(lock, 10s, [&] { return checks_[std::string(account)] >= count; });
  }

  std::atomic<bool> granted = false;
  std::map<std::string, std::vector<DirectoryAnswer<bool>>, std::less<>> scripts;  // set before any dial

 private:
  std::mutex checks_mutex_;
  std::condition_variable checks_changed_;
  std::map<std::string, std::size_t, std::less<>> checks_;
};

// A fixed wall clock; monotonic time runs as the steady clock's plus what a test skips ahead.
class FixedClock final : public Clock {
 public:
  std::uint64_t now() const override { return 1'800'000'000; }
  std::int64_t monotonic_ms() const override { return Clock::monotonic_ms() + skipped_.load(); }
  void skip(std::chrono::milliseconds ahead) { skipped_ += ahead.count(); }

 private:
  std::atomic<std::int64_t> skipped_{0};
};

class Client final : public ws::Readable, public ws::Writable {
 public:
  explicit Client(io::Socket socket) : socket_(std::move(socket)) { (void)socket_.set_read_timeout(10s); }
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket_.read_some(out); }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket_.write_all(data); }

  // A masked binary message with one tunnel frame.
  void send_frame(std::uint32_t id, Kind kind, std::uint8_t flags, std::span<const std::uint8_t> payload) {
    auto bytes = frame::encode(id, kind, flags, payload);
    EXPECT_TRUE(ws::write_frame(*this, ws::Opcode::Binary, bytes.bytes(), tovrel::websocket::random_mask()));
  }
  void send_raw(std::span<const std::uint8_t> message) {
    EXPECT_TRUE(ws::write_frame(*this, ws::Opcode::Binary, message, tovrel::websocket::random_mask()));
  }
  // The next message that is not a ping.
  std::optional<ws::Message> next() {
    for (;;) {
      auto m = reader_.read_message();
      if (!m) return std::nullopt;
      if (m->kind != ws::Message::Kind::Ping) return std::move(*m);
    }
  }
  // Whether a ping comes before the connection ends or a message that is not one.
  bool pinged() {
    auto m = reader_.read_message();
    while (m && m->kind != ws::Message::Kind::Ping && m->kind != ws::Message::Kind::Close) m = reader_.read_message();
    return m && m->kind == ws::Message::Kind::Ping;
  }
  std::optional<std::uint16_t> close_code() {
    for (;;) {
      auto m = next();
      if (!m) return std::nullopt;
      if (m->kind == ws::Message::Kind::Close) return m->close_code;
    }
  }

 private:
  io::Socket socket_;
  ws::Reader reader_{*this, 1 << 20, false};
};

struct SecretBytesHolder {
  tovrel::SecretBytes bytes;
};

// A broker with `settings` behind a loopback server that routes the node and dial endpoints.
struct BrokerRig {
  explicit BrokerRig(BrokerSettings settings = {})
      : broker(*Broker::create(directory, settings, clock, "nodes.example")),
        server([this](plainhttp::Request request) {
          auto routed = route(request.method().as_str(), request.target());
          if (routed && routed->tag == TunnelEndpoint::NodeLink) {
            (void)broker.serve_node(std::move(request));
          } else if (routed && routed->tag == TunnelEndpoint::Dial) {
            (void)broker.serve_dial(std::move(request), routed->id);
          }
        }) {}
  ~BrokerRig() { broker.stop(); }

  std::unique_ptr<Client> open(std::string_view path, std::string_view token) {
    auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(server.port()), 2000ms);
    EXPECT_TRUE(socket);
    auto client = std::make_unique<Client>(std::move(*socket));
    EXPECT_TRUE(client->write_all(tovrel::codec::as_bytes(ws::client::request("relay", path, kKey, std::string(token)))));
    auto finished = ws::client::finish(*client, kKey);
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().message + finished.error().body);
    // The broker answers the upgrade before it takes the link in: a dial right after could
    // find the node offline.
    if (finished && path == "/v1/tunnel/node") {
      for (int i = 0; i < 10'000 && !broker.online(kNode.node_id); ++i) std::this_thread::sleep_for(1ms);
    }
    return client;
  }

  // A public ingress stream to the node over a socket pair, whose client end it gives; with
  // `buffer`, both ends' kernel buffers that way are that small. Empty when it could not start.
  std::optional<io::Socket> public_stream(std::optional<int> buffer = std::nullopt) {
    auto ticket = broker.open_ingress("abcdefgh23.nodes.example", Kind::Public, kHello, false);
    int fds[2];
    if (!ticket || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    io::Socket client(fds[0]), relay_end(fds[1]);
    (void)client.set_read_timeout(10s);
    if (buffer && (::setsockopt(relay_end.fd(), SOL_SOCKET, SO_SNDBUF, &*buffer, sizeof *buffer) != 0 ||
                   ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &*buffer, sizeof *buffer) != 0)) {
      return std::nullopt;
    }
    broker.run_raw(std::move(*ticket), std::move(relay_end), true);
    return client;
  }

  // The first bytes of a TLS ClientHello, as the ingress hands them on.
  static inline const std::vector<std::uint8_t> kHello = {0x16, 0x03, 0x01};

  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  Broker broker;
  plainhttp::testing::ServedServer server;
};

std::optional<frame::Frame> next_frame(Client& node, SecretBytesHolder& hold) {
  auto m = node.next();
  if (!m || m->kind != ws::Message::Kind::Binary) return std::nullopt;
  hold.bytes = std::move(m->bytes);
  auto decoded = frame::decode(hold.bytes.bytes());
  if (!std::holds_alternative<frame::Frame>(decoded)) return std::nullopt;
  return std::get<frame::Frame>(decoded);
}

// The node's frames up to the first with all of `flags`; none when the link ends first.
std::optional<frame::Frame> frame_with(Client& node, SecretBytesHolder& hold, std::uint8_t flags) {
  for (;;) {
    auto f = next_frame(node, hold);
    if (!f || (f->flags & flags) == flags) return f;
  }
}

// `bytes` as a device's masked messages of the largest payload, one after the other.
std::vector<std::uint8_t> largest_messages(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> wire;
  for (std::size_t at = 0; at < bytes.size(); at += frame::kMaxPayload) {
    const auto n = std::min<std::size_t>(frame::kMaxPayload, bytes.size() - at);
    auto message = ws::encode_frame(ws::Opcode::Binary, bytes.subspan(at, n), tovrel::websocket::random_mask());
    wire.insert(wire.end(), message.bytes().begin(), message.bytes().end());
  }
  return wire;
}

class TunnelBroker : public ::testing::Test {
 protected:
  std::unique_ptr<Client> open(std::string_view path, std::string_view token) { return rig_.open(path, token); }

  // A node's link and a device's dial to it, once the node has the stream's opening and its
  // first credit; none when either is missing.
  std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>> dialled(SecretBytesHolder& hold) {
    auto node = open("/v1/tunnel/node", "node");
    auto dial = open("/v1/tunnel/dial/" + kNode.node_id, "phone");
    if (!frame_with(*node, hold, frame::kOpen) || !frame_with(*node, hold, frame::kCredit)) return {};
    return {std::move(node), std::move(dial)};
  }

  BrokerRig rig_;
  Broker& broker_ = rig_.broker;
};

TEST_F(TunnelBroker, ANewerLinkReplacesTheOlderAndAnUndecodableFrameEndsALink) {
  auto first = open("/v1/tunnel/node", "node");
  auto second = open("/v1/tunnel/node", "node");
  EXPECT_EQ(first->close_code(), 4005);
  EXPECT_TRUE(broker_.online(kNode.node_id));
  const std::vector<std::uint8_t> short_message(7, 1);
  second->send_raw(short_message);
  EXPECT_EQ(second->close_code(), 1002);
  EXPECT_FALSE(broker_.remove_node(kNode.node_id));
}

TEST_F(TunnelBroker, ADialOpensAStreamAndANodeBreakingTheStreamRulesLosesOnlyThatStream) {
  auto node = open("/v1/tunnel/node", "node");
  auto dial = open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  SecretBytesHolder hold;
  auto opened = next_frame(*node, hold);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->stream, 1u);
  EXPECT_EQ(opened->kind, Kind::Device);
  EXPECT_EQ(opened->flags, frame::kOpen);
  auto credit = next_frame(*node, hold);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->flags, frame::kCredit);
  const std::vector<std::uint8_t> expected_credit = {0x00, 0x03, 0x00, 0x00};  // 196,608
  EXPECT_TRUE(std::equal(credit->payload.begin(), credit->payload.end(), expected_credit.begin(), expected_credit.end()));

  // The device's bytes reach the node; the node's come back to the device.
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  EXPECT_TRUE(ws::write_frame(*dial, ws::Opcode::Binary, hello, tovrel::websocket::random_mask()));
  auto data = next_frame(*node, hold);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), 2u);
  node->send_frame(1, Kind::Device, frame::kData, hello);
  auto echoed = dial->next();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->bytes.size(), 2u);

  // Data under another kind than the stream's: the stream is reset, the link stays.
  node->send_frame(1, Kind::Public, frame::kData, hello);
  std::optional<frame::Frame> reset;
  while ((reset = next_frame(*node, hold)) && reset->flags != frame::kReset) {
  }
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, 1u);
  EXPECT_EQ(dial->close_code(), 4004);
  EXPECT_TRUE(broker_.online(kNode.node_id));
  // The ended stream's slot is free again: the next dial opens stream 2.
  auto again = open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  auto reopened = next_frame(*node, hold);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->stream, 2u);
}

// The node's side of a device's upload: it keeps what each data frame carries and grants
// the window again once `step` bytes came since its last grant.
struct NodeWindow {
  Client& node;
  std::uint64_t step;
  std::vector<std::uint8_t> got;
  std::uint64_t granted = frame::kInitialWindow, since_grant = 0;

  // False when the frame goes beyond the window the node granted.
  bool take(const frame::Frame& f) {
    got.insert(got.end(), f.payload.begin(), f.payload.end());
    if (got.size() > granted) return false;
    since_grant += f.payload.size();
    if (since_grant >= step) {
      node.send_frame(1, Kind::Device, frame::kCredit, frame::credit_payload(static_cast<std::uint32_t>(since_grant)));
      granted += std::exchange(since_grant, 0);
    }
    return true;
  }
};

// A device that writes many messages in one go, so that several reach the relay in one read,
// the last of them followed at once by a ping, to a node that returns credit only as it takes
// the data: every byte reaches the node whole and in order, never beyond the window the
// node's credits opened, and the ping is answered.
TEST_F(TunnelBroker, ADialsManyMessagesReachTheNodeWholeAndInOrderWithinTheWindow) {
  SecretBytesHolder hold;
  auto [node, dial] = dialled(hold);
  ASSERT_TRUE(node && dial);
  std::vector<std::uint8_t> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  std::thread device([&] {
    std::vector<std::uint8_t> wire;
    std::size_t at = 0;
    for (std::size_t i = 0; at < sent.size(); ++i) {
      const std::size_t n = std::min<std::size_t>(1 + (i * 7'919) % frame::kMaxPayload, sent.size() - at);
      auto message = ws::encode_frame(ws::Opcode::Binary, std::span(sent).subspan(at, n), tovrel::websocket::random_mask());
      wire.insert(wire.end(), message.bytes().begin(), message.bytes().end());
      at += n;
      if (wire.size() >= 200'000 || at == sent.size()) {
        if (at == sent.size()) {
          auto ping = ws::encode_frame(ws::Opcode::Ping, {}, tovrel::websocket::random_mask());
          wire.insert(wire.end(), ping.bytes().begin(), ping.bytes().end());
        }
        ASSERT_TRUE(dial->write_all(wire));
        wire.clear();
      }
    }
  });
  NodeWindow window{*node, 65'536, {}};
  while (window.got.size() < sent.size()) {
    auto f = next_frame(*node, hold);
    ASSERT_TRUE(f) << "after " << window.got.size() << " bytes";
    if (f->flags != frame::kData) continue;
    ASSERT_EQ(f->stream, 1u);
    ASSERT_LE(f->payload.size(), frame::kMaxPayload);
    ASSERT_TRUE(window.take(*f)) << "beyond the window";
  }
  device.join();
  EXPECT_TRUE(window.got == sent);
  auto pong = dial->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, ws::Message::Kind::Pong);
}

// A device that sends more than the window and closes at once: what it sent before its close
// waits at the relay for the node's credits and reaches the node, whole and in order, before
// the stream's end.
TEST_F(TunnelBroker, ADialsBytesBeforeItsCloseReachTheNodeBeforeTheStreamsEnd) {
  SecretBytesHolder hold;
  auto [node, dial] = dialled(hold);
  ASSERT_TRUE(node && dial);
  std::vector<std::uint8_t> sent(200'000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 37 + i / 1'001);
  std::vector<std::uint8_t> wire = largest_messages(sent);
  auto close = tovrel::websocket::close_frame(1000, "", tovrel::websocket::random_mask());
  wire.insert(wire.end(), close.bytes().begin(), close.bytes().end());
  ASSERT_TRUE(dial->write_all(wire));
  // Credits come in small steps, so messages are cut at the window's edge.
  NodeWindow window{*node, 10'000, {}};
  for (;;) {
    auto f = next_frame(*node, hold);
    ASSERT_TRUE(f) << "after " << window.got.size() << " bytes";
    if ((f->flags & frame::kEnd) != 0) break;
    if (f->flags != frame::kData) continue;
    ASSERT_TRUE(window.take(*f)) << "beyond the window";
  }
  EXPECT_TRUE(window.got == sent) << window.got.size() << " of " << sent.size() << " bytes before the end";
}

// A device whose one write holds messages that fill the node's first window and one more
// behind them: the messages held back for one write go to the node although the next one
// finds no window, so the node gets the window's bytes, grants more and gets the rest.
TEST_F(TunnelBroker, MessagesThatFillTheWindowReachTheNodeWhenTheNextFindsNoWindow) {
  SecretBytesHolder hold;
  auto [node, dial] = dialled(hold);
  ASSERT_TRUE(node && dial);
  std::vector<std::uint8_t> sent(frame::kInitialWindow + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 53 + i / 977);
  std::vector<std::uint8_t> wire = largest_messages(sent);
  ASSERT_TRUE(dial->write_all(wire));
  NodeWindow window{*node, frame::kInitialWindow, {}};
  while (window.got.size() < sent.size()) {
    auto f = next_frame(*node, hold);
    ASSERT_TRUE(f) << "after " << window.got.size() << " bytes";
    if (f->flags != frame::kData) continue;
    ASSERT_TRUE(window.take(*f)) << "beyond the window";
  }
  EXPECT_TRUE(window.got == sent);
}

std::uint64_t credit_of(const frame::Frame& f) {
  return f.payload.size() == 4 ? std::uint64_t{f.payload[0]} << 24 | std::uint64_t{f.payload[1]} << 16 |
                                     std::uint64_t{f.payload[2]} << 8 | f.payload[3]
                               : 0;
}

// A node that sends a device more than the window, only as far as the relay's credits open
// it: the credits come back as the device takes the bytes, from the thread that wrote them
// to the device, so every byte arrives whole and in order and the node never waits for good.
TEST_F(TunnelBroker, ANodesBytesReachTheDialWholeAndInOrderWithTheCreditsTheDeviceEarns) {
  auto node = open("/v1/tunnel/node", "node");
  auto dial = open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  SecretBytesHolder hold;
  ASSERT_TRUE(frame_with(*node, hold, frame::kOpen));
  auto first = frame_with(*node, hold, frame::kCredit);
  ASSERT_TRUE(first);
  std::uint64_t window = frame::kInitialWindow + credit_of(*first);
  std::vector<std::uint8_t> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  std::vector<std::uint8_t> got;
  std::thread device([&] {
    while (got.size() < sent.size()) {
      auto m = dial->next();
      if (!m || m->kind != ws::Message::Kind::Binary) return;
      got.insert(got.end(), m->bytes.bytes().begin(), m->bytes.bytes().end());
    }
  });
  for (std::size_t at = 0; at < sent.size();) {
    if (window == 0) {
      auto credit = frame_with(*node, hold, frame::kCredit);
      ASSERT_TRUE(credit) << "no credit after " << at << " bytes";
      window += credit_of(*credit);
      continue;
    }
    const std::size_t n = std::min<std::uint64_t>({frame::kMaxPayload, window, sent.size() - at});
    node->send_frame(1, Kind::Device, frame::kData, std::span(sent).subspan(at, n));
    window -= n;
    at += n;
  }
  device.join();
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

// The times of the settings, shortened; every wait below ends on the peer's own message or
// end (bounded by the client's 10 s read time-out), never on a sleep.
TEST(TunnelBrokerTimes, ALinkAndADialArePingedWhileNothingElseIsSent) {
  BrokerSettings settings;
  settings.ping_interval = 20ms;
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  EXPECT_TRUE(node->pinged());
  auto dial = rig.open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  EXPECT_TRUE(dial->pinged());
  EXPECT_TRUE(node->pinged());
}

TEST(TunnelBrokerTimes, ANodeLinkThatSendsNothingEndsAfterTheLinkIdleTime) {
  BrokerSettings settings;
  settings.link_idle = 1s;  // long enough that a loaded machine still sees the link online first
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
  // The link's end: its close frame, or the socket's end when the shutdown comes first.
  const auto code = node->close_code();
  EXPECT_TRUE(!code || *code == 1000) << *code;
  EXPECT_FALSE(rig.broker.online(kNode.node_id));
}

TEST(TunnelBrokerTimes, AStreamWithoutTrafficIsAbortedAndTheLinkStays) {
  BrokerSettings settings;
  settings.stream_idle = 50ms;
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  auto dial = rig.open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  SecretBytesHolder hold;
  auto reset = frame_with(*node, hold, frame::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, 1u);
  EXPECT_EQ(dial->close_code(), 4004);
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
}

TEST(TunnelBrokerTimes, APublicStreamTheNodeNeverAnswersIsAbortedAfterTheAnswerTime) {
  BrokerSettings settings;
  settings.answer_timeout = 50ms;
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  auto client = rig.public_stream();
  ASSERT_TRUE(client);

  SecretBytesHolder hold;
  auto opened = frame_with(*node, hold, frame::kOpen);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, Kind::Public);
  EXPECT_EQ(opened->payload.size(), BrokerRig::kHello.size());
  auto reset = frame_with(*node, hold, frame::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, opened->stream);
  // The client's connection is shut: its read ends.
  std::array<std::uint8_t, 16> buffer{};
  auto read = client->read_some(buffer);
  EXPECT_TRUE(read && *read == 0);
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
}

// A client that reads nothing leaves the stream's writer blocked in its write. Once the stream
// is aborted (here as idle), the broker's next tick shuts the client's socket, which ends
// that write, rather than keeping the writer and the socket for good.
TEST(TunnelBrokerTimes, AWriterBlockedOnAClientThatReadsNothingIsCutLooseAfterTheAbort) {
  BrokerSettings settings;
  settings.stream_idle = 200ms;
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  auto client = rig.public_stream(4096);  // buffers that the node's answer cannot fit in
  ASSERT_TRUE(client);

  SecretBytesHolder hold;
  auto opened = frame_with(*node, hold, frame::kOpen);
  ASSERT_TRUE(opened);
  const std::vector<std::uint8_t> answer(frame::kMaxPayload, 'x');
  for (int i = 0; i < 8; ++i) node->send_frame(opened->stream, Kind::Public, frame::kData, answer);
  auto reset = frame_with(*node, hold, frame::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, opened->stream);
  // The client sees its peer shut without reading a byte of what waits for it.
  pollfd shut{client->fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&shut, 1, 10'000), 1) << "the writer still holds the socket";
  EXPECT_NE(shut.revents & POLLRDHUP, 0);
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
}

// A grant taken away in the directory ends the grantee's open stream at the broker's next
// check of the grants, a minute after the last, which the clock skips ahead to; the account's
// own streams stay.
TEST(TunnelBrokerTimes, AGrantTakenAwayEndsTheGranteesStreamAtTheNextCheck) {
  BrokerSettings settings;
  settings.ping_interval = 200ms;
  BrokerRig rig(settings);
  auto node = rig.open("/v1/tunnel/node", "node");
  rig.directory->granted = true;
  auto guest = rig.open("/v1/tunnel/dial/" + kNode.node_id, "guest");
  auto own = rig.open("/v1/tunnel/dial/" + kNode.node_id, "phone");
  SecretBytesHolder hold;
  ASSERT_TRUE(frame_with(*node, hold, frame::kOpen));
  rig.directory->granted = false;
  rig.clock->skip(kRecheckInterval);
  EXPECT_EQ(guest->close_code(), 4003);
  EXPECT_TRUE(own->pinged()) << "the account's own device keeps its stream";
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
}

// A check that cannot reach the directory ends nothing at once: the fourth failed check in a
// row aborts the stream (1013), and a check that answers in between starts the count again.
TEST(TunnelBrokerTimes, OnlyTheFourthFailedGrantCheckInARowEndsAGrantedStream) {
  BrokerRig rig;
  const auto cannot = std::unexpected(DirectoryFailure::CannotCheck);
  rig.directory->granted = true;
  // The first answer of each is the dial's own admission.
  rig.directory->scripts[std::string(kGuest)] = {true, cannot, cannot, cannot, cannot};
  rig.directory->scripts[std::string(kOtherGuest)] = {true, cannot, cannot, cannot, true, cannot};
  auto node = rig.open("/v1/tunnel/node", "node");
  auto guest = rig.open("/v1/tunnel/dial/" + kNode.node_id, "guest");
  auto other = rig.open("/v1/tunnel/dial/" + kNode.node_id, "other guest");
  // Each recheck is waited for before the clock skips to the next; the sixth one answers
  // only once the fifth has done whatever it does.
  for (std::size_t recheck = 1; recheck <= 6; ++recheck) {
    rig.clock->skip(kRecheckInterval);
    ASSERT_TRUE(rig.directory->checked(kOtherGuest, recheck + 1)) << "recheck " << recheck;
  }
  EXPECT_EQ(guest->close_code(), 1013);

  // The other guest's stream (the second opened) still carries its bytes to the node.
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  EXPECT_TRUE(ws::write_frame(*other, ws::Opcode::Binary, hello, tovrel::websocket::random_mask()));
  SecretBytesHolder hold;
  std::optional<frame::Frame> seen;
  while ((seen = next_frame(*node, hold)) &&
         !(seen->stream == 2 && (seen->flags == frame::kData || (seen->flags & frame::kReset) != 0))) {
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->flags, frame::kData);
  EXPECT_EQ(seen->payload.size(), hello.size());
}

// A public client that has ended its half keeps the stream while the node talks, but only
// until the node is quiet for the half-close idle time or the half-close limit has passed,
// both well before the stream idle time.
TEST(TunnelBrokerTimes, AStreamWhoseClientEndedItsHalfEndsWhenTheNodeStaysQuietOrAtTheLimit) {
  BrokerRig rig;
  auto node = rig.open("/v1/tunnel/node", "node");
  SecretBytesHolder hold;
  // The node's answer of `size` bytes on the stream, read by the client.
  const auto answer = [&](io::Socket& client, std::uint32_t stream, std::size_t size) {
    const std::vector<std::uint8_t> bytes(size, 'a');
    node->send_frame(stream, Kind::Public, frame::kData, bytes);
    std::vector<std::uint8_t> got(size);
    for (std::size_t read = 0; read < got.size();) {
      auto n = client.read_some(std::span(got).subspan(read));
      if (!n || *n == 0) return false;
      read += *n;
    }
    return true;
  };
  // A public stream whose client has had an answer and then ended its half.
  const auto half_ended = [&](io::Socket& client) -> std::optional<std::uint32_t> {
    auto opened = frame_with(*node, hold, frame::kOpen);
    if (!opened || !answer(client, opened->stream, 2)) return std::nullopt;
    client.shutdown_write();
    auto ended = frame_with(*node, hold, frame::kEnd);
    if (!ended || ended->stream != opened->stream) return std::nullopt;
    return opened->stream;
  };

  auto quiet = rig.public_stream();
  ASSERT_TRUE(quiet);
  const auto quiet_id = half_ended(*quiet);
  ASSERT_TRUE(quiet_id);
  rig.clock->skip(kHalfCloseIdle);
  auto reset = frame_with(*node, hold, frame::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, *quiet_id);

  auto talking = rig.public_stream();
  ASSERT_TRUE(talking);
  const auto talking_id = half_ended(*talking);
  ASSERT_TRUE(talking_id);
  // The node answers every half idle time up to just before the limit, then once more after it.
  constexpr auto step = kHalfCloseIdle / 2;
  for (auto skipped = step; skipped < kHalfCloseLimit; skipped += step) {
    rig.clock->skip(step);
    ASSERT_TRUE(answer(*talking, *talking_id, 1)) << "ended " << skipped.count() << " ms after the client's end";
  }
  rig.clock->skip(step);
  reset = frame_with(*node, hold, frame::kReset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->stream, *talking_id);
  EXPECT_TRUE(rig.broker.online(kNode.node_id));
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
