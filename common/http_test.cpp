#include "common/http.hpp"

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/codec.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::LoopbackServer;
using testing::TestPki;

DestinationUrl loopback(std::uint16_t port) { return *parse_destination(fmt::format("http://127.0.0.1:{}", port)); }

TEST(Destination, ParsesAndRefusesWithItsSentences) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string host_header;
  };
  const std::string no_path = "The destination must be a host and an optional port, with no path.";
  const std::string bad_port = "The destination port is not valid.";
  const std::vector<Case> cases = {
      {"https://api.example.com/", "", "api.example.com"},
      {"  https://API.Example.COM:443  ", "", "api.example.com"},
      {"https://[::1]:8443", "", "[::1]:8443"},
      {"https://example.com:+8443", "", "example.com:8443"},
      {"https://example.com/v1", no_path, ""},
      {"https://example.com?x=1", no_path, ""},
      {"https://example.com#top", no_path, ""},
      {"https://user@example.com", no_path, ""},
      {"https://", no_path, ""},
      {"https://example.com:0", bad_port, ""},
      {"https://example.com:65536", bad_port, ""},
      {"https://example.com:+", bad_port, ""},
      {"https://example.com:", bad_port, ""},
      {"https://example.com:8x", bad_port, ""},
      {"https://exa_mple.com", "The destination host is not valid.", ""},
      {"https://" + std::string(254, 'a'), "The destination host is not valid.", ""},
      {"http://127.0.0.1:8770", "", "127.0.0.1:8770"},
      {"http://localhost:8770/", "", "localhost:8770"},
      {"http://[::1]:8770", "", "[::1]:8770"},
      {"http://127.0.0.1", "A loopback destination must have a port.", ""},
      {"http://[::1]", "A loopback destination must have a port.", ""},
      {"http://10.0.0.1:80", "Plain http:// is permitted only on this computer. Use https://.", ""},
      {"http://example.com:80", "Plain http:// is permitted only on this computer. Use https://.", ""},
      {"ftp://example.com", "The destination must start with https://.", ""},
  };
  for (const auto& c : cases) {
    auto d = parse_destination(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
      EXPECT_EQ(d->host_header(), c.host_header) << c.text;
    } else {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_EQ(d.error(), c.error) << c.text;
    }
  }
  auto v6 = parse_destination("https://[::1]:8443");
  EXPECT_EQ(v6->https()->host, "::1");
  EXPECT_EQ(v6->https()->port, 8443);
  EXPECT_TRUE(parse_destination("http://[::1]:1")->loopback()->addr.is_loopback());
}

TEST(SendWith, RefusesBadHeadersBeforeConnecting) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  auto dest = loopback(server.port());
  auto deadline = Clock::now() + 5s;
  std::vector<std::vector<Header>> refused = {
      {{"Host", "x"}},
      {{"X-One", "a"}, {"x-one", "b"}},
      {{"Content-Length", "3"}},
      {{"Bad Name", "x"}},
      {{"X-Value", " leading"}},
      {{"X-Value", "line\nbreak"}},
  };
  for (const auto& headers : refused) {
    HttpRequest r{HttpMethod::Get, "/health", headers, std::nullopt, std::nullopt};
    EXPECT_EQ(send_with(dest, r, deadline, nullptr).error(), HttpFailure::Protocol) << headers.front().first;
  }
  HttpRequest with_bearer{HttpMethod::Get, "/x", {{"Authorization", "y"}}, SecretText("tok"), std::nullopt};
  EXPECT_EQ(send_with(dest, with_bearer, deadline, nullptr).error(), HttpFailure::Protocol);
  HttpRequest get_body{HttpMethod::Get, "/x", {}, std::nullopt, std::pair{BodyKind::Json, SecretBytes("{}")}};
  EXPECT_EQ(send_with(dest, get_body, deadline, nullptr).error(), HttpFailure::Protocol);
  HttpRequest big{HttpMethod::Post, "/x", {}, std::nullopt,
                  std::pair{BodyKind::Json, SecretBytes(std::string(kMaxRequestBody + 1, 'a'))}};
  EXPECT_EQ(send_with(dest, big, deadline, nullptr).error(), HttpFailure::TooLarge);
  HttpRequest bad_path{HttpMethod::Get, "/with space", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(send_with(dest, bad_path, deadline, nullptr).error(), HttpFailure::Protocol);
  EXPECT_EQ(server.connections(), 0);

  auto https = *parse_destination("https://example.com");
  HttpRequest ok{HttpMethod::Get, "/x", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(send_with(https, ok, deadline, nullptr).error(), HttpFailure::Protocol);
}

TEST(SendWith, WritesTheRequestInItsOrder) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 2\r\n\r\nok"; });
  auto dest = loopback(server.port());
  HttpRequest r{HttpMethod::Put, "/v1/thing", {{"Accept", "text/plain"}, {"X-Trace", "abc"}}, SecretText("t0k"),
                std::pair{BodyKind::Form, SecretBytes("a=1")}};
  auto answer = send_with(dest, r, Clock::now() + 5s, nullptr);
  ASSERT_TRUE(answer.has_value()) << debug_name(answer.error());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body.view(), "ok");
  EXPECT_EQ(answer->header("X-A"), "1");
  ASSERT_EQ(answer->headers.size(), 3u);
  EXPECT_EQ(answer->headers[1], (Header{"x-a", "2"}));
  EXPECT_EQ(server.requests().at(0),
            fmt::format("PUT /v1/thing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer t0k\r\n"
                        "Accept: text/plain\r\nX-Trace: abc\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
                        "User-Agent: tovrel-broker/0\r\nConnection: close\r\n\r\na=1",
                        server.port()));

  HttpRequest post{HttpMethod::Post, "/p", {}, std::nullopt, std::nullopt};
  ASSERT_TRUE(send_with(dest, post, Clock::now() + 5s, nullptr).has_value());
  EXPECT_NE(server.requests().at(1).find("\r\nContent-Length: 0\r\nAccept: application/json\r\n"), std::string::npos);
}

TEST(SendWith, ACallerMayAllowALongerBodyUpToItsOwnLimit) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"; });
  auto dest = loopback(server.port());
  const std::string body(kMaxRequestBody * 16, 'a');
  HttpRequest allowed{HttpMethod::Post, "/mcp", {}, std::nullopt, std::pair{BodyKind::Json, SecretBytes(body)}};
  allowed.max_body = body.size();
  ASSERT_TRUE(send_with(dest, allowed, Clock::now() + 20s, nullptr).has_value());
  EXPECT_TRUE(server.requests().at(0).ends_with("\r\n\r\n" + body));
  HttpRequest over{HttpMethod::Post, "/mcp", {}, std::nullopt, std::pair{BodyKind::Json, SecretBytes(body + "a")}};
  over.max_body = body.size();
  EXPECT_EQ(send_with(dest, over, Clock::now() + 20s, nullptr).error(), HttpFailure::TooLarge);
  EXPECT_EQ(server.connections(), 1);
}

// An answer longer than the client's own buffer is read when the caller allows it, framed by
// length or in chunks, alone or over a kept connection; one byte past the caller's limit is not.
TEST(SendWith, ACallerMayAllowALongerAnswerUpToItsOwnLimit) {
  const std::string body(kMaxBuffered * 4, 'b');
  const std::string chunked = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                          body.size(), body);
  const std::string by_length = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  const struct {
    const char* name;
    const std::string& answer;
    std::size_t limit;
    bool read;
  } cases[] = {
      {"by length", by_length, body.size() + 200, true},
      {"in chunks", chunked, body.size() + 200, true},
      {"the client's own limit", by_length, kMaxBuffered, false},
      {"past the caller's", by_length, body.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](Exchange& ex) { ex.answer = c.answer; });
    HttpRequest r{HttpMethod::Get, "/", {}, std::nullopt, std::nullopt};
    r.max_answer = c.limit;
    auto alone = send_with(loopback(server.port()), r, Clock::now() + 20s, nullptr);
    KeptConnection kept;
    auto over_kept = kept.send(loopback(server.port()), r, Clock::now() + 20s, nullptr);
    for (auto* answer : {&alone, &over_kept}) {
      if (c.read) {
        ASSERT_TRUE(answer->has_value()) << debug_name(answer->error());
        EXPECT_EQ(answer->value().body.view(), body);
      } else {
        ASSERT_FALSE(answer->has_value());
        EXPECT_EQ(answer->error(), HttpFailure::TooLarge);
      }
    }
  }
}

// A call its caller no longer wants ends when it is stopped, not when its answer comes: its
// connection closes (and is not kept); a call stopped before it starts sends nothing.
TEST(KeptConnectionStop, AStoppedCallEndsAtOnceAndItsConnectionIsNotKept) {
  LoopbackServer server([](Exchange& ex) {
    if (ex.request.starts_with("GET /poll ")) {
      ex.hold_open = true;  // a long poll that never answers
    } else {
      ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
  });
  const auto dest = loopback(server.port());
  KeptConnection kept;
  CallStop stop;
  HttpResult<HttpResponse> polled = std::unexpected(HttpFailure::Protocol);
  std::thread poll([&] {
    polled = kept.send(dest, HttpRequest{HttpMethod::Get, "/poll", {}, std::nullopt, std::nullopt},
                       Clock::now() + 120s, nullptr, nullptr, &stop);
  });
  for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  stop.stop();
  poll.join();
  ASSERT_FALSE(polled.has_value());
  EXPECT_NE(polled.error(), HttpFailure::Timeout) << "it waited for its deadline";

  ASSERT_TRUE(kept.send(dest, HttpRequest{HttpMethod::Get, "/next", {}, std::nullopt, std::nullopt},
                        Clock::now() + 20s, nullptr)
                  .has_value());
  EXPECT_EQ(kept.opened(), 2u);
  EXPECT_FALSE(kept.send(dest, HttpRequest{HttpMethod::Post, "/never", {}, std::nullopt, std::nullopt},
                         Clock::now() + 20s, nullptr, nullptr, &stop)
                   .has_value());
  EXPECT_EQ(server.requests().size(), 2u) << server.requests().back();
}

TEST(PostJson, SendsItsFixedHead) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"; });
  SecretText token("key");
  std::string body = R"({"q":1})";
  auto answer = post_json(loopback(server.port()), "/v1/ask", codec::as_bytes(body), &token, 5000ms, nullptr);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(server.requests().at(0),
            fmt::format("POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer key\r\n"
                        "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 7\r\n"
                        "User-Agent: tovrel-broker/0\r\nConnection: close\r\n\r\n{{\"q\":1}}",
                        server.port()));
}

// The reader is tested in common/http_answer_test.cpp; these are this client's rules and errors.
TEST(Response, FramingOutcomes) {
  struct Case {
    std::string answer;
    std::optional<HttpFailure> failure;
    std::string body;
    bool hold_open = false;
  };
  std::string big_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n";
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", HttpFailure::Timeout, "", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", HttpFailure::Protocol, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n", std::nullopt, "z"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HttpFailure::Protocol, ""},
      {big_chunked, HttpFailure::TooLarge, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70'000, 'x'), HttpFailure::TooLarge, ""},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", std::nullopt, "until the end"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](Exchange& ex) {
      ex.answer = c.answer;
      ex.hold_open = c.hold_open;
    });
    HttpRequest r{HttpMethod::Get, "/", {}, std::nullopt, std::nullopt};
    auto answer = send_with(loopback(server.port()), r, Clock::now() + (c.hold_open ? 300ms : 5s), nullptr);
    if (c.failure) {
      ASSERT_FALSE(answer.has_value()) << c.answer.substr(0, 60);
      EXPECT_EQ(answer.error(), *c.failure) << c.answer.substr(0, 60);
    } else {
      ASSERT_TRUE(answer.has_value()) << c.answer.substr(0, 60) << " " << debug_name(answer.error());
      EXPECT_EQ(answer->body.view(), c.body);
    }
  }
}

TEST(Connect, RefusedLoopbackPortIsConnect) {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto port = listener.local_addr()->port();
  listener.close();
  HttpRequest r{HttpMethod::Get, "/", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(send_with(loopback(port), r, Clock::now() + 2s, nullptr).error(), HttpFailure::Connect);
}

struct TlsFixture : ::testing::Test {
  TestPki pki = TestPki::make("localhost");
};

TEST_F(TlsFixture, VerifiedAndPinnedClientsReachTheServer) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"; }, pki.server);
  auto dest = *parse_destination(fmt::format("https://localhost:{}", server.port()));
  std::vector<Bytes> roots{pki.ca.der};
  auto verified = TlsClient::build(roots).value();
  auto pinned = TlsClient::pinned(net::pin::Pin::of_certificate(pki.leaf.der)).value();
  HttpRequest r{HttpMethod::Get, "/health", {}, std::nullopt, std::nullopt};
  for (const TlsClient* client : {&verified, &pinned}) {
    auto answer = send_with(dest, r, Clock::now() + 5s, client);
    ASSERT_TRUE(answer.has_value()) << debug_name(answer.error());
    EXPECT_EQ(answer->body.view(), "hi");
  }
  SecretText token("abc");
  auto got = get(dest, "/health", token, &verified);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(server.requests().back().find("\r\nAuthorization: Bearer abc\r\nAccept: application/json\r\n"),
            std::string::npos);

  // A client without the test root does not trust the server.
  auto plain = TlsClient::build().value();
  EXPECT_EQ(send_with(dest, r, Clock::now() + 5s, &plain).error(), HttpFailure::Certificate);
}

TEST_F(TlsFixture, PinMismatchIsToldApartFromOtherCertificateErrors) {
  LoopbackServer server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\n\r\n"; }, pki.server);
  auto other = TestPki::make("localhost");
  auto wrong = TlsClient::pinned(net::pin::Pin::of_certificate(other.leaf.der)).value();
  auto dest = *parse_destination(fmt::format("https://localhost:{}", server.port()));
  HttpRequest r{HttpMethod::Get, "/", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(send_with(dest, r, Clock::now() + 5s, &wrong).error(), HttpFailure::Certificate);

  auto sock = io::connect_tcp(io::SocketAddr::loopback_v4(server.port()), 2000ms).value();
  auto handshake = tls::Stream::connect(std::move(sock), wrong.config(), "localhost");
  ASSERT_FALSE(handshake.has_value());
  EXPECT_TRUE(is_pin_mismatch(handshake.error()));
  EXPECT_EQ(classify(handshake.error()), HttpFailure::Certificate);

  auto expired = TestPki::make("localhost", true);
  LoopbackServer old_server([](Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\n\r\n"; }, expired.server);
  std::vector<Bytes> roots{expired.ca.der};
  auto verified = TlsClient::build(roots).value();
  auto sock2 = io::connect_tcp(io::SocketAddr::loopback_v4(old_server.port()), 2000ms).value();
  auto refused = tls::Stream::connect(std::move(sock2), verified.config(), "localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(is_pin_mismatch(refused.error()));
}

// One caller's requests share one handshake while the server keeps the connection; a server
// that closes after each answer (as the node did) only costs a connection per request.
TEST_F(TlsFixture, AKeptConnectionCarriesTheRequestsOfOneCallerWhileTheServerKeepsIt) {
  const struct {
    const char* what;
    bool server_keeps;
    int connections;
  } cases[] = {
      {"a server that keeps connections", true, 1},
      {"a server that closes after each answer", false, 4},
  };
  const auto pin = net::pin::Pin::of_certificate(pki.leaf.der);
  auto pinned = TlsClient::pinned(pin).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(
        [&](Exchange& ex) {
          ex.answer = c.server_keeps ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
                                     : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi";
          ex.serve_more = c.server_keeps;
        },
        pki.server);
    auto dest = *parse_destination(fmt::format("https://localhost:{}", server.port()));
    KeptConnection kept;
    for (int i = 0; i < 4; ++i) {
      HttpRequest r{i % 2 == 0 ? HttpMethod::Get : HttpMethod::Post, "/v1/me", {}, std::nullopt, std::nullopt};
      auto answer = kept.send(dest, r, Clock::now() + 10s, &pinned);
      ASSERT_TRUE(answer.has_value()) << i << " " << debug_name(answer.error());
      EXPECT_EQ(answer->body.view(), "hi");
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(kept.opened(), static_cast<std::uint64_t>(c.connections));
    for (const auto& request : server.requests()) EXPECT_EQ(request.find("Connection: close"), std::string::npos);

    // Another trust is another connection, even to the same server.
    std::vector<Bytes> roots{pki.ca.der};
    auto verified = TlsClient::build(roots).value();
    HttpRequest r{HttpMethod::Get, "/v1/me", {}, std::nullopt, std::nullopt};
    ASSERT_TRUE(kept.send(dest, r, Clock::now() + 10s, &verified));
    EXPECT_EQ(server.connections(), c.connections + 1);
  }
}

// A kept connection that the server drops under the next request: a GET goes once more on a
// fresh connection, a POST may have arrived and is not sent twice.
TEST_F(TlsFixture, ARequestThatAKeptConnectionDroppedGoesAgainOnlyWhenThatIsHarmless) {
  const struct {
    HttpMethod method;
    bool answered;
    int connections;
  } cases[] = {{HttpMethod::Get, true, 2}, {HttpMethod::Delete, true, 2}, {HttpMethod::Post, false, 1}};
  auto pinned = TlsClient::pinned(net::pin::Pin::of_certificate(pki.leaf.der)).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    std::mutex mutex;
    std::map<int, int> served;  // by connection
    std::optional<LoopbackServer> server;
    server.emplace(
        [&](Exchange& ex) {
          std::lock_guard lock(mutex);
          // The second request of each connection is read and then dropped unanswered.
          if (++served[server->connections()] == 2) return;
          ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
          ex.serve_more = true;
        },
        pki.server);
    auto dest = *parse_destination(fmt::format("https://localhost:{}", server->port()));
    KeptConnection kept;
    HttpRequest first{HttpMethod::Get, "/first", {}, std::nullopt, std::nullopt};
    ASSERT_TRUE(kept.send(dest, first, Clock::now() + 10s, &pinned));
    HttpRequest second{c.method, "/second", {}, std::nullopt, std::nullopt};
    auto answer = kept.send(dest, second, Clock::now() + 10s, &pinned);
    EXPECT_EQ(answer.has_value(), c.answered);
    EXPECT_EQ(server->connections(), c.connections);
  }
}

// An upload server that answers step by step: first `before_body`, then, when it still
// expects the body, it reads it and answers with `after_body`.
class UploadServer {
 public:
  UploadServer(std::string before_body, std::optional<std::string> after_body)
      : listener_(io::listen_loopback(io::SocketAddr::loopback_v4(0)).value()) {
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this, before_body, after_body] {
      auto s = io::accept_from(listener_, 5000ms);
      if (!s) return;
      (void)s->set_read_timeout(5s);
      std::vector<std::uint8_t> buf(65536);
      std::string got;
      auto read_more = [&]() -> bool {
        auto n = s->read_some(buf);
        if (!n || *n == 0) return false;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
        return true;
      };
      while (got.find("\r\n\r\n") == std::string::npos && read_more()) {
      }
      auto head_end = got.find("\r\n\r\n") + 4;
      head = got.substr(0, head_end);
      (void)s->write_all(codec::as_bytes(before_body));
      if (after_body) {
        auto at = head.find("Content-Length: ");
        std::size_t want = std::stoul(head.substr(at + 16));
        while (got.size() - head_end < want && read_more()) {
        }
        body = got.substr(head_end);
        (void)s->write_all(codec::as_bytes(*after_body));
      } else {
        s->shutdown_write();
        while (read_more()) {
        }
        body = got.substr(head_end);
      }
    });
  }
  ~UploadServer() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  std::uint16_t port() const { return port_; }
  std::string head, body;

 private:
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(PutFile, SendsTheFileAfterTheContinueAnswer) {
  testing::TempDir dir;
  auto file = dir / "heads.bin";
  std::string content(150'000, 'h');
  std::ofstream(file) << content;
  std::string manifest = R"({"sha256":"x"})";
  SecretText token("up");

  UploadServer early("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", std::nullopt);
  auto refused = put_file(loopback(early.port()), "/v1/heads/x", token, file, codec::as_bytes(manifest), nullptr);
  early.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(early.body, "");

  UploadServer server("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
  auto sent = put_file(loopback(server.port()), "/v1/heads/x", token, file, codec::as_bytes(manifest), nullptr);
  server.join();
  ASSERT_TRUE(sent.has_value()) << debug_name(sent.error().http);
  EXPECT_EQ(sent->status, 201);
  EXPECT_EQ(sent->body.view(), "done");
  EXPECT_EQ(server.body, content);
  EXPECT_NE(server.head.find("\r\nTovrel-Manifest: " + codec::base64url_encode(codec::as_bytes(manifest)) +
                             "\r\nExpect: 100-continue\r\n"),
            std::string::npos);

  EXPECT_EQ(put_file(loopback(server.port()), "/x", token, dir / "missing", {}, nullptr).error(), UploadFailure::file());
}

}  // namespace
}  // namespace tovrel::http
