// The real `tovrel serve` while other clients hold its front's places, each attack bounded
// in count and time, with the owner's `tovrel team me` beside it: kept connections of many
// tailnet addresses, or of a program on the owner's own machine, give their places to the
// owner's command; a refused command is told so with the time to wait, even while other
// addresses open connections that never say a word.
#include <sys/socket.h>

#include "common/tls.hpp"
#include "net/address.hpp"
#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"

namespace tovrel::testing::node_e2e {
namespace {

// Other machines of the tailnet, as source addresses on the namespace's loopback.
constexpr std::string_view kPeers = "100.65.0.0/16";

class NodeFrontPlaces : public NodeTeamServe {
 protected:
  void SetUp() override {
    NodeTeamServe::SetUp();
    if (IsSkipped()) return;
    // Every address of the block is this namespace's own, so a test can send from any.
    const auto routed = run_process("/usr/sbin/ip", {"route", "replace", "local", std::string(kPeers), "dev", "lo"});
    ASSERT_EQ(routed.exit_status, 0) << routed.err;
    ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
    serve_.emplace(data_);
    auto state = started(*serve_);
    ASSERT_TRUE(state);
    pin_ = (*state)["pin"];
    const std::string origin = (*state)["origin"];
    auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                              tovrel_relay::server::operator_commands::TeamCode{1});
    ASSERT_TRUE(code) << code.error().message;
    const std::string team_code = (*code)["code"];
    ScopedEnv given("TOVREL_RELAY_PIN", pin_);
    const auto created =
        team("ada", {"create", "--relay", origin, "--team", "Research", "--name", "ada", "--device", "laptop"},
             team_code + "\n");
    ASSERT_EQ(created.exit_status, 0) << created.err;
  }

  void TearDown() override {
    held_.clear();
    silent_.clear();
  }

  io::SocketAddr front() const { return net::IpAddr::parse(kTailnetAddress)->with_port(port_); }

  // A TCP connection to the front from `from` (the node's own address when empty).
  io::Socket dial(std::string_view from = {}) const {
    const auto to = front();
    io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!from.empty()) {
      const auto source = net::IpAddr::parse(from)->with_port(0);
      EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source.storage), source.length), 0) << from;
    }
    EXPECT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to.storage), to.length), 0) << from;
    return s;
  }

  // Opens up to `count` connections from `from` that each ask for /healthz once and are kept;
  // stops at the first the front does not serve. How many it keeps.
  int keep(std::string_view from, int count) {
    auto pin = *net::pin::parse(pin_);
    auto config = *tls::ClientConfig::leaf_checked([pin](std::span<const std::uint8_t> der) { return pin.matches(der); },
                                                   {"http/1.1"});
    int kept = 0;
    for (; kept < count; ++kept) {
      auto socket = dial(from);
      (void)socket.set_read_timeout(10s);
      auto stream = tls::Stream::connect(std::move(socket), config, "node");
      if (!stream) break;
      const std::string_view get = "GET /healthz HTTP/1.1\r\nHost: node\r\n\r\n";
      if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(get.data()), get.size()})) break;
      if (!answered(*stream).starts_with("HTTP/1.1 200 ")) break;
      held_.push_back(std::move(*stream));
    }
    return kept;
  }

  // One whole answer: its head and as many body bytes as its length says.
  static std::string answered(tls::Stream& stream) {
    std::string answer;
    std::uint8_t buffer[4096];
    for (;;) {
      const auto end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = answer.find("Content-Length: ");
        const std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(answer.substr(at + 16));
        if (answer.size() >= end + 4 + length) return answer;
      }
      auto n = stream.read_some(buffer);
      if (!n || *n == 0) return answer;
      answer.append(reinterpret_cast<const char*>(buffer), *n);
    }
  }

  // `count` connections from `from` that never send their TLS hello.
  void say_nothing(std::string_view from, int count) {
    for (int i = 0; i < count; ++i) silent_.push_back(dial(from));
  }

  ProcessResult me() { return team("ada", {"me"}); }

  std::optional<ServeProcess> serve_;
  std::string pin_;
  std::vector<tls::Stream> held_;
  std::vector<io::Socket> silent_;
};

std::string peer(int machine) { return fmt::format("100.65.{}.{}", machine / 250, 1 + machine % 250); }

TEST_F(NodeFrontPlaces, KeptConnectionsOfSixtyAddressesGiveTheirPlacesToTheOwnersCommand) {
  ASSERT_EQ(me().exit_status, 0);
  // Sixty machines that keep what they may (more than the front holds in all), each having
  // asked once: one /healthz every 15 s each leaves them idle almost all the time.
  int kept = 0;
  for (int machine = 0; machine < 60; ++machine) kept += keep(peer(machine), 8);
  EXPECT_GE(kept, 200) << "the attack did not fill the front";
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    const auto asked = me();
    EXPECT_EQ(asked.exit_status, 0) << i << ": " << asked.err;
  }
}

TEST_F(NodeFrontPlaces, AProgramKeepingEightConnectionsOnTheOwnersMachineDoesNotLockItOut) {
  ASSERT_EQ(keep({}, 8), 8);
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    const auto asked = me();
    EXPECT_EQ(asked.exit_status, 0) << i << ": " << asked.err;
  }
}

TEST_F(NodeFrontPlaces, ARefusedCommandIsToldSoWhileTwoAddressesOpenSilentConnections) {
  // Two addresses with more silent connections than they may hold: the rest are refused and
  // never take their answers.
  say_nothing(peer(1), 24);
  say_nothing(peer(2), 24);
  // The owner's machine has its open places taken by connections still opening, which are
  // its own doing: its command is refused, and told for how long.
  say_nothing({}, 8);
  std::this_thread::sleep_for(300ms);
  const auto refused = me();
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  EXPECT_NE(refused.err.find("Cannot reach the relay: the node refused the connection for now; try again in 2 s."),
            std::string::npos)
      << refused.err;
  // Once the silent ones are cut at the quiet limit, the command goes through.
  silent_.clear();
  bool served = false;
  for (int i = 0; i < 20 && !served; ++i) {
    served = me().exit_status == 0;
    if (!served) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace tovrel::testing::node_e2e
