// The self-hosted node on the route "serve-tcp", as an operator runs it where Tailscale has
// no interface of its own: the front listens on loopback alone and asks Tailscale Serve for
// a TCP forward of the tailnet port, with PROXY headers that name each client. The stand-in
// `tailscale` keeps the forward in a file, and the test plays Serve from that file: while the
// forward is on, connections to the tailnet port reach the front's loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/node_fixture.hpp"

namespace {

using namespace tovrel::testing::node_e2e;

// What Tailscale Serve does for a TCP forward with "--proxy-protocol=1": it accepts on the
// tailnet address and port and, while its configuration holds the forward, connects to the
// forward's loopback target, sends the PROXY v1 line of the client, then carries the bytes.
class ServeStandIn {
 public:
  ServeStandIn(fs::path config, std::uint16_t port) : config_(std::move(config)), port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address(std::string(kTailnetAddress), port);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ServeStandIn(const ServeStandIn&) = delete;
  ServeStandIn& operator=(const ServeStandIn&) = delete;
  ~ServeStandIn() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listening_; }
  int forwarded() const { return forwarded_.load(); }

 private:
  static sockaddr_in address(const std::string& ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return addr;
  }

  // The loopback port of the forward that the configuration holds for our port, or 0.
  std::uint16_t target() const {
    const auto text = read_file(config_);
    const auto config = json::parse(text, nullptr, false);
    const auto key = std::to_string(port_);
    if (config.is_discarded() || !config.contains("TCP") || !config["TCP"].contains(key)) return 0;
    const std::string forward = config["TCP"][key].value("TCPForward", "");
    if (!forward.starts_with("127.0.0.1:")) return 0;
    return static_cast<std::uint16_t>(std::stoi(forward.substr(10)));
  }

  void run() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int client = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (client < 0) continue;
      carry(client, peer);
      ::close(client);
    }
  }

  void carry(int client, const sockaddr_in& peer) {
    const std::uint16_t to = target();
    if (to == 0) return;
    const int front = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = address("127.0.0.1", to);
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    const std::string header =
        fmt::format("PROXY TCP4 {} {} {} {}\r\n", from, kTailnetAddress, ntohs(peer.sin_port), port_);
    if (::connect(front, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(front, header.data(), header.size()) == static_cast<ssize_t>(header.size())) {
      ++forwarded_;
      pollfd fds[2] = {{client, POLLIN, 0}, {front, POLLIN, 0}};
      char buffer[16384];
      for (bool open = true; open && !stop_;) {
        if (::poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(front);
  }

  fs::path config_;
  std::uint16_t port_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> forwarded_{0};
  std::thread thread_;
};

class ServeTcpRoute : public NodeServe {
 protected:
  // The stand-in answers Serve's words as Tailscale does and keeps the forward in a file.
  void serve_answers(std::string_view turn_on) {
    write_program(bin_ / "tailscale",
                  fmt::format(R"(echo "$*" >> '{0}/tailscale.log'
case "$1 $2" in
  'status --json') echo '{{"BackendState":"Running","Self":{{"DNSName":"node.example.ts.net.","TailscaleIPs":["{1}"]}}}}' ;;
  'serve status') cat '{2}' 2>/dev/null || echo '{{}}' ;;
  'serve --bg') {3} ;;
  *) if [ "$1 $3" = 'serve off' ]; then rm -f '{2}'; else echo unexpected >&2; exit 3; fi ;;
esac
)",
                              dir_.path().string(), kTailnetAddress, forward_.string(), turn_on));
  }

  fs::path forward_ = dir_.path() / "serve.json";
};

TEST_F(ServeTcpRoute, TailscaleServeCarriesTheTailnetPortToTheLoopbackFrontUntilTheNodeStops) {
  serve_answers(fmt::format(R"(printf '{{"TCP":{{"%s":{{"TCPForward":"%s","ProxyProtocol":1}}}}}}' "${{3#--tcp=}}" "${{5#tcp://}}" > '{}')",
                            forward_.string()));
  auto up = tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_), "--route", "serve-tcp"});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  ServeStandIn tailscale_serve(forward_, port_);
  ASSERT_TRUE(tailscale_serve.listening());
  std::string pin;
  {
    ServeProcess serve(data_);
    auto state = started(serve);
    ASSERT_TRUE(state);
    const std::string origin = fmt::format("https://{}:{}", kTailnetAddress, port_);
    EXPECT_EQ((*state)["origin"], origin);
    EXPECT_EQ((*state)["route"], "serve-tcp");
    EXPECT_EQ((*state)["serve_without_peer_addresses"], false);
    ASSERT_EQ((*state)["bound"].size(), 1u) << state->dump();
    const std::string bound = (*state)["bound"][0];
    ASSERT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
    const auto front_port = static_cast<std::uint16_t>(std::stoi(bound.substr(10)));
    EXPECT_NE(read_file(dir_.path() / "tailscale.log")
                  .find(fmt::format("serve --bg --tcp={} --proxy-protocol=1 tcp://{}\n", port_, bound)),
              std::string::npos)
        << read_file(dir_.path() / "tailscale.log");
    pin = (*state)["pin"];

    // A device on the tailnet reaches the node through the forward, with the node's pin.
    auto health = over_tls(pin, port_, get("/healthz"));
    ASSERT_TRUE(health) << serve.errors();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(tailscale_serve.forwarded(), 1);

    // A local program without Serve's PROXY line is not served at the loopback port.
    auto local = tovrel::io::connect_tcp(tovrel::io::SocketAddr::loopback_v4(front_port), 5000ms);
    ASSERT_TRUE(local);
    const std::string plain = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(local->write_all({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}));
    ASSERT_TRUE(local->set_read_timeout(20s));
    std::uint8_t byte = 0;
    auto read = local->read_some({&byte, 1});
    EXPECT_TRUE(read && *read == 0) << "the front answered a connection without a PROXY line";

    auto status = tovrel({"status"});
    EXPECT_EQ(status.exit_status, 0) << status.err;
    EXPECT_NE(status.out.find(fmt::format("Tailnet:  {}, listening on {} (serve-tcp)\n", origin, bound)),
              std::string::npos)
        << status.out;

    EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
    EXPECT_EQ(serve.wait(), 0) << serve.errors();
  }
  // The node turned its forward off as it stopped: the tailnet port leads nowhere now.
  EXPECT_NE(read_file(dir_.path() / "tailscale.log").find(fmt::format("serve --tcp={} off\n", port_)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(forward_));
  EXPECT_FALSE(over_tls(pin, port_, get("/healthz")));
  EXPECT_EQ(tailscale_serve.forwarded(), 1);
}

TEST_F(ServeTcpRoute, AForwardThatTailscaleRefusesEndsServeWithNothingLeftBehind) {
  serve_answers("echo 'Access denied: serve config denied' >&2; exit 1");
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_), "--route", "serve-tcp"})
                .exit_status,
            0);
  ServeProcess serve(data_);
  EXPECT_EQ(serve.wait(), 1);
  EXPECT_NE(serve.errors().find(fmt::format("tovrel: Tailscale Serve did not forward port {}: ", port_)),
            std::string::npos)
      << serve.errors();
  EXPECT_NE(serve.errors().find("Access denied: serve config denied"), std::string::npos) << serve.errors();
  EXPECT_TRUE(serve.errors().ends_with(
      "If Tailscale needs root for this, run `sudo tailscale set --operator=$USER` once.\n"))
      << serve.errors();
  EXPECT_FALSE(fs::exists(data_ / "serve.sock"));
  EXPECT_FALSE(fs::exists(data_ / "state.json"));
  EXPECT_FALSE(fs::exists(forward_));
}

}  // namespace
