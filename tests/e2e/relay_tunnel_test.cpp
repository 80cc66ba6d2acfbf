// The node tunnel end to end on loopback: an account registers its node with the relay
// in-process, the node (the node's own tunnel client, its TLS front and its ACME answers)
// holds a link to the broker, and then a device of the account dials it, a public TLS client
// reaches it through the ingress by the server name of its ClientHello, and an ACME request
// by its Host. A dial without a grant is refused, and the usage counted survives a restart.
// A device of another account in the owner's family dials the node while it holds a grant.
// The relay HTTP client reaches a node relay that its own address does not answer through
// the same dial, with the node's pin checked inside it.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "node/acme/client.hpp"
#include "node/certs/cert_picker.hpp"
#include "node/tunnel_link/link.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/serving/relay.hpp"
#include "relay/tunnel_broker/ws.hpp"
#include "sync/relay_http/exchange.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/owner_line.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using namespace tunnel_e2e;
namespace ws = tunnel::ws;
namespace node_tunnel = tovrel::node::tunnel;

// A plain socket as the tunnel's WebSocket reader and writer see it.
class SocketIo final : public ws::Readable, public ws::Writable {
 public:
  explicit SocketIo(io::Socket socket) : socket_(std::move(socket)) {}
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket_.read_some(out); }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(write_mutex_);
    return socket_.write_all(data);
  }
  void shutdown() { socket_.shutdown_both(); }

 private:
  io::Socket socket_;
  std::mutex write_mutex_;
};

// A WebSocket client of the relay's tunnel on `path`: the upgrade answered with 101, or the
// refusal's status line.
struct Upgraded {
  std::unique_ptr<SocketIo> io;
  std::string refusal;
};

Upgraded upgrade(std::uint16_t port, std::string_view path, std::optional<std::string_view> token) {
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms);
  EXPECT_TRUE(socket);
  auto io = std::make_unique<SocketIo>(std::move(*socket));
  const auto request = ws::client::request("127.0.0.1", path, kKey, token);
  EXPECT_TRUE(io->write_all(bytes_of(request)));
  auto finished = ws::client::finish(*io, kKey);
  if (!finished) return {nullptr, std::to_string(finished.error().status)};
  return {std::move(io), {}};
}

// The node's end: its tunnel client reading the link and serving every stream with the
// node's TLS front (toward the echo server) and its ACME answers.
struct NodeEnd {
  NodeEnd(std::unique_ptr<SocketIo> link_io, std::shared_ptr<node_tunnel::Serving> serving_in)
      : io(std::move(link_io)), serving(std::move(serving_in)) {
    link = std::make_shared<node_tunnel::Link>(*io, [this] { io->shutdown(); });
    reader = std::thread([this] {
      ws::Reader r(*io, ws::kNodeMessageLimit, false);
      for (;;) {
        auto m = r.read_message();
        if (!m || m->kind == ws::Message::Kind::Close) break;
        if (m->kind == ws::Message::Kind::Binary) node_tunnel::apply(link, serving, threads, std::move(m->bytes));
        if (m->kind == ws::Message::Kind::Ping) (void)link->send_control(ws::Opcode::Pong, m->bytes.bytes());
      }
      link->drain();
    });
  }
  ~NodeEnd() {
    link->close(1000);
    reader.join();
  }

  std::unique_ptr<SocketIo> io;
  std::shared_ptr<node_tunnel::Serving> serving;
  std::shared_ptr<node_tunnel::Link> link;
  node_tunnel::StreamThreads threads;
  std::thread reader;
};

// A TLS client over the bytes of a dial: one end of a socket pair carries the session, the
// test pumps the other end through the dial's WebSocket.
class DialPump {
 public:
  explicit DialPump(std::unique_ptr<SocketIo> dial) : dial_(std::move(dial)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_end_ = io::Socket(fds[0]);
    pump_end_ = std::make_shared<io::Socket>(fds[1]);
    up_ = std::thread([this] {
      std::array<std::uint8_t, 16384> buffer{};
      for (;;) {
        auto n = pump_end_->read_some(buffer);
        if (!n || *n == 0) break;
        auto mask = tovrel::websocket::random_mask();
        if (!ws::write_frame(*dial_, ws::Opcode::Binary, std::span(buffer).first(*n), mask)) break;
      }
    });
    down_ = std::thread([this] {
      ws::Reader reader(*dial_, 1 << 20, false);
      for (;;) {
        auto m = reader.read_message();
        if (!m) break;
        if (m->kind == ws::Message::Kind::Close) {
          close_code = m->close_code.value_or(0);
          break;
        }
        if (m->kind == ws::Message::Kind::Binary && !pump_end_->write_all(m->bytes.bytes())) break;
      }
      pump_end_->shutdown_both();
    });
  }
  ~DialPump() {
    pump_end_->shutdown_both();
    dial_->shutdown();
    up_.join();
    down_.join();
  }
  io::Socket take_client_end() { return std::move(client_end_); }
  std::atomic<std::uint16_t> close_code{0};

 private:
  std::unique_ptr<SocketIo> dial_;
  io::Socket client_end_;
  std::shared_ptr<io::Socket> pump_end_;
  std::thread up_, down_;
};

std::string read_to_end(io::Socket& socket) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto got = socket.read_some(buffer);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// What the node serves its streams with: the echo server behind both kinds, its own
// certificate and the public one that `pki` issued for its name; nothing when that
// certificate is not taken.
std::shared_ptr<node_tunnel::Serving> serving_public(const EchoServer& echo,
                                                     const tovrel::net::certificate::NodeCertificate& cert,
                                                     const std::string& public_name, const tovrel::testing::TestPki& pki) {
  auto serving = std::make_shared<node_tunnel::Serving>();
  serving->device_upstream = echo.address();
  serving->public_upstream = echo.address();
  auto picker = *tovrel::node::public_cert::CertPicker::make(cert, public_name);
  const std::vector<std::vector<std::uint8_t>> chain{pki.leaf.der, pki.ca.der};
  if (!picker->install_public(chain, pki.leaf_key.pkcs8_der()->bytes())) return nullptr;
  serving->picker = picker;
  serving->challenges = std::make_shared<tovrel::node::acme::Challenges>();
  serving->stop = std::make_shared<std::atomic<bool>>(false);
  return serving;
}

class RelayTunnel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Relay::init_empty(config())); }

  config::RelayConfig config() const { return tunnel_e2e::tunnel_relay_config(dir_.path()); }

  tovrel::testing::TempDir dir_;
};

TEST_F(RelayTunnel, ANodeIsDialledReachedByItsPublicNameAndItsUsageSurvivesARestart) {
  auto relay = Relay::start(config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  ASSERT_TRUE(relay->tunnel());

  AccountDevice owner;
  owner.create(port, "acc_tunnelownr");
  const auto cert = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  const auto pin = tovrel::codec::base64url_encode(tovrel::crypto::sha256(cert.cert_der));
  const Json view = result_of(send(port, "POST", "/v1/tunnel/nodes",
                                   Json{{"name", "  Ada's Mac "}, {"pin", pin}}.dump(), owner.token));
  const std::string node_id = view["node_id"];
  const std::string public_name = view["public_name"];
  EXPECT_EQ(view["name"], "Ada's Mac");
  EXPECT_EQ(public_name, node_id.substr(5) + "." + std::string(kZone));
  EXPECT_EQ(view["online"], false);

  EchoServer echo;
  const auto pki = tovrel::testing::TestPki::make(public_name);
  auto serving = serving_public(echo, cert, public_name, pki);
  ASSERT_TRUE(serving);
  serving->challenges->set("tok", "tok.thumb");
  // Registered but without a link: the dial is refused and holds nothing (its dial counts).
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/" + node_id, owner.token).refusal, "503");
  auto link = upgrade(port, "/v1/tunnel/node", owner.token);
  ASSERT_TRUE(link.io) << link.refusal;
  std::optional<NodeEnd> node;
  node.emplace(std::move(link.io), serving);
  // The relay marks the node online once its side of the link is in place, a moment after
  // the upgrade's answer.
  Json listed;
  EXPECT_TRUE(tovrel::testing::eventually([&] {
    listed = result_of(send(port, "GET", "/v1/tunnel/nodes", "", owner.token));
    return listed.size() == 1u && listed[0]["online"] == true;
  }, std::chrono::seconds(10))) << listed.dump();

  // A device of the node's own account dials it: TLS to the node's certificate inside the
  // dial, and the bytes come back from behind the node.
  {
    auto dial = upgrade(port, "/v1/tunnel/dial/" + node_id, owner.token);
    ASSERT_TRUE(dial.io) << dial.refusal;
    DialPump pump(std::move(dial.io));
    EXPECT_EQ(echo_over_tls(pump.take_client_end(), "127.0.0.1", "ping through the dial", cert.cert_der),
              "ping through the dial");
  }

  // A public TLS connection is routed by the server name of its ClientHello.
  {
    auto socket = io::connect_tcp(relay->tunnel()->ingress()->local_addr(), 2000ms);
    ASSERT_TRUE(socket);
    EXPECT_EQ(echo_over_tls(std::move(*socket), public_name, "hello from the internet", pki.leaf.der),
              "hello from the internet");
  }

  // An ACME challenge is routed by its Host, upper case and ":80" aside, and the node answers.
  {
    auto socket = io::connect_tcp(relay->tunnel()->acme()->local_addr(), 2000ms);
    ASSERT_TRUE(socket);
    (void)socket->set_read_timeout(10s);
    std::string upper = public_name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(socket->write_all(bytes_of("GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: " + upper + ":80\r\n\r\n")));
    const auto answer = read_to_end(*socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("tok.thumb"));
  }

  // Refusals before the upgrade: no token, an unknown node, another account without a grant;
  // a name outside the zone gets the TLS alert.
  AccountDevice stranger;
  stranger.create(port, "acc_tunnelothr");
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/" + node_id, std::nullopt).refusal, "401");
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/node_aaaaaaaaaa", owner.token).refusal, "404");
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/" + node_id, stranger.token).refusal, "403");
  EXPECT_EQ(upgrade(port, "/v1/tunnel/node", stranger.token).refusal, "404");
  {
    auto socket = io::connect_tcp(relay->tunnel()->ingress()->local_addr(), 2000ms);
    ASSERT_TRUE(socket);
    (void)socket->set_read_timeout(10s);
    auto config = tovrel::tls::ClientConfig::leaf_checked([](std::span<const std::uint8_t>) { return true; }, {});
    EXPECT_FALSE(tovrel::tls::Stream::connect(std::move(*socket), *config, "abcdefgh23.elsewhere.example"));
  }

  const auto before = relay->tunnel()->broker()->usage_all();
  const auto counted = std::find_if(before.begin(), before.end(), [&](const auto& e) { return e.first == owner.account_id; });
  ASSERT_NE(counted, before.end());
  EXPECT_EQ(counted->second.dials, 2u);
  EXPECT_EQ(counted->second.streams, 3u);
  EXPECT_GT(counted->second.bytes, 0u);

  // The stop writes the usage once more; the next start reads it back.
  node.reset();
  relay->stop();
  auto again = Relay::start(config(), {});
  ASSERT_TRUE(again) << again.error().message;
  const auto after = again->tunnel()->broker()->usage_all();
  const auto restored = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first == owner.account_id; });
  ASSERT_NE(restored, after.end());
  EXPECT_EQ(restored->second.dials, counted->second.dials);
  EXPECT_EQ(restored->second.streams, counted->second.streams);
  EXPECT_EQ(restored->second.bytes, counted->second.bytes);
}

// Many addresses, each within its new connections a minute, that send half a ClientHello and
// wait cannot keep a full one from a fresh address off the node that holds its name.
TEST_F(RelayTunnel, HalfClientHellosFromManyAddressesLeaveAFreshClientItsWayToTheNode) {
  auto relay = Relay::start(config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  ASSERT_TRUE(relay->tunnel());
  AccountDevice owner;
  owner.create(port, "acc_tunnelflud");
  const auto cert = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  const auto pin = tovrel::codec::base64url_encode(tovrel::crypto::sha256(cert.cert_der));
  const Json view = result_of(send(port, "POST", "/v1/tunnel/nodes", Json{{"name", "Ada's Mac"}, {"pin", pin}}.dump(),
                                   owner.token));
  const std::string public_name = view["public_name"];
  EchoServer echo;
  const auto pki = tovrel::testing::TestPki::make(public_name);
  auto serving = serving_public(echo, cert, public_name, pki);
  ASSERT_TRUE(serving);
  auto link = upgrade(port, "/v1/tunnel/node", owner.token);
  ASSERT_TRUE(link.io) << link.refusal;
  NodeEnd node(std::move(link.io), serving);
  const auto ingress = relay->tunnel()->ingress()->local_addr();
  ASSERT_TRUE(tovrel::testing::eventually([&] {
    auto socket = io::connect_tcp(ingress, 2000ms);
    return socket && echo_over_tls(std::move(*socket), public_name, "up", pki.leaf.der) == "up";
  }, 10s));

  // 240 addresses with two connections each, more than the ingress has opening places: a
  // record header that promises 512 bytes and four of them.
  const std::vector<std::uint8_t> half = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
  std::vector<io::Socket> holding;
  for (int a = 0; a < 240; ++a) {
    for (int i = 0; i < 2; ++i) {
      auto s = dial_from(fmt::format("127.1.{}.{}", a / 200, 1 + a % 200), ingress);
      (void)s.write_all(half);
      holding.push_back(std::move(s));
    }
  }
  // Once they have held their places a moment, fresh clients still reach the node.
  std::this_thread::sleep_for(1200ms);
  for (int i = 0; i < 5; ++i) {
    auto fresh = dial_from(fmt::format("127.2.0.{}", 1 + i), ingress);
    EXPECT_EQ(echo_over_tls(std::move(fresh), public_name, "still here", pki.leaf.der), "still here") << i;
  }
}

// A device of another account dials the node only while it holds a grant, which only an
// account of the owner's family can get; taking the grant away ends its open dial.
TEST_F(RelayTunnel, ADeviceOfAFamilyAccountDialsTheNodeWhileItHoldsAGrant) {
  auto relay_config = config();
  relay_config.operator_socket = true;
  const auto operator_socket = operator_commands::socket_path(relay_config);
  auto relay = Relay::start(std::move(relay_config), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  AccountDevice owner, guest;
  owner.create(port, "acc_tunnelownr");
  guest.create(port, "acc_tunnelgues");

  const auto cert = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  const auto pin = tovrel::codec::base64url_encode(tovrel::crypto::sha256(cert.cert_der));
  const Json view =
      result_of(send(port, "POST", "/v1/tunnel/nodes", Json{{"name", "Ada's Mac"}, {"pin", pin}}.dump(), owner.token));
  const std::string node_id = view["node_id"];
  EchoServer echo;
  auto serving = std::make_shared<node_tunnel::Serving>();
  serving->device_upstream = echo.address();
  serving->picker = *tovrel::node::public_cert::CertPicker::make(cert, view["public_name"].get<std::string>());
  serving->stop = std::make_shared<std::atomic<bool>>(false);
  auto link = upgrade(port, "/v1/tunnel/node", owner.token);
  ASSERT_TRUE(link.io) << link.refusal;
  NodeEnd node(std::move(link.io), serving);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return relay->tunnel()->broker()->online(node_id); }, 10s));

  const std::string grant_body = Json{{"node_id", node_id}, {"account_id", guest.account_id}}.dump();
  const auto outside = send(port, "POST", "/v1/tunnel/grants", grant_body, owner.token);
  EXPECT_EQ(status_of(outside), "403");
  EXPECT_NE(outside->body.find("not_in_group"), std::string::npos) << outside->body;

  // The operator opens the owner's family; the guest joins with an invite and is confirmed.
  auto family = operator_commands::send(operator_socket, operator_commands::GroupCreate{owner.account_id, "family"});
  ASSERT_TRUE(family) << family.error().message;
  const Json invite = result_of(send(port, "POST", "/v1/account/group/invites", R"({"role":"member"})", owner.token));
  const std::string url = invite["url"];
  const std::string code = url.substr(url.find("/connect/join#") + 14);
  result_of(send(port, "POST", "/v1/account/group/join", Json{{"code", code}}.dump(), guest.token));
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/" + node_id, guest.token).refusal, "403") << "no grant yet";
  result_of(send(port, "POST", "/v1/account/group/members/" + guest.account_id + "/confirm", "{}", owner.token));
  EXPECT_EQ(status_of(send(port, "POST", "/v1/tunnel/grants", grant_body, guest.token)), "403")
      << "only the node's account grants it";
  const Json grant = result_of(send(port, "POST", "/v1/tunnel/grants", grant_body, owner.token));
  const std::string grant_id = grant["grant_id"];

  // The guest's dial reaches the node's TLS front and the service behind it.
  auto dial = upgrade(port, "/v1/tunnel/dial/" + node_id, guest.token);
  ASSERT_TRUE(dial.io) << dial.refusal;
  DialPump pump(std::move(dial.io));
  auto client_end = pump.take_client_end();
  (void)client_end.set_read_timeout(10s);
  const auto leaf = cert.cert_der;
  auto tls_config = tovrel::tls::ClientConfig::leaf_checked(
      [leaf](std::span<const std::uint8_t> der) { return std::equal(der.begin(), der.end(), leaf.begin(), leaf.end()); },
      {"http/1.1"});
  ASSERT_TRUE(tls_config);
  auto session = tovrel::tls::Stream::connect(std::move(client_end), *tls_config, "127.0.0.1");
  ASSERT_TRUE(session) << session.error().detail;
  ASSERT_TRUE(session->write_all(bytes_of("a guest's hello")));
  EXPECT_EQ(read_exactly(*session, 15), "a guest's hello");
  const auto usage = relay->tunnel()->broker()->usage_all();
  const auto key = owner.account_id + "/dial/" + guest.account_id;
  const auto counted = std::ranges::find(usage, key, &std::pair<std::string, tunnel::Usage>::first);
  ASSERT_NE(counted, usage.end()) << "the owner's usage counts the grantee's dials apart";
  EXPECT_EQ(counted->second.dials, 1u);

  // The owner takes the grant away: the open dial ends at once with 4003, and no new one opens.
  const Json removed = result_of(send(port, "DELETE", "/v1/tunnel/grants/" + grant_id, "", owner.token));
  EXPECT_EQ(removed["closed_streams"], 1u);
  EXPECT_EQ(read_exactly(*session, 1), "");
  EXPECT_EQ(pump.close_code.load(), 4003);
  EXPECT_EQ(upgrade(port, "/v1/tunnel/dial/" + node_id, guest.token).refusal, "403");
}

namespace relay_http = tovrel::sync::relay_http;

// The in-process relay as this computer's account service: its origin, and the account's token
// (after a refused one, when `stale` is given, as a token that ran out would be).
class TestDials final : public relay_http::DialAccess {
 public:
  TestDials(std::string origin, std::string token, std::optional<std::string> stale = std::nullopt)
      : origin_(std::move(origin)), token_(std::move(token)), stale_(std::move(stale)) {}
  std::string origin() const override { return origin_; }
  relay_http::DialOutcome with_token(const Step& step) override {
    if (stale_) {
      ++given;
      const auto outcome = step(tovrel::SecretText(std::string_view(*std::exchange(stale_, std::nullopt))));
      if (outcome != relay_http::DialOutcome::TokenRefused) return outcome;
    }
    ++given;
    return step(tovrel::SecretText(std::string_view(token_)));
  }
  std::atomic<int> given{0};

 private:
  std::string origin_;
  std::string token_;
  std::optional<std::string> stale_;
};

// Takes the process's dial access away again when a test ends.
struct InstalledDials {
  explicit InstalledDials(std::shared_ptr<relay_http::DialAccess> access) { relay_http::install_dial_access(std::move(access)); }
  ~InstalledDials() { relay_http::install_dial_access(nullptr); }
};

TEST_F(RelayTunnel, TheRelayClientReachesANodeRelayThroughItsTunnelRouteWhenItsAddressDoesNotAnswer) {
  auto relay = Relay::start(config(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const auto port = relay->main_addr().port();
  const std::string service = "http://127.0.0.1:" + std::to_string(port);

  AccountDevice owner;
  owner.create(port, "acc_tunneldial");
  const auto cert = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  const Json view = result_of(send(port, "POST", "/v1/tunnel/nodes",
                                   Json{{"name", "Ada's Mac"}, {"pin", cert.pin.text()}}.dump(), owner.token));
  const std::string node_id = view["node_id"];

  // The node relay behind the node's TLS front: a plain HTTP service that answers one
  // envelope, or holds a long poll open.
  tovrel::testing::LoopbackServer node_relay([](tovrel::testing::Exchange& ex) {
    if (ex.request.starts_with("GET /v1/sync/head?wait=25")) {
      ex.hold_open = true;
      return;
    }
    const std::string body = R"({"ok":true,"result":{"reached":"node"}})";
    ex.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
  });
  auto serving = std::make_shared<node_tunnel::Serving>();
  serving->device_upstream = io::SocketAddr::loopback_v4(node_relay.port());
  serving->picker = *tovrel::node::public_cert::CertPicker::make(cert, view["public_name"].get<std::string>());
  serving->stop = std::make_shared<std::atomic<bool>>(false);
  auto link = upgrade(port, "/v1/tunnel/node", owner.token);
  ASSERT_TRUE(link.io) << link.refusal;
  std::optional<NodeEnd> node;
  node.emplace(std::move(link.io), serving);
  ASSERT_TRUE(tovrel::testing::eventually([&] {
    const Json listed = result_of(send(port, "GET", "/v1/tunnel/nodes", "", owner.token));
    return listed.size() == 1u && listed[0]["online"] == true;
  }, std::chrono::seconds(10)));

  // The node's own address: a port where nothing listens.
  const std::string node_origin = "https://127.0.0.1:" + std::to_string(tovrel::testing::free_port());
  auto node_url = [&](const tovrel::net::pin::Pin& pin, std::string_view carrier) {
    auto url = relay_http::RelayUrl::parse(node_origin);
    EXPECT_TRUE(url);
    url->pin = pin.digest();
    auto route = relay_http::TunnelRoute::make(carrier, node_id);
    EXPECT_TRUE(route);
    return *std::move(*url).with_tunnel(std::move(*route));
  };
  auto get = [](std::string path) {
    relay_http::Request request;
    request.path = std::move(path);
    request.deadline = relay_http::Clock::now() + 20s;
    return request;
  };
  auto dials = std::make_shared<TestDials>(service, owner.token, "tovrel_acc_stale");
  const InstalledDials installed(dials);

  // Through the dial, with the account's fresh token after the stale one was refused; the
  // node relay sees the request for its own origin.
  const auto answer = relay_http::exchange(node_url(cert.pin, service), get("/v1/whoami"));
  ASSERT_TRUE(answer) << relay_http::debug_name(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.view(), R"({"ok":true,"result":{"reached":"node"}})");
  EXPECT_EQ(dials->given.load(), 2);
  ASSERT_EQ(node_relay.requests().size(), 1u);
  EXPECT_TRUE(node_relay.requests()[0].starts_with("GET /v1/whoami HTTP/1.1\r\nHost: 127.0.0.1:")) << node_relay.requests()[0];

  // A certificate other than the pinned one is told apart; a route through a relay that is
  // not this computer's account service is not dialled.
  const auto other = *tovrel::net::certificate::NodeCertificate::generate("Someone's Mac");
  auto changed = relay_http::exchange(node_url(other.pin, service), get("/v1/whoami"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), relay_http::HttpError::PinMismatch);
  const int before = dials->given.load();
  auto elsewhere = relay_http::exchange(node_url(cert.pin, "https://relay.example"), get("/v1/whoami"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), relay_http::HttpError::Unreachable);
  EXPECT_EQ(dials->given.load(), before);

  // A long poll through the dial ends at once when its cancel closes.
  auto poll = get("/v1/sync/head?wait=25");
  poll.wait = 25s;
  poll.deadline.reset();
  poll.cancel = relay_http::Cancel::make();
  const auto requests_before = node_relay.requests().size();
  auto waiting = std::async(std::launch::async, [&] { return relay_http::exchange(node_url(cert.pin, service), poll); });
  ASSERT_TRUE(tovrel::testing::eventually([&] { return node_relay.requests().size() > requests_before; }, 10s));
  poll.cancel->close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // A node without its link cannot be dialled. (Its front lets the held poll's upstream go
  // once told to stop.)
  serving->stop->store(true);
  node.reset();
  ASSERT_TRUE(tovrel::testing::eventually([&] {
    const Json listed = result_of(send(port, "GET", "/v1/tunnel/nodes", "", owner.token));
    return listed.size() == 1u && listed[0]["online"] == false;
  }, std::chrono::seconds(10)));
  auto offline = relay_http::exchange(node_url(cert.pin, service), get("/v1/whoami"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), relay_http::HttpError::Unreachable);
}

}  // namespace
}  // namespace tovrel_relay::server
