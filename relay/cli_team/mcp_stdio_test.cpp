#include "relay/cli_team/mcp_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.hpp"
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

// The forwarder on a thread of its own against the relay on `port`, fed and read through pipes.
class PipedForwarder {
 public:
  explicit PipedForwarder(std::uint16_t port) {
    settings_.relay_url = "http://127.0.0.1:" + std::to_string(port);
    settings_.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_t_agent"));
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    EXPECT_EQ(::fcntl(out_[0], F_SETFL, O_NONBLOCK), 0);
    thread_ = std::thread([this] {
      EXPECT_TRUE(run_on(settings_, in_[0], out_[1]));
      ::close(out_[1]);
    });
  }
  PipedForwarder(const PipedForwarder&) = delete;
  PipedForwarder& operator=(const PipedForwarder&) = delete;
  ~PipedForwarder() {
    end();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  void send(std::string_view text) {
    EXPECT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the forwarder wrote since the last call.
  std::string written() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The end of input; returns once the forwarder has answered what waited and ended.
  void end() {
    if (!thread_.joinable()) return;
    ::close(in_[1]);
    thread_.join();
  }

 private:
  settings::Settings settings_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
};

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
  PipedForwarder forwarder(relay.port());
  const auto send = [&](const std::string& line) { forwarder.send(line + "\n"); };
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
        said += forwarder.written();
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
}

// A ready run on a node names the node's certificate: the agent's own command gets it as a
// private file named by TOVREL_CA_FILE in the session's variables, as `tovrel team run` gives
// it, for as long as the forwarder runs.
TEST(McpForwarder, AReadyRunOnANodeGetsTheNodesCertificateAsAFileNamedInItsVariables) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const tovrel::json::Json structured = {
      {"status", "ready"},
      {"session", {{"env", {{"BILLING_KEY", "tovrel_ph_1"}}}, {"node_certificate", pem}}}};
  const tovrel::json::Json answer = {
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"result", {{"content", {{{"type", "text"}, {"text", structured.dump(2)}}}}, {"structuredContent", structured}}}};
  LoopbackServer relay([&](Exchange& ex) {
    const std::string body = answer.dump();
    ex.answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  PipedForwarder forwarder(relay.port());
  forwarder.send(
      R"({"jsonrpc":"2.0","id":"r1","method":"tools/call","params":{"name":"tovrel_run_status","arguments":{"run_id":1}}})" "\n");
  std::string said;
  for (int i = 0; i < 3000 && said.find('\n') == std::string::npos; ++i) {
    said += forwarder.written();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(said.find('\n'), std::string::npos) << "no answer";
  const auto got = tovrel::json::Json::parse(said);
  EXPECT_EQ(got["id"], "r1");
  const auto& env = got["result"]["structuredContent"]["session"]["env"];
  EXPECT_EQ(env["BILLING_KEY"], "tovrel_ph_1");
  ASSERT_TRUE(env.contains("TOVREL_CA_FILE")) << said;
  const std::filesystem::path file = env["TOVREL_CA_FILE"].get<std::string>();
  EXPECT_NE(got["result"]["content"][0]["text"].get<std::string>().find(file.string()), std::string::npos)
      << "the text form names it too";
  std::ifstream read(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), pem);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                                          std::filesystem::perms::owner_write);
  forwarder.end();
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file goes with the forwarder";
}

// An agent host that sends more requests at once than the forwarder has places: they wait for
// a place and each gets the relay's answer; only a request past the bound hears "busy".
TEST(McpForwarder, RequestsPastTheCallPlacesWaitAndOnlyThosePastTheBoundAreBusy) {
  std::atomic<bool> released{false};
  LoopbackServer relay([&](Exchange& ex) {
    // One request at a time, held until the test lets them go: the places stay taken.
    while (!released.load()) std::this_thread::sleep_for(5ms);
    const auto at = ex.request.find(R"("id":)");
    const std::string id = ex.request.substr(at + 5, ex.request.find(',', at) - at - 5);
    const std::string body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
    ex.answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  PipedForwarder forwarder(relay.port());
  std::string said;
  std::string lines;
  for (std::size_t i = 0; i <= kMaxRequests; ++i) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  }
  std::thread writing([&] { forwarder.send(lines); });
  const std::string refused = R"("id":)" + std::to_string(kMaxRequests) + R"(,"jsonrpc")";
  for (int i = 0; i < 1000 && said.find(refused) == std::string::npos; ++i) {
    said += forwarder.written();
    std::this_thread::sleep_for(10ms);
  }
  writing.join();
  EXPECT_EQ(std::ranges::count(said, '\n'), 1) << "only the request past the bound is answered: " << said;
  EXPECT_NE(said.find("relay: busy: 256 requests already wait for the relay."), std::string::npos) << said;

  released = true;
  forwarder.end();
  said = forwarder.written();
  EXPECT_EQ(std::ranges::count(said, '\n'), static_cast<std::ptrdiff_t>(kMaxRequests)) << "every waiting request is answered";
  EXPECT_EQ(said.find("busy"), std::string::npos);
  for (std::size_t i = 0; i < kMaxRequests; i += 51) {
    EXPECT_NE(said.find(R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::mcp_stdio
