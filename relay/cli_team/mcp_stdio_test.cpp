#include "relay/cli_team/mcp_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/pin.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::mcp_stdio {
namespace {

using namespace std::chrono_literals;

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;
using tovrel::testing::TestPki;

// What the forwarder writes for `input` against the relay at `origin`.
std::string forwarded(const std::string& origin, std::optional<tovrel::net::pin::Pin> pin, const std::string& input) {
  tovrel::testing::TempDir dir;
  { std::ofstream(dir.path() / "in") << input; }
  settings::Settings settings;
  settings.relay_url = origin;
  settings.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_t_agent"));
  settings.pin = pin;
  const int in = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto done = run_on(settings, in, out);
  ::close(in);
  ::close(out);
  EXPECT_TRUE(done) << done.error().message;
  std::ifstream written(dir.path() / "out");
  return std::string(std::istreambuf_iterator<char>(written), {});
}

// A front that refuses for now, and one whose certificate is not the pinned one: the agent
// reads the cause that the relay client names, not another.
TEST(McpForwarder, TheAgentReadsWhyTheRelayCouldNotBeAsked) {
  const std::string body =
      R"({"ok":false,"error":{"code":"busy","message":"The relay refused this connection for now. Try again in 2 s."}})";
  LoopbackServer busy([&](Exchange& ex) {
    ex.answer = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  EXPECT_EQ(forwarded("http://127.0.0.1:" + std::to_string(busy.port()), std::nullopt,
                      R"({"jsonrpc":"2.0","id":1e0,"method":"ping"})" "\n"),
            R"({"error":{"code":-32000,"message":"relay: busy: The relay refused this connection for now. Try again in 2 s."},"id":1e0,"jsonrpc":"2.0"})" "\n");

  const auto pki = TestPki::make("localhost");
  LoopbackServer node([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; }, pki.server);
  const std::string origin = "https://localhost:" + std::to_string(node.port());
  const auto other = tovrel::net::pin::Pin::of_certificate(TestPki::make("localhost").leaf.der);
  const client::Client direct(origin, std::nullopt, std::nullopt, other);
  auto failed = direct.raw(client::Method::Post, "/mcp", "{}", std::nullopt, client::kCallLimit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(forwarded(origin, other, R"({"jsonrpc":"2.0","id":"x","method":"ping"})" "\n"),
            R"({"error":{"code":-32000,"message":"relay: unreachable: )" + failed.error().message +
                R"("},"id":"x","jsonrpc":"2.0"})" "\n");
}

// Cancelled requests stop their relay calls: after as many long polls as the forwarder has
// call threads were cancelled, a ping is still answered. Without the stop, every thread would
// wait on its poll and the ping would be refused as busy until they ended.
TEST(McpForwarder, ACancelledRequestsRelayCallEnds) {
  LoopbackServer relay([](Exchange& ex) {
    if (ex.request.find(R"("id":"poll)") != std::string::npos) {
      ex.hold_open = true;  // answers only when the server stops
      return;
    }
    if (ex.request.find("notifications/") != std::string::npos) {
      ex.answer = "HTTP/1.1 202 Accepted\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      return;
    }
    const std::string body = R"({"jsonrpc":"2.0","id":0,"result":{}})";
    ex.answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  settings::Settings settings;
  settings.relay_url = "http://127.0.0.1:" + std::to_string(relay.port());
  settings.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_t_agent"));
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  std::thread forwarding([&] {
    EXPECT_TRUE(run_on(settings, in[0], out[1]));
    ::close(out[1]);
  });
  const auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(in[1], (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  };
  std::string said;
  const auto seen = [&](const std::string& text) {
    const auto requests = relay.requests();
    return std::ranges::any_of(requests, [&](const std::string& r) { return r.find(text) != std::string::npos; });
  };
  // A request is sent again while the forwarder refuses it as busy (the places of the
  // cancel notifications free themselves as the relay answers them).
  const auto until_sent_or_answered = [&](const std::string& id, const std::string& line, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      send(line);
      for (int i = 0; i < 100; ++i) {
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        if (said.find(R"("result")") != std::string::npos) return true;
        if (said.find(R"("id":")" + id + R"(")") != std::string::npos) break;  // refused as busy
        if (seen(R"("id":")" + id + R"(")")) return true;
        std::this_thread::sleep_for(10ms);
      }
      said.clear();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  for (std::size_t poll = 0; poll < kMaxCallThreads; ++poll) {
    const std::string id = "poll" + std::to_string(poll);
    ASSERT_TRUE(until_sent_or_answered(id, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})", 300));
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + R"("}})");
  }
  said.clear();
  // About 25 s: well inside the relay call's own limit, after which the polls would end anyway.
  EXPECT_TRUE(until_sent_or_answered("after", R"({"jsonrpc":"2.0","id":"after","method":"ping"})", 23))
      << "the ping was refused as busy to the end";
  ::close(in[1]);
  forwarding.join();
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace tovrel_relay::cli::mcp_stdio
