#include "relay/cli_team/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/codec.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::client {
namespace {

using tovrel::testing::ConnectProxy;
using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;
using tovrel::testing::ScopedEnv;

// A relay stand-in that gives every request the same answer.
struct OneAnswer {
  explicit OneAnswer(std::string text, std::optional<tovrel::tls::ServerConfig> tls = std::nullopt)
      : server([text](Exchange& ex) { ex.answer = text; }, std::move(tls)) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string head() const { return server.requests().back(); }
  LoopbackServer server;
};

std::string answer(std::string_view status_line, std::string_view extra_header) {
  const std::string body = R"({"ok":true,"result":{"id":1}})";
  return std::string(status_line) + "\r\n" + std::string(extra_header) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RawCalls, RetryAfterIsAPlainNumberOfSecondsOrNothing) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    OneAnswer relay(answer("HTTP/1.1 429 Too Many Requests", "Retry-After: " + std::string(value) + "\r\n"));
    Client client(relay.origin(), std::nullopt, std::nullopt);
    auto reply = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->retry_after, seconds);
  }
}

TEST(RawCalls, ARedirectIsAReplyAndTheRequestCarriesTheTokensAndTypes) {
  OneAnswer relay(answer("HTTP/1.1 302 Found", "Location: https://elsewhere.example/\r\n"));
  Client client(relay.origin(), tovrel::SecretText(std::string_view("tok_1")),
                tovrel::SecretText(std::string_view("edge_2")));
  auto reply = client.raw(Method::Post, "/v1/grants", R"({"a":1})", std::nullopt, kCallLimit);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  const std::string head = relay.head();
  EXPECT_TRUE(head.starts_with("POST /v1/grants HTTP/1.1\r\n")) << head;
  for (std::string_view line : {"Authorization: Bearer tok_1\r\n", "X-Tovrel-Edge: edge_2\r\n",
                                "Accept: application/json\r\n", "Content-Type: application/json\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
}

TEST(RawCalls, ATokenWithALineBreakIsRefusedBeforeSending) {
  Client client("http://127.0.0.1:9", tovrel::SecretText(std::string_view("a\r\nb")), std::nullopt);
  auto reply = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The request is not valid (check the tokens and the URL).");
  EXPECT_FALSE(reply.error().maybe_sent);
}

// A body over the call's limit never leaves, and the error names the request, not the answer.
TEST(RawCalls, ABodyOverTheCallsLimitIsNotSentAndTheErrorSaysSo) {
  OneAnswer relay(answer("HTTP/1.1 200 OK", ""));
  Client client(relay.origin(), std::nullopt, std::nullopt);
  const std::string body(tovrel::http::kMaxRequestBody + 1, 'a');
  auto refused = client.raw(Method::Post, "/mcp", body, std::nullopt, kCallLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The request is larger than 65536 bytes and was not sent.");
  EXPECT_FALSE(refused.error().maybe_sent);
  EXPECT_TRUE(relay.server.requests().empty());
  auto sent = client.raw(Method::Post, "/mcp", body, std::nullopt, kCallLimit, body.size());
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(relay.head().ends_with(body));
}

// The relay's answers may be longer than the shared client's buffer (a team's item list, a
// tool's result): they are read up to the command line's own limit.
TEST(RawCalls, AnAnswerLongerThanTheSharedBufferIsRead) {
  const std::string long_answer = R"({"ok":true,"result":")" + std::string(tovrel::http::kMaxBuffered * 3, 'r') + "\"}";
  OneAnswer relay("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(long_answer.size()) + "\r\n\r\n" + long_answer);
  Client client(relay.origin(), std::nullopt, std::nullopt);
  auto reply = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.view(), long_answer);
}

// A self-hosted node presents its own certificate: the client reaches it through the node's
// pin, and without the pin (or with another) the handshake fails before anything is sent,
// with words that name the pin.
TEST(RawCalls, ASelfHostedNodeIsReachedThroughItsPinOnly) {
  const auto pki = tovrel::testing::TestPki::make("localhost");
  OneAnswer node(answer("HTTP/1.1 200 OK", ""), pki.server);
  const std::string origin = "https://localhost:" + std::to_string(node.server.port());
  const auto pin = tovrel::net::pin::Pin::of_certificate(pki.leaf.der);
  const auto other = tovrel::net::pin::Pin::of_certificate(tovrel::testing::TestPki::make("localhost").leaf.der);

  Client pinned(origin, std::nullopt, std::nullopt, pin);
  auto reply = pinned.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  for (const auto& refused : {std::optional<tovrel::net::pin::Pin>(), std::optional(other)}) {
    Client client(origin, std::nullopt, std::nullopt, refused);
    auto failed = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Cannot reach the relay: the node's certificate does not match TOVREL_RELAY_PIN.");
    EXPECT_FALSE(failed.error().maybe_sent);
  }
  EXPECT_EQ(node.server.requests().size(), 1u);
}

// The requests of one command share a connection to a node that keeps it: a command costs
// one handshake and one slot of the node's per-address limits, not one per request.
TEST(RawCalls, TheRequestsOfOneCommandShareOnePinnedConnection) {
  const auto pki = tovrel::testing::TestPki::make("localhost");
  LoopbackServer node(
      [](Exchange& ex) {
        ex.answer = answer("HTTP/1.1 200 OK", "");
        ex.serve_more = true;
      },
      pki.server);
  const std::string origin = "https://localhost:" + std::to_string(node.port());
  Client client(origin, tovrel::SecretText("tovrel_mem_token"), std::nullopt,
                tovrel::net::pin::Pin::of_certificate(pki.leaf.der));
  for (const Method method : {Method::Get, Method::Post, Method::Get, Method::Delete}) {
    std::optional<std::string_view> body;
    if (method == Method::Post) body = "{}";
    auto reply = client.raw(method, "/v1/me", body, std::nullopt, kCallLimit);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(node.connections(), 1);
  EXPECT_EQ(client.connections(), 1u);
  EXPECT_EQ(node.requests().size(), 4u);
}

// The proxy variables as a member's shell sets them, with none set around the test.
struct ProxyEnv {
  ScopedEnv vars[8] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},   {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

// A relay by a name that resolves nowhere, so that only a proxy's tunnel reaches it.
struct NamedRelay {
  tovrel::testing::TestPki pki = tovrel::testing::TestPki::make("relay.example");
  OneAnswer relay{answer("HTTP/1.1 200 OK", ""), pki.server};
  tovrel::net::pin::Pin pin = tovrel::net::pin::Pin::of_certificate(pki.leaf.der);
  std::string origin = "https://relay.example:" + std::to_string(relay.server.port());
};

// HTTPS goes through a CONNECT tunnel: the proxy sees the relay's name and port and its own
// credentials, while the token travels inside TLS to the relay.
TEST(ProxiedCalls, HttpsGoesThroughTheProxysTunnelWithTlsToTheRelayInsideIt) {
  ProxyEnv clean;
  NamedRelay named;
  ConnectProxy proxy(tovrel::io::SocketAddr::loopback_v4(named.relay.server.port()));
  ScopedEnv via("https_proxy", "http://ada:s%3Acret@127.0.0.1:" + std::to_string(proxy.port()));
  Client client(named.origin, tovrel::SecretText(std::string_view("tok_1")), std::nullopt, named.pin);
  for (int call = 1; call <= 2; ++call) {
    auto reply = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(proxy.tunnels(), call) << "one tunnel per request";
  }
  const std::string authority = "relay.example:" + std::to_string(named.relay.server.port());
  const auto connect = proxy.heads().front();
  EXPECT_TRUE(connect.starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << connect;
  EXPECT_NE(connect.find("\r\nProxy-Authorization: Basic " +
                         tovrel::codec::base64_encode(tovrel::codec::as_bytes("ada:s:cret")) + "\r\n"),
            std::string::npos)
      << connect;
  EXPECT_EQ(connect.find("tok_1"), std::string::npos) << connect;
  const auto head = named.relay.head();
  EXPECT_NE(head.find("Host: " + authority + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization: Bearer tok_1\r\n"), std::string::npos) << head;
}

TEST(ProxiedCalls, NoProxyAndThisComputerGoDirectlyAndAProxyThatFailsSendsNothing) {
  ProxyEnv clean;
  NamedRelay named;
  ConnectProxy proxy(tovrel::io::SocketAddr::loopback_v4(named.relay.server.port()));
  ScopedEnv via("HTTPS_PROXY", proxy.url());
  ScopedEnv plain("HTTP_PROXY", proxy.url());
  const auto call = [](const Client& client) {
    return client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, std::chrono::seconds(10));
  };

  // Directly, the name does not resolve.
  {
    ScopedEnv direct("NO_PROXY", "localhost, .example");
    auto failed = call(Client(named.origin, std::nullopt, std::nullopt, named.pin));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Cannot reach the relay: cannot connect.");
    EXPECT_FALSE(failed.error().maybe_sent);
  }
  OneAnswer local(answer("HTTP/1.1 200 OK", ""));
  auto reply = call(Client(local.origin(), std::nullopt, std::nullopt));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(proxy.tunnels(), 0);
  EXPECT_TRUE(proxy.heads().empty());

  ConnectProxy refusing(tovrel::io::SocketAddr::loopback_v4(named.relay.server.port()),
                        "HTTP/1.1 407 Proxy Authentication Required");
  const std::pair<std::string, std::string> failing[] = {
      {refusing.url(), "Cannot reach the relay: cannot connect."},
      {"socks5h://127.0.0.1:" + std::to_string(proxy.port()),
       "Cannot reach the relay: the proxy in HTTPS_PROXY is not an http:// proxy."},
  };
  for (const auto& [setting, message] : failing) {
    ScopedEnv via_other("HTTPS_PROXY", setting);
    auto failed = call(Client(named.origin, std::nullopt, std::nullopt, named.pin));
    ASSERT_FALSE(failed) << setting;
    EXPECT_EQ(failed.error().message, message);
    EXPECT_FALSE(failed.error().maybe_sent);
  }
  EXPECT_EQ(refusing.heads().size(), 1u);
  EXPECT_EQ(proxy.tunnels(), 0);
  EXPECT_TRUE(named.relay.server.requests().empty());
}

}  // namespace
}  // namespace tovrel_relay::cli::client
