/*
 * Runs the tunnel authentications against a relay started inside the test, and checks how an
 * AccountAuth without an account refuses. The long test creates an account on that relay, opens a
 * session from the same saved account, then repeats one scenario for both authentications: start a
 * tunnel, wait until it is online, read the node file and send a request through it. Later stages
 * use values from earlier ones, so a failed ASSERT ends the test.
 */
#include "connect/tunnel_access/account_auth.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "connect/account_client/creation.hpp"
#include "connect/key_file.hpp"
#include "connect/tunnel_access/dial_access.hpp"
#include "net/certificate.hpp"
#include "net/sealed_key.hpp"
#include "node/tunnel_link/service.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_http/exchange.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::tunnel {
namespace {

using namespace std::chrono_literals;
namespace nt = node::tunnel;
namespace relay = tovrel_relay::server;

constexpr std::string_view kZone = "nodes.example";

// Binds a loopback socket to port 0, so the system picks an unused port, then reads the number
// back and closes the socket. Nothing holds the port after the return, so it is a likely free port
// and not a reservation.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(TunnelAccountAuth, WithoutAnAccountEveryStepIsSignedOut) {
  AccountAuth auth(std::nullopt);
  EXPECT_FALSE(auth.has_account());
  EXPECT_FALSE(auth.device_id());
  EXPECT_EQ(auth.origin(), client::configured_origin());
  // Set by the step itself, to tell a refusal made before the step from one made after it ran.
  bool ran = false;
  auto result = auth.with_token([&](const SecretText&) -> std::expected<void, nt::Failure> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.error().message(),
            "Tovrel Connect could not be reached: Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.");
}

// This computer's hosted account carries the node's tunnel: the service registers through the
// account's token and links to the in-process account service, and a relay call to the
// node, whose own address does not answer, dials it there with the same account.
TEST(TunnelAccountAuth, TheAccountRegistersAndLinksTheNode) {
  testing::TempDir relay_dir, home;
  const auto port = free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The configuration is needed twice, to initialise the empty data directory and then to start
  // the relay on it, and both must name the same directories and master key.
  const auto relay_config = [&] {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    config.connect.tunnel = true;
    config.connect.node_zone = std::string(kZone);
    return config;
  };
  ASSERT_TRUE(relay::Relay::init_empty(relay_config()));
  auto server = relay::Relay::start(relay_config(), {});
  ASSERT_TRUE(server) << server.error().message;

  testing::FakeSecretService keychain;
  // The fake service and the store live on the stack, so the shared pointers get a deleter that
  // does nothing. Both are declared before the session and the authentications, and so outlive
  // them.
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
  auto made = account::ConnectAccount::create(client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)), store,
                                              home / "connect/account.json", "Ada", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  // Copied now, because the account handle is moved into the first AccountAuth below.
  const std::string device_id = made->first.state().device_id;

  // The same tunnel over the account handle itself and over the app's account session,
  // which opens the account from its file and key.
  auto session = std::make_shared<session::AccountSession>();
  session->configure(std::shared_ptr<device_key::DeviceKeyStore>(&store, [](auto*) {}), home.path());
  std::vector<std::shared_ptr<nt::TunnelAuth>> auths = {std::make_shared<AccountAuth>(std::move(made->first)),
                                                        for_session(session).auth};
  auto epoch = session->follow(session::Identity{5});
  ASSERT_TRUE(epoch);
  ASSERT_EQ(session->open_now(*epoch).kind, session::SessionState::Kind::Open);
  for (const auto& auth : auths) {
    EXPECT_EQ(auth->origin(), origin);
    EXPECT_EQ(auth->device_id(), device_id);
    // Each pass has its own directory, certificate and node server, so the second authentication
    // does not find the node file of the first.
    testing::TempDir node_dir;
    nt::ConnectSetup setup = nt::ConnectSetup::make(auth);
    setup.zone = std::string(kZone);
    setup.acme.reset();
    auto seal = net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 3), "tunnel account test");
    auto certificate = *net::certificate::NodeCertificate::generate("Work Mac");
    // Taken before the certificate is moved into the tunnel; the request's URL needs it
    // afterwards.
    const auto pin = certificate.pin;
    testing::LoopbackServer node_relay([](testing::Exchange& ex) {
      ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    });
    auto handle = nt::Tunnel::start({std::move(setup), node_dir.path(), "Work Mac", std::move(certificate),
                                     io::SocketAddr::loopback_v4(node_relay.port()), std::nullopt,
                                     std::make_shared<const net::sealed_key::SealKey>(std::move(*seal))});
    ASSERT_TRUE(handle) << handle.error();
    // Polls for at most 2000 waits of 10 ms, about 20 seconds. If the tunnel is still not online,
    // the assertion below prints its reason.
    for (int i = 0; i < 2000 && handle->status().state.kind != nt::TunnelState::Kind::Online; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const auto status = handle->status();
    ASSERT_EQ(status.state.kind, nt::TunnelState::Kind::Online) << status.state.reason;
    const auto file = nt::load_node_file(node_dir.path(), origin, kZone);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->device_id, device_id);
    EXPECT_EQ(status.public_name, file->public_name);

    sync::relay_http::install_dial_access(std::make_shared<AccountDials>(auth));
    // The port comes from free_port and no server is started on it, so the answer has to come by
    // the tunnel route.
    auto node_url = sync::relay_http::RelayUrl::parse("https://127.0.0.1:" + std::to_string(free_port()));
    ASSERT_TRUE(node_url);
    node_url->pin = pin.digest();
    auto routed = std::move(*node_url).with_tunnel(*sync::relay_http::TunnelRoute::make(origin, file->node_id));
    ASSERT_TRUE(routed);
    sync::relay_http::Request request;
    request.path = "/v1/whoami";
    request.deadline = sync::relay_http::Clock::now() + 20s;
    const auto answer = sync::relay_http::exchange(*routed, request);
    // Removed before the assertions, because a failed ASSERT_TRUE leaves the test at once and
    // would keep the dials installed for later tests.
    sync::relay_http::install_dial_access(nullptr);
    ASSERT_TRUE(answer) << sync::relay_http::debug_name(answer.error());
    EXPECT_EQ(answer->status, 200);
    // The server belongs to this pass, so a count of one shows that the request reached this node.
    EXPECT_EQ(node_relay.requests().size(), 1u);
    handle->stop();
    EXPECT_EQ(handle->status().state.kind, nt::TunnelState::Kind::Off);
  }
}

}  // namespace
}  // namespace tovrel::connect::tunnel
