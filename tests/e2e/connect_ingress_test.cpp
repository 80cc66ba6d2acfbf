// The public ingress of the built `tovrel relay` as hostile clients meet it, in a network
// namespace of the test's own in which a whole /16 of addresses is local: a Mac's node (its
// tunnel service, linked with its account's token) holds its public name with a certificate
// for it, and visitors reach the node through the ingress by that name. 240 addresses, each
// within its new connections a minute, keep two connections each that send half a
// ClientHello and wait, opening them again as the ingress cuts them; fresh visitors from
// other addresses must still reach the node all along, and the node's owner sees one link
// that stayed up and no stream the attackers opened.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/address.hpp"
#include "net/sealed_key.hpp"
#include "node/certs/public_cert.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/tunnel_link/service.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/e2e/own_network.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using namespace tunnel_e2e;
namespace fs = std::filesystem;
namespace node_tunnel = tovrel::node::tunnel;

constexpr std::string_view kIngressAddress = "10.88.0.1";
constexpr std::uint16_t kServicePort = 8444;  // kOrigin's

TEST(ConnectIngress, HalfClientHellosFrom240AddressesLeaveEveryVisitorItsWayToTheNode) {
  if (!tovrel::testing::own_network()) GTEST_SKIP() << "no network namespace can be made here";

  // The hosted service with its tunnel, its ingress on port 443 of an address of the range.
  tovrel::testing::TempDir relay_dir;
  std::ofstream(relay_dir.path() / "relay.json")
      << R"({"public_url": ")" << kOrigin << R"(", "listen": "127.0.0.1:)" << kServicePort
      << R"(", "tunnel": true, "tunnel_ingress": ")" << kIngressAddress << R"(:443", "tunnel_acme": ")"
      << kIngressAddress << R"(:80", "node_zone": ")" << kZone << R"(", "accounts_per_day": 20, "accounts_max": 100})";
  tovrel::testing::HostedService relay(relay_dir.path());
  ASSERT_TRUE(relay.started()) << (relay.signal_and_wait(SIGKILL), relay.errors());

  // Ada's Mac registers its node and keeps a certificate for the name it was given.
  AccountDevice owner;
  owner.create(kServicePort, "acc_ingresflud");
  ASSERT_FALSE(owner.token.empty());
  std::atomic<std::uint16_t> port{kServicePort};
  auto auth = std::make_shared<DeviceAuth>(owner, port);
  tovrel::testing::TempDir node_dir;
  const auto certificate = *tovrel::net::certificate::NodeCertificate::generate("Ada's Mac");
  const auto registered = node_tunnel::register_now(*auth, node_dir.path(), "Ada's Mac", certificate.pin.text(), kZone);
  ASSERT_TRUE(registered) << registered.error().message();
  const std::string name = registered->public_name;
  const auto pki = tovrel::testing::TestPki::make(name);
  const auto seal = std::make_shared<const tovrel::net::sealed_key::SealKey>(
      *tovrel::net::sealed_key::SealKey::derive(std::vector<std::uint8_t>(32, 9), "tovrel ingress test"));
  ASSERT_TRUE(tovrel::node::public_cert::store_public(node_dir.path(), pki.leaf.pem() + pki.ca.pem(),
                                                      pki.leaf_key.pkcs8_der()->bytes(), *seal));

  // Its tunnel service links to the service; an echo stands for what the node serves.
  EchoServer echo;
  node_tunnel::ConnectSetup setup = node_tunnel::ConnectSetup::make(auth);
  setup.zone = std::string(kZone);
  setup.acme = std::nullopt;
  auto handle = node_tunnel::Tunnel::start(
      {std::move(setup), node_dir.path(), "Ada's Mac", copy_of(certificate), echo.address(), echo.address(), seal});
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] { return handle->status().state.kind == node_tunnel::TunnelState::Kind::Online; }, 30s))
      << handle->status().state.reason;
  ASSERT_EQ(handle->status().cert.kind, node_tunnel::CertState::Kind::Valid) << handle->status().cert.problem;

  // A visitor is a fresh address that reaches the node by its name, its certificate checked.
  const auto ingress = tovrel::net::IpAddr::parse(kIngressAddress)->with_port(443);
  int visitors = 0;
  const auto visit = [&] {
    ++visitors;
    const std::string from = fmt::format("10.88.{}.{}", 200 + visitors / 250, 1 + visitors % 250);
    return echo_over_tls(dial_from(from, ingress), name, "still here", pki.leaf.der) == "still here";
  };
  ASSERT_TRUE(tovrel::testing::eventually(visit, 10s)) << "no visitor reached the node on a quiet ingress";

  // 240 addresses with two half ClientHellos each, more than the ingress has opening places.
  std::vector<std::string> attackers;
  for (int a = 0; a < 240; ++a) attackers.push_back(fmt::format("10.88.{}.{}", 1 + a / 200, 1 + a % 200));
  std::optional<HalfHellos> attack;
  attack.emplace(std::move(attackers), ingress, 2, 30);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return attack->opened() >= 480; }, 10s)) << attack->opened();
  // Once they have held their places a moment, and for as long as they go on, every
  // visitor reaches the node.
  std::this_thread::sleep_for(1200ms);
  int reached = 0;
  const auto until = std::chrono::steady_clock::now() + 12s;
  int asked = 0;
  while (std::chrono::steady_clock::now() < until && asked < 40) {
    ++asked;
    if (visit()) ++reached;
    std::this_thread::sleep_for(200ms);
  }
  // While the attackers turn their places over faster than one waits for a moment, a
  // visitor still takes the place of an address that holds two.
  EXPECT_EQ(reached, asked) << "visitors reached the node " << reached << " times of " << asked;
  EXPECT_GT(attack->cut(), 0) << "the ingress never cut a half ClientHello";
  const int held = attack->opened();
  attack.reset();

  // The owner's node stayed on its one link, and nothing of the attack stays on it.
  const auto status = handle->status();
  EXPECT_EQ(status.state.kind, node_tunnel::TunnelState::Kind::Online) << status.state.reason;
  EXPECT_EQ(status.connections, 1u);
  EXPECT_TRUE(tovrel::testing::eventually([&] { return handle->status().streams == 0; }, 10s))
      << handle->status().streams << " streams stay open after " << held << " attacking connections";
  handle->stop();
}

}  // namespace
}  // namespace tovrel_relay::server
