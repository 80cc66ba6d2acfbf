#include "relay/proxy_swap/proxy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/runs/runs_test_support.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::proxy {
namespace {

using namespace std::chrono_literals;
using plainhttp::testing::RawClient;
using plainhttp::testing::ServedServer;

constexpr std::string_view kFirst = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
constexpr std::string_view kSecond = "ghp_Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2";

// A TLS service on loopback that keeps its connections, each served on a thread of its own.
// It answers with the number of the connection and the Authorization value it got (which
// the proxy masks on the way back), records which values came on which connection, and
// learns when the client closes one. A path with "/close" gets "Connection: close".
class KeepingService {
 public:
  struct Seen {
    int conn;
    std::string auth;
  };

  explicit KeepingService(tovrel::tls::ServerConfig config) : config_(std::move(config)) {
    auto listener = tovrel::io::listen_loopback(tovrel::io::SocketAddr::loopback_v4(0));
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    port_ = listener_.local_addr().value().port();
    accepting_ = std::thread([this] { accept(); });
  }
  ~KeepingService() {
    stop_ = true;
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : serving_) thread.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Whether the client closed connection `n`, waiting for it generously.
  bool wait_closed(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return closed_.contains(n); });
  }

 private:
  void accept() {
    while (!stop_) {
      auto socket = tovrel::io::accept_from(listener_, 200ms);
      if (!socket) continue;
      if (stop_) return;
      std::lock_guard lock(mutex_);
      const int n = ++opened_;
      open_fds_.push_back(socket->fd());
      serving_.emplace_back([this, n, s = std::move(*socket)]() mutable { serve(n, std::move(s)); });
    }
  }

  void serve(int n, tovrel::io::Socket socket) {
    (void)socket.set_read_timeout(60s);
    auto stream = tovrel::tls::Stream::accept(std::move(socket), config_);
    if (stream) {
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        const std::string request = tovrel::testing::read_http_request([&]() -> std::optional<std::string> {
          auto got = stream->read_some(buf);
          if (!got || *got == 0) return std::nullopt;
          return std::string(reinterpret_cast<const char*>(buf.data()), *got);
        });
        if (request.empty()) break;
        const std::string lowered = tovrel::ascii::to_lower(request);
        std::string auth;
        if (const auto at = lowered.find("\r\nauthorization: bearer "); at != std::string::npos) {
          const auto start = at + 24;
          auth = request.substr(start, request.find("\r\n", start) - start);
        } else if (const auto basic = lowered.find("\r\nauthorization: basic "); basic != std::string::npos) {
          const auto start = basic + 23;
          auth = request.substr(start, request.find("\r\n", start) - start);
        }
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({n, auth});
        }
        const bool closes = request.substr(0, request.find("\r\n")).find("/close") != std::string::npos;
        const std::string body = fmt::format("conn={} auth={}", n, auth);
        const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
                                               closes ? "Connection: close\r\n" : "", body);
        if (!stream->write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}) || closes) break;
      }
    }
    std::lock_guard lock(mutex_);
    closed_.insert(n);
    changed_.notify_all();
  }

  tovrel::tls::ServerConfig config_;
  tovrel::io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  std::vector<int> open_fds_;
  std::vector<Seen> seen_;
  std::set<int> closed_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

struct Agent {
  ids::RunId run;
  std::string target;  // "/p/<token>/localhost:<port>"
  std::string placeholder;
};

class KeptUpstream : public server::approvals::testing::RunTeam {
 protected:
  void SetUp() override {
    RunTeam::SetUp();
    config::UpstreamOptions options;
    options.root_certificates.push_back(pki.ca.der);
    options.fixed_addresses.push_back({"localhost", service.port(), tovrel::io::SocketAddr::loopback_v4(service.port())});
    auto upstream = upstream::Upstream::make(options);
    ASSERT_TRUE(upstream) << upstream.error().message;
    // The table outlives the proxy; the handle does not own it.
    std::shared_ptr<session::SessionSource> sessions(std::shared_ptr<void>(), &table());
    proxy = std::make_unique<Proxy>(std::move(*upstream), std::move(sessions));
    relay = std::make_unique<ServedServer>([this](plainhttp::Request request) { proxy->handle(std::move(request), 1000); });
  }
  void TearDown() override { relay.reset(); }

  server::sessions::SessionTable& table() { return server::approvals::tables(*core).sessions; }
  std::string host() const { return fmt::format("localhost:{}", service.port()); }

  Agent session_of(std::uint64_t run, std::string_view value) {
    std::vector<server::sessions::SessionItem> items;
    items.push_back({"API_TOKEN", tovrel::SecretBytes(value), {*session::HostRule::parse(host())}, ids::ItemId(1)});
    auto created = table().create("http://127.0.0.1:8444/", ids::RunId(run), ids::AgentId(1), ids::MemberId(1),
                                  999'999, std::move(items));
    EXPECT_TRUE(created) << created.error().message;
    if (!created) return {};
    const std::string& url = created->view.base_urls.at(host());
    return Agent{ids::RunId(run), url.substr(url.find("/p/")), created->view.env.at("API_TOKEN")};
  }

  // The body of the answer the agent gets, or the status line when it is not a 200.
  std::string call(const Agent& agent, std::string_view path = "/x") {
    return call_with(agent, "Bearer " + agent.placeholder, path);
  }
  std::string call_with(const Agent& agent, std::string_view authorization, std::string_view path = "/x") {
    RawClient client(relay->port(), 30s);
    EXPECT_TRUE(client.send(fmt::format("GET {}{} HTTP/1.1\r\nHost: relay\r\nAuthorization: {}\r\n\r\n",
                                        agent.target, path, authorization)));
    auto answer = client.answer();
    if (!answer) return "no answer";
    return answer->status_line.find(" 200 ") == std::string::npos ? answer->status_line : answer->body;
  }

  tovrel::testing::TestPki pki = tovrel::testing::TestPki::make("localhost");
  KeepingService service{pki.server};
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<ServedServer> relay;
};

std::string answer_on(int conn, std::string_view placeholder) { return fmt::format("conn={} auth={}", conn, placeholder); }

TEST_F(KeptUpstream, CarriesOnlyItsOwnSessionsRequests) {
  const Agent first = session_of(1, kFirst);
  const Agent second = session_of(2, kSecond);
  // Interleaved: each session goes on with the connection its own last request left.
  EXPECT_EQ(call(first), answer_on(1, first.placeholder));
  EXPECT_EQ(call(first), answer_on(1, first.placeholder));
  EXPECT_EQ(call(second), answer_on(2, second.placeholder));
  EXPECT_EQ(call(first), answer_on(1, first.placeholder));
  EXPECT_EQ(call(second), answer_on(2, second.placeholder));
  EXPECT_EQ(service.opened(), 2);

  std::map<int, std::set<std::string>> values_on;
  for (const auto& seen : service.seen()) values_on[seen.conn].insert(seen.auth);
  EXPECT_EQ(values_on[1], std::set<std::string>{std::string(kFirst)});
  EXPECT_EQ(values_on[2], std::set<std::string>{std::string(kSecond)});
}

TEST_F(KeptUpstream, EachAnswerOnAKeptConnectionIsMaskedForItsOwnRequestsEchoes) {
  const Agent first = session_of(1, kFirst);
  // The Basic credentials' base64 is an echo of that request alone: an answer masked with the
  // last request's echoes would hand the agent the real value's form.
  const auto basic = [&](std::string_view user) {
    return tovrel::codec::base64_encode(tovrel::codec::as_bytes(std::string(user) + ":" + first.placeholder));
  };
  for (const std::string user : {"alice", "alice", "bob", "", "bob"}) {
    EXPECT_EQ(call_with(first, "Basic " + basic(user)), answer_on(1, basic(user))) << user;
    EXPECT_EQ(call(first), answer_on(1, first.placeholder)) << user;
  }
  EXPECT_EQ(service.opened(), 1);
}

TEST_F(KeptUpstream, AnAnswerThatClosesLeavesNothingKept) {
  const Agent first = session_of(1, kFirst);
  EXPECT_EQ(call(first, "/close"), answer_on(1, first.placeholder));
  EXPECT_TRUE(service.wait_closed(1));
  EXPECT_EQ(call(first), answer_on(2, first.placeholder));
  EXPECT_EQ(call(first), answer_on(2, first.placeholder));
  EXPECT_EQ(service.opened(), 2);
}

TEST_F(KeptUpstream, TheSessionsEndClosesItsConnection) {
  const Agent first = session_of(1, kFirst);
  const Agent second = session_of(2, kSecond);
  EXPECT_EQ(call(first), answer_on(1, first.placeholder));
  EXPECT_EQ(call(first), answer_on(1, first.placeholder));
  EXPECT_EQ(call(second), answer_on(2, second.placeholder));

  // The run ends its session while its connection idles in the keep.
  (void)table().remove_matching([&](const session::LiveSession& live) { return live.run == first.run; });
  EXPECT_TRUE(service.wait_closed(1));
  EXPECT_NE(call(first).find(" 403 "), std::string::npos);
  // The other session's connection stays its own.
  EXPECT_EQ(call(second), answer_on(2, second.placeholder));
  EXPECT_EQ(service.opened(), 2);
}

TEST_F(KeptUpstream, AnAnswerDoesNotWaitForTheStoreAndTheFirstReadAfterItFindsItsAuditRow) {
  const Agent first = session_of(1, kFirst);
  const auto proxy_rows = [](tovrel::sql::Connection& conn) -> std::int64_t {
    auto stmt = conn.prepare("SELECT count(*) FROM audit WHERE action = 'proxy_request'");
    if (!stmt) return -1;
    auto row = stmt->step();
    return row && *row ? stmt->column_int(0) : -1;
  };
  // The team's store is held while the agent asks; it is let go once the answer came or after
  // a while. The answer comes while it is held, and the first read after finds the row.
  std::promise<void> holding, answered;
  auto answer_came = answered.get_future();
  std::atomic<bool> came{false};
  auto held = std::async(std::launch::async, [&] {
    return core->store()->with([&](tovrel::sql::Connection& conn) {
      holding.set_value();
      (void)answer_came.wait_for(30s);
      return std::pair{came.load(), proxy_rows(conn)};
    });
  });
  holding.get_future().wait();
  auto agent = std::async(std::launch::async, [&] {
    auto body = call(first);
    came = true;
    answered.set_value();
    return body;
  });
  const auto [came_while_held, rows_then] = held.get();
  EXPECT_EQ(agent.get(), answer_on(1, first.placeholder));
  EXPECT_TRUE(came_while_held) << "the answer waited for the store";
  EXPECT_EQ(rows_then, 0);
  EXPECT_EQ(core->store()->with(proxy_rows), 1);
}

}  // namespace
}  // namespace tovrel_relay::proxy
