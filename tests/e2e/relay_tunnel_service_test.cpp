// The node's tunnel service against the in-process account service with the tunnel on: it
// registers the node, links, carries a dial to the node's upstream, takes a replacing link
// as the service's close 4005, and reconnects once a stopped relay comes back on its port.
// With Debian's pebble as the certificate authority, the service obtains the public
// certificate through the relay's ACME listener while the link is up; an authority that it
// cannot reach or does not trust is named in the status with the settings that mend it. The waits between
// cycles run through a clock that shortens them a thousandfold.
#include <sys/socket.h>

#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/socket.hpp"
#include "connect/tunnel_access/registration.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "net/sealed_key.hpp"
#include "node/acme/pebble_fixture.hpp"
#include "node/certs/public_cert.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/tunnel_link/service.hpp"
#include "relay/serving/relay.hpp"
#include "relay/tunnel_broker/ws.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using namespace tunnel_e2e;
namespace ws = tunnel::ws;
namespace nt = tovrel::node::tunnel;

// The tunnel clock with every wait a thousand times shorter, still cut by the stop flag.
class QuickClock final : public nt::Clock {
 public:
  std::chrono::milliseconds now() const override { return real_.now(); }
  bool wait(std::chrono::milliseconds duration, const std::atomic<bool>& stop) const override {
    return real_.wait(duration / 1000, stop);
  }

 private:
  nt::SystemClock real_;
};

// A dial of the node by a device of its account, with TLS to the node's own certificate
// inside the dial's WebSocket; gives back what the node's upstream echoed.
std::string dial_echo(std::uint16_t port, const std::string& node_id, const std::string& token,
                      const std::vector<std::uint8_t>& node_cert, std::string_view text) {
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms);
  if (!socket) return "no connection";
  (void)socket->set_read_timeout(10s);
  const auto request = ws::client::request("127.0.0.1", "/v1/tunnel/dial/" + node_id, kKey, token);
  if (!socket->write_all(bytes_of(request))) return "no request";
  struct Io final : ws::Readable, ws::Writable {
    explicit Io(io::Socket& s) : socket(s) {}
    io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket.read_some(out); }
    io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket.write_all(data); }
    io::Socket& socket;
  } dial(*socket);
  if (auto finished = ws::client::finish(dial, kKey); !finished) return "refused " + std::to_string(finished.error().status);

  // The TLS client runs over one end of a socket pair; this thread pumps the other end.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "no pair";
  io::Socket client_end(fds[0]);
  auto pump_end = std::make_shared<io::Socket>(fds[1]);
  std::thread up([&] {
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
      auto n = pump_end->read_some(buffer);
      if (!n || *n == 0) break;
      if (!ws::write_frame(dial, ws::Opcode::Binary, std::span(buffer).first(*n), tovrel::websocket::random_mask())) break;
    }
  });
  std::thread down([&] {
    ws::Reader reader(dial, 1 << 20, false);
    for (;;) {
      auto m = reader.read_message();
      if (!m || m->kind == ws::Message::Kind::Close) break;
      if (m->kind == ws::Message::Kind::Binary && !pump_end->write_all(m->bytes.bytes())) break;
    }
    pump_end->shutdown_both();
  });
  std::string echoed;
  {
    auto config = tovrel::tls::ClientConfig::leaf_checked(
        [&](std::span<const std::uint8_t> der) { return std::ranges::equal(der, node_cert); }, {"http/1.1"});
    (void)client_end.set_read_timeout(10s);
    auto stream = tovrel::tls::Stream::connect(std::move(client_end), *config, "127.0.0.1");
    if (stream && stream->write_all(bytes_of(text))) {
      std::array<std::uint8_t, 4096> buffer{};
      while (echoed.size() < text.size()) {
        auto got = stream->read_some(buffer);
        if (!got || *got == 0) break;
        echoed.append(reinterpret_cast<const char*>(buffer.data()), *got);
      }
    }
  }
  pump_end->shutdown_both();
  socket->shutdown_both();
  up.join();
  down.join();
  return echoed;
}

class RelayTunnelService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Relay::init_empty(tunnel_relay_config(dir_.path())));
    start_relay(0);
    owner_.create(port_.load(), "acc_tunnelsvca");
  }

  void start_relay(std::uint16_t port) {
    auto config = tunnel_relay_config(dir_.path());
    config.listen = io::SocketAddr::loopback_v4(port);
    auto started = Relay::start(std::move(config), {});
    ASSERT_TRUE(started) << started.error().message;
    relay_.emplace(std::move(*started));
    port_.store(relay_->main_addr().port());
  }

  nt::Tunnel tunnel(std::optional<tovrel::node::acme::AcmeOptions> acme = std::nullopt) {
    nt::ConnectSetup setup = nt::ConnectSetup::make(auth_);
    setup.zone = std::string(kZone);
    setup.acme = std::move(acme);
    setup.clock = std::make_shared<QuickClock>();
    nt::Tunnel t{std::move(setup), node_dir_.path(), "Ada's Mac", copy_of(certificate_), echo_.address(),
                 echo_.address(), seal_key_};
    return t;
  }

  // Polls the status until `ready` holds; the bound only keeps a broken run from hanging.
  template <class Ready>
  nt::TunnelStatus wait_for(const nt::TunnelHandle& handle, Ready ready) {
    for (int i = 0; i < 2000; ++i) {
      auto status = handle.status();
      if (ready(status)) return status;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the tunnel never reached the awaited state: " << handle.status().state.reason;
    return handle.status();
  }
  static bool online(const nt::TunnelStatus& s) { return s.state.kind == nt::TunnelState::Kind::Online; }

  std::string node_id() const {
    const Json listed = result_of(send(port_.load(), "GET", "/v1/tunnel/nodes", "", owner_.token));
    return listed.empty() ? std::string() : std::string(listed[0]["node_id"]);
  }

  tovrel::testing::TempDir dir_, node_dir_;
  std::optional<RunningRelay> relay_;
  std::atomic<std::uint16_t> port_{0};
  AccountDevice owner_;
  std::shared_ptr<DeviceAuth> auth_ = std::make_shared<DeviceAuth>(owner_, port_);
  EchoServer echo_;
  tovrel::net::certificate::NodeCertificate certificate_ = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  std::shared_ptr<const tovrel::net::sealed_key::SealKey> seal_key_ = std::make_shared<tovrel::net::sealed_key::SealKey>(
      *tovrel::net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 7), "tovrel tunnel test"));
};

TEST_F(RelayTunnelService, RegistersLinksCarriesADialAndReconnectsToARestartedRelay) {
  auto handle = nt::Tunnel::start(tunnel());
  ASSERT_TRUE(handle) << handle.error();
  auto status = wait_for(*handle, online);
  EXPECT_EQ(auth_->registrations.load(), 1);
  const std::string id = node_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(status.public_name, id.substr(5) + "." + std::string(kZone));
  EXPECT_EQ(status.mcp_url, "https://" + *status.public_name + "/mcp");
  EXPECT_EQ(status.cert.problem, "Tovrel has not asked for it yet");
  EXPECT_EQ(status.connections, 1u);
  const auto file = nt::load_node_file(node_dir_.path(), auth_->origin(), kZone);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->node_id, id);
  EXPECT_EQ(file->pin, certificate_.pin.text());
  EXPECT_EQ(file->device_id, owner_.device_id);

  EXPECT_EQ(dial_echo(port_.load(), id, owner_.token, certificate_.cert_der, "through the service"),
            "through the service");

  // The relay goes away: the link ends and the cycles fail until it is back on its port;
  // the new relay has forgotten the token, so the service signs in again.
  const auto port = port_.load();
  relay_->stop();
  relay_.reset();
  wait_for(*handle, [](const nt::TunnelStatus& s) { return s.state.kind == nt::TunnelState::Kind::Failed; });
  start_relay(port);
  status = wait_for(*handle, online);
  EXPECT_EQ(status.connections, 2u);
  EXPECT_GE(status.attempts, 2u);
  EXPECT_EQ(auth_->registrations.load(), 1) << "a kept registration is not made again";
  EXPECT_EQ(dial_echo(port_.load(), id, owner_.token, certificate_.cert_der, "after the restart"), "after the restart");

  handle->stop();
  EXPECT_EQ(handle->status().state.kind, nt::TunnelState::Kind::Off);
  EXPECT_EQ(handle->status().streams, 0u);
  handle->stop();
  EXPECT_EQ(handle->status().state.kind, nt::TunnelState::Kind::Off);
}

TEST_F(RelayTunnelService, AKeptNodeFileNamesTheNodeAtStartAndALinkThatIsReplacedComesBack) {
  {
    auto first = nt::Tunnel::start(tunnel());
    ASSERT_TRUE(first);
    wait_for(*first, online);
  }
  auto handle = nt::Tunnel::start(tunnel());
  ASSERT_TRUE(handle);
  // The file's pin is this certificate's: the name is known before any connection.
  EXPECT_EQ(handle->status().public_name, node_id().substr(5) + "." + std::string(kZone));
  wait_for(*handle, online);
  EXPECT_EQ(auth_->registrations.load(), 1);

  // Another link of the same node replaces the service's, which the relay closes with 4005.
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port_.load()), 2000ms);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->write_all(bytes_of(ws::client::request("127.0.0.1", nt::kTunnelPath, kKey, owner_.token))));
  wait_for(*handle, [](const nt::TunnelStatus& s) {
    return s.state == nt::TunnelState{nt::TunnelState::Kind::Failed, "another Tovrel of this computer connected to Tovrel Connect"};
  });
  const auto status = wait_for(*handle, online);
  EXPECT_EQ(status.connections, 2u);
  socket->shutdown_both();
}

TEST_F(RelayTunnelService, ObtainsThePublicCertificateThroughTheRelaysAcmeListener) {
  if (!tovrel::testing::pebble_installed()) GTEST_SKIP() << "Debian's pebble is not installed (scripts/bootstrap.sh installs it)";
  const auto pki = tovrel::testing::TestPki::make("localhost");
  // The authority validates on port 80, where Host carries no port; this server stands in as
  // that port in front of the relay's ACME listener, which routes by Host.
  const auto acme_listener = relay_->tunnel()->acme()->local_addr();
  tovrel::testing::LoopbackServer port80([&](tovrel::testing::Exchange& e) {
    static const std::regex with_port("(\r\nHost: [^:\r]+):[0-9]+\r\n");
    const std::string request = std::regex_replace(e.request, with_port, "$1\r\n");
    auto socket = io::connect_tcp(acme_listener, 2000ms);
    if (!socket || !socket->write_all(bytes_of(request))) return;
    (void)socket->set_read_timeout(10s);
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto got = socket->read_some(buffer);
      if (!got || *got == 0) break;
      e.answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
  });
  tovrel::testing::TempDir pebble_dir;
  tovrel::testing::Pebble pebble(pebble_dir.path(), port80.port(), pki);
  auto options = tovrel::node::acme::AcmeOptions::make(pebble.directory());
  const std::vector<tovrel::x509::Bytes> roots{pki.ca.der};
  options.tls = std::make_shared<const tovrel::http::TlsClient>(*tovrel::http::TlsClient::build(roots));
  options.poll_interval = 100ms;

  auto handle = nt::Tunnel::start(tunnel(std::move(options)));
  ASSERT_TRUE(handle) << handle.error();
  const auto status = wait_for(*handle, [](const nt::TunnelStatus& s) {
    return s.cert.kind == nt::CertState::Kind::Valid || (s.cert.kind == nt::CertState::Kind::Problem &&
                                                         s.cert.problem != "the node is not registered yet" &&
                                                         s.cert.problem != "Tovrel has not asked for it yet");
  });
  ASSERT_EQ(status.cert.kind, nt::CertState::Kind::Valid) << status.cert.problem;
  const auto kept = tovrel::node::public_cert::load_public(node_dir_.path(), *seal_key_);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE(tovrel::node::acme::covers((*kept)->chain.front(), *status.public_name));
  EXPECT_EQ(tovrel::node::acme::not_after((*kept)->chain.front()), status.cert.not_after);

  // A public client reaching the name through the ingress gets that certificate.
  auto socket = io::connect_tcp(relay_->tunnel()->ingress()->local_addr(), 2000ms);
  ASSERT_TRUE(socket);
  (void)socket->set_read_timeout(10s);
  const auto leaf = (*kept)->chain.front();
  auto config = tovrel::tls::ClientConfig::leaf_checked(
      [&](std::span<const std::uint8_t> der) { return std::ranges::equal(der, leaf); }, {"http/1.1"});
  auto stream = tovrel::tls::Stream::connect(std::move(*socket), *config, *status.public_name);
  ASSERT_TRUE(stream) << stream.error().detail;
  ASSERT_TRUE(stream->write_all(bytes_of("public")));
  std::array<std::uint8_t, 16> buffer{};
  auto got = stream->read_some(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got), "public");
}

// The certificate line of a linked node whose authority refuses connections, or shows a
// certificate that this computer does not trust, says so and names the setting that mends it.
TEST_F(RelayTunnelService, ACertificateAuthorityThatCannotBeReachedOrTrustedIsNamedWithItsSettings) {
  struct Case {
    std::string directory;
    std::shared_ptr<const tovrel::http::TlsClient> tls;
    std::vector<std::string> named;
  };
  const auto system_roots = std::make_shared<const tovrel::http::TlsClient>(*tovrel::http::TlsClient::build());
  std::vector<Case> cases{{fmt::format("https://localhost:{}/dir", tovrel::testing::free_port()), system_roots,
                           {"no connection to localhost:", "TOVREL_CONNECT_ACME_DIRECTORY"}}};
  const auto pki = tovrel::testing::TestPki::make("localhost");
  std::optional<tovrel::testing::TempDir> pebble_dir;
  std::optional<tovrel::testing::Pebble> pebble;
  if (tovrel::testing::pebble_installed()) {
    pebble_dir.emplace();
    pebble.emplace(pebble_dir->path(), tovrel::testing::free_port(), pki);
    cases.push_back({pebble->directory(), system_roots,
                     {"showed a certificate that this computer does not trust", "SSL_CERT_FILE",
                      "TOVREL_CONNECT_ACME_DIRECTORY"}});
  }
  for (const auto& c : cases) {
    auto options = tovrel::node::acme::AcmeOptions::make(c.directory);
    options.tls = c.tls;
    auto handle = nt::Tunnel::start(tunnel(std::move(options)));
    ASSERT_TRUE(handle) << handle.error();
    const auto status = wait_for(*handle, [](const nt::TunnelStatus& s) {
      return s.cert.kind == nt::CertState::Kind::Problem && s.cert.problem.starts_with("the certificate authority");
    });
    ASSERT_EQ(status.cert.kind, nt::CertState::Kind::Problem) << c.directory;
    for (const auto& text : c.named)
      EXPECT_NE(status.cert.problem.find(text), std::string::npos) << status.cert.problem;
  }
}

}  // namespace
}  // namespace tovrel_relay::server
