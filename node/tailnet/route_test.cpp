#include "node/tailnet/route.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/tls.hpp"
#include "node/tailnet/serve_tcp.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::node::tailnet {
namespace {

using namespace std::chrono_literals;

// A stand-in `tailscale` that logs its arguments and answers by them from a script.
class StandIn {
 public:
  explicit StandIn(std::initializer_list<std::pair<std::string, std::string>> cases) {
    std::ofstream script(dir_ / "tailscale");
    script << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "args.log").string() << "'\ncase \"$*\" in\n";
    for (const auto& [pattern, body] : cases) script << "  " << pattern << ") " << body << " ;;\n";
    script << "  *) echo unexpected >&2; exit 3 ;;\nesac\n";
    script.close();
    ::chmod((dir_ / "tailscale").c_str(), 0755);
  }
  std::shared_ptr<const funnel::TailscaleCli> cli() const {
    return std::make_shared<funnel::SystemTailscale>(std::vector<std::filesystem::path>{dir_ / "tailscale"});
  }
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "args.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  tovrel::testing::TempDir dir_;
};

std::string state_text(const std::expected<ServeTcpState, std::string>& s) {
  if (!s) return "error: " + s.error();
  if (std::holds_alternative<ServeAbsent>(*s)) return "absent";
  if (std::holds_alternative<ServeOurs>(*s)) return "ours";
  return "other: " + std::get<ServeOther>(*s).text;
}

TEST(ServeTcpStatus, OnlyOurPlainForwardIsOurs) {
  struct Case {
    const char* name;
    std::string json;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"white space", " \n ", "absent"},
      {"our forward", R"({"TCP":{"8444":{"TCPForward":"127.0.0.1:5000"}}})", "ours"},
      {"our forward under a host key", R"({"TCP":{"mac.ts.net:8444":{"TCPForward":"127.0.0.1:5000"}}})", "ours"},
      {"in a foreground configuration", R"({"Foreground":{"a":{"TCP":{"8444":{"TCPForward":"127.0.0.1:5000"}}}}})",
       "ours"},
      {"HTTPS and no forward", R"({"TCP":{"8444":{"HTTPS":true}}})", "other: a web handler"},
      {"our forward with Funnel", R"({"TCP":{"8444":{"TCPForward":"127.0.0.1:5000"}},"AllowFunnel":{"m:8444":true}})",
       "other: 127.0.0.1:5000"},
      {"our forward ending TLS", R"({"TCP":{"8444":{"TCPForward":"127.0.0.1:5000","TerminateTLS":"m"}}})",
       "other: 127.0.0.1:5000"},
      {"another forward", R"({"TCP":{"8444":{"TCPForward":"127.0.0.1:22\u0001"}}})", "other: 127.0.0.1:22"},
      {"a web handler under host:8444", R"({"Web":{"m.ts.net:8444":{}}})", "other: a web handler"},
      {"another port", R"({"TCP":{"8445":{"TCPForward":"x"}}})", "absent"},
      {"not JSON", "{", "error: not JSON"},
      {"not an object", "[]", "error: not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_text(parse_serve_tcp(c.json, 8444, "127.0.0.1:5000")), c.state) << c.name;
}

TEST(ServeTcpControl, AddsAForwardOnlyWhereThePortIsFree) {
  // Without PROXY support the first command fails; the second adds the forward.
  StandIn t({{"'serve status --json'",
              R"(if [ -e "$0.on" ]; then echo '{"TCP":{"8444":{"TCPForward":"127.0.0.1:5000"}}}'; else echo '{}'; fi)"},
             {"'serve --bg --tcp=8444 --proxy-protocol=1 tcp://127.0.0.1:5000'",
              "echo 'unknown flag: --proxy-protocol' >&2; exit 1"},
             {"'serve --bg --tcp=8444 tcp://127.0.0.1:5000'", "touch \"$0.on\""},
             {"'serve --tcp=8444 off'", "rm \"$0.on\""}});
  ServeTcp serve(t.cli());
  ASSERT_TRUE(serve.enable(8444, 5000));
  EXPECT_TRUE(serve.without_peer_addresses(8444));
  const auto after_enable = t.calls().size();
  ASSERT_TRUE(serve.enable(8444, 5000));  // already ours: no change command
  EXPECT_EQ(t.calls().size(), after_enable + 1);
  // A forward to another local port is not ours and is left alone.
  EXPECT_FALSE(*serve.disable(8444, 5001));
  EXPECT_TRUE(*serve.disable(8444, 5000));
  EXPECT_EQ(t.calls().back(), "serve --tcp=8444 off");
  for (std::uint16_t reserved : {443, 8443, 10000}) {
    auto r = serve.state(reserved, 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Tovrel never changes port {} of Tailscale Serve.", reserved));
  }
}

TEST(ServeTcpControl, RefusesATakenPortAndReportsFailures) {
  StandIn taken({{"'serve status --json'", R"(echo '{"TCP":{"8444":{"TCPForward":"10.0.0.9:80"}}}')"}});
  auto r = ServeTcp(taken.cli()).enable(8444, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "This port of Tailscale Serve already serves 10.0.0.9:80. Tovrel does not change it.");
  for (const auto& call : taken.calls()) EXPECT_EQ(call, "serve status --json");
  StandIn broken({{"'serve status --json'", "echo '  not logged in  ' >&2; exit 1"}});
  auto u = ServeTcp(broken.cli()).state(8444, 5000);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "Tovrel cannot read the Tailscale Serve state: not logged in");
}

TEST(TailnetFind, SaysWhereThisMachineStands) {
  tovrel::testing::TempDir empty;
  funnel::SystemTailscale none({empty / "tailscale"});
  EXPECT_EQ(find(none).error().code, "no_tailscale");
  StandIn stopped({{"'status --json'", R"(echo '{"BackendState":"Stopped"}')"}});
  EXPECT_EQ(find(*stopped.cli()).error(),
            NodeError::make("tailscale_not_connected", "Tailscale is not connected (Stopped). Open Tailscale and connect."));
  StandIn no_v4({{"'status --json'", R"(echo '{"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::5"]}}')"}});
  EXPECT_EQ(find(*no_v4.cli()).error().code, "tailscale_no_address");
  // The tailnet address is on no interface here, so the node goes through Serve.
  StandIn running({{"'status --json'",
                    R"(echo '{"BackendState":"Running","Self":{"DNSName":"mac.tail.ts.net.","TailscaleIPs":["fd7a:115c:a1e0::5","10.1.2.3","100.101.102.103"]}}')"}});
  auto here = find(*running.cli());
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_EQ(here->ipv4.text(), "100.101.102.103");
  EXPECT_TRUE(here->serve_tcp);
  EXPECT_TRUE(here->addresses.empty());
  EXPECT_EQ(here->alternatives(8444),
            (std::vector<std::string>{"mac.tail.ts.net:8444", "[fd7a:115c:a1e0::5]:8444"}));
}

TEST(TailnetFront, LimitsByMode) {
  auto normal = front_limits(false);
  auto wide = front_limits(true);
  EXPECT_EQ(std::tuple(normal.max_connections, normal.per_peer, normal.peer_rate), std::tuple(256u, 8u, 480u));
  EXPECT_EQ(std::tuple(wide.max_connections, wide.per_peer, wide.peer_rate), std::tuple(256u, 64u, 480u));
}

TEST(TailnetCertificate, MadeOnceThenKeptAndReplacedForAnotherKey) {
  tovrel::testing::TempDir node;
  const std::vector<std::uint8_t> key(32, 3), other(32, 4);
  auto first = certificate(node.path(), key, "Owner's Mac");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->is_new);
  auto again = certificate(node.path(), key, "Owner's Mac");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->certificate.pin, first->certificate.pin);
  auto replaced = certificate(node.path(), other, "Owner's Mac");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(replaced->is_new);
  EXPECT_NE(replaced->certificate.pin, first->certificate.pin);
}

struct Routes {
  std::vector<std::string> events;
  bool refuse = false;
  LocalRoutes hooks() {
    return {[this](std::string_view origin, const io::SocketAddr& addr) {
              events.push_back(fmt::format("set {} {}", origin, addr.text()));
              return !refuse;
            },
            [this](std::string_view origin) { events.push_back(fmt::format("clear {}", origin)); }};
  }
};

// The node on 127.0.0.1 alone, without Tailscale.
TailnetHere loopback_only() {
  TailnetHere here;
  here.ipv4 = net::IpAddr::v4({127, 0, 0, 1});
  here.addresses = {here.ipv4};
  here.loopback = true;
  return here;
}

StartRequest loopback_request(const net::certificate::NodeCertificate& cert, std::uint16_t relay_port, Routes& routes) {
  StartRequest r;
  r.certificate = net::certificate::NodeCertificate{cert.cert_der, cert.key_der.clone(), cert.pin};
  r.device_name = "Owner's Mac";
  r.tailnet_listener = io::SocketAddr::loopback_v4(relay_port);
  r.local_route = io::SocketAddr::loopback_v4(relay_port);
  r.here = loopback_only();
  r.port = 0;
  r.routes = routes.hooks();
  return r;
}

TEST(TailnetRouteStart, LoopbackRouteServesTheRelayAndUndoesItself) {
  tovrel::testing::LoopbackServer relay([](tovrel::testing::Exchange& x) {
    x.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  });
  auto cert = net::certificate::NodeCertificate::generate("Owner's Mac");
  ASSERT_TRUE(cert);
  Routes routes;
  {
    auto route = TailnetRoute::start(loopback_request(*cert, relay.port(), routes));
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_TRUE(route->alternatives().empty());
    EXPECT_EQ(route->pin(), cert->pin);
    ASSERT_EQ(routes.events.size(), 1u);
    EXPECT_EQ(routes.events[0], fmt::format("set https://127.0.0.1:0 127.0.0.1:{}", relay.port()));
    // A client pinned to the front's certificate reaches the relay through it.
    const auto bound = route->bound();
    ASSERT_FALSE(bound.empty());
    const auto pinned = cert->cert_der;
    auto config = tls::ClientConfig::leaf_checked(
        [pinned](std::span<const std::uint8_t> der) { return std::equal(der.begin(), der.end(), pinned.begin(), pinned.end()); },
        {"http/1.1"});
    auto socket = io::connect_tcp(bound.front(), 2000ms);
    ASSERT_TRUE(socket);
    auto stream = tls::Stream::connect(std::move(*socket), *config, "127.0.0.1");
    ASSERT_TRUE(stream) << stream.error().detail;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(stream->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
    std::string answer;
    std::array<std::uint8_t, 512> buf{};
    for (;;) {
      auto n = stream->read_some(buf);
      if (!n || *n == 0) break;
      answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(answer.ends_with("ok")) << answer;
    route->stop_front();
    route->stop_front();
    EXPECT_TRUE(route->bound().empty());
  }
  ASSERT_EQ(routes.events.size(), 2u);
  EXPECT_EQ(routes.events[1], "clear https://127.0.0.1:0");
}

TEST(TailnetRouteStart, RefusedLocalRouteStopsTheFront) {
  tovrel::testing::LoopbackServer relay([](tovrel::testing::Exchange&) {});
  auto cert = net::certificate::NodeCertificate::generate("Owner's Mac");
  Routes routes;
  routes.refuse = true;
  auto route = TailnetRoute::start(loopback_request(*cert, relay.port(), routes));
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error(),
            NodeError::make("node_failed", "The node origin cannot be routed to the node on this computer."));
  auto none = loopback_request(*cert, relay.port(), routes);
  none.tailnet_listener.reset();
  EXPECT_EQ(TailnetRoute::start(std::move(none)).error().message, "The relay of the node has no tailnet listener.");
}

TEST(TailnetRouteStart, ServeModeAddsTheForwardAndRemovesItOnStop) {
  tovrel::testing::LoopbackServer relay([](tovrel::testing::Exchange&) {});
  auto cert = net::certificate::NodeCertificate::generate("Owner's Mac");
  // The forward is recorded by its local port, whatever port the front was given.
  StandIn t({{"'serve status --json'",
              R"(if [ -e "$0.on" ]; then echo "{\"TCP\":{\"8444\":{\"TCPForward\":\"127.0.0.1:$(cat "$0.on")\",\"ProxyProtocol\":1}}}"; else echo '{}'; fi)"},
             {"'serve --bg --tcp=8444 --proxy-protocol=1 tcp://127.0.0.1:'*",
              R"(echo "$5" | sed 's/.*://' > "$0.on")"},
             {"'serve --tcp=8444 off'", "rm \"$0.on\""}});
  Routes routes;
  auto request = loopback_request(*cert, relay.port(), routes);
  request.here = TailnetHere{};
  request.here.ipv4 = *net::IpAddr::parse("100.101.102.103");
  request.here.serve_tcp = true;
  request.cli = t.cli();
  request.port = 8444;
  auto route = TailnetRoute::start(std::move(request));
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(route->origin(), "https://100.101.102.103:8444");
  ASSERT_TRUE(route->serve());
  EXPECT_EQ(route->serve()->second, route->bound().front().port());
  EXPECT_FALSE(route->without_peer_addresses());
  route->stop_front();
  EXPECT_EQ(t.calls().back(), "serve --tcp=8444 off");
  EXPECT_FALSE(route->serve());
}

}  // namespace
}  // namespace tovrel::node::tailnet
