/*
 * Runs the proxy's TLS client against a loopback server that replays a canned answer. The fixture
 * gives that server a certificate from a test authority and, on request, fixes api.example.com:443
 * to its port, because loopback addresses are otherwise refused. A connection test connects, sends
 * a request and reads the head; where the body matters it then hands the connection to a
 * BodyReader, which unframes and masks it. The network matching is tested on plain addresses,
 * without a connection.
 */
#include "relay/proxy_swap/upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::proxy::upstream {
namespace {

using tovrel::io::SocketAddr;

SocketAddr v4(const char* text) {
  SocketAddr out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, text, &in->sin_addr);
  return out;
}

SocketAddr v6(const char* text) {
  SocketAddr out;
  auto* in = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in->sin6_addr);
  return out;
}

// The order of the fields matters: the server's initialiser takes its certificate from pki and its
// handler reads answer through this, so both must exist before the server and outlive it.
class UpstreamHost : public ::testing::Test {
 protected:
  std::shared_ptr<const Upstream> upstream(bool fixed) {
    config::UpstreamOptions options;
    options.root_certificates.push_back(pki.ca.der);
    if (fixed) options.fixed_addresses.push_back({"api.example.com", 443, SocketAddr::loopback_v4(server.port())});
    auto made = Upstream::make(options);
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  // Uses up the connection: no KeepPlace is passed, so it goes back to no keep and the next case
  // has to connect again.
  std::string body_of(Conn conn, const ResponseHead& head, std::string_view value, std::string_view placeholder) {
    std::vector<tovrel::broker::proxy::echo::Pair> pairs;
    pairs.push_back({tovrel::SecretBytes(value), tovrel::broker::proxy::echo::Bytes(placeholder.begin(), placeholder.end())});
    BodyReader reader(std::move(conn), head.framing, Masking{http1::Replacer(std::move(pairs)), {}});
    std::string out;
    EXPECT_TRUE(reader.read_to_string(out));
    return out;
  }

  tovrel::testing::TestPki pki = tovrel::testing::TestPki::make("api.example.com");
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  tovrel::testing::LoopbackServer server{[this](tovrel::testing::Exchange& e) { e.answer = answer; }, pki.server};
};

TEST_F(UpstreamHost, ReachesOnlyPublicAddressesUnlessTheOperatorFixedOne) {
  const auto open = upstream(false);
  // A name, loopback, private and link-local addresses get the same sentence. The port is the live
  // server's, so a loopback connection made by mistake would show up in the connection count
  // below.
  for (const char* host : {"localhost", "127.0.0.1", "10.1.2.3", "169.254.169.254", "::1", "192.168.0.1"}) {
    auto conn = open->connect(host, server.port());
    ASSERT_FALSE(conn) << host;
    EXPECT_EQ(conn.error(), "The upstream host cannot be reached.") << host;
  }
  EXPECT_EQ(server.connections(), 0);

  auto fixed = upstream(true)->connect("api.example.com", 443);
  ASSERT_TRUE(fixed) << fixed.error();
  ASSERT_TRUE(send_request(*fixed, "GET", "/x", "api.example.com", {}, {}));
  auto head = read_response_head(*fixed, "GET");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body_of(std::move(*fixed), *head, "zz", "yy"), "ok");
  const auto sent = server.requests().front();
  // A persistent HTTP/1.1 request: the session may send its next one on the same connection.
  EXPECT_EQ(sent, "GET /x HTTP/1.1\r\nHost: api.example.com\r\n\r\n");
}

TEST_F(UpstreamHost, ReadsFramingsAndMasksEchoesAcrossChunks) {
  struct Case {
    std::string answer;
    std::string body;  // after masking; "error:" and the message when the head fails
  };
  // A long body is read on a thread of its own and masked on the caller's, echoes where
  // the pieces meet too.
  std::string long_body(http1::kPipeAtLeast * 2 + 5, 'x');
  // The value sits at the very start, across a body chunk boundary (3 bytes before it, 5 after),
  // just past the pipe threshold and in the last 8 bytes. Replacing 8 bytes by 8 keeps the length
  // the same.
  for (const std::size_t at : {std::size_t{0}, http1::kBodyChunk - 3, http1::kPipeAtLeast + 1, long_body.size() - 8}) {
    long_body.replace(at, 8, "SECRET12");
  }
  std::string long_masked = long_body;
  for (auto at = long_masked.find("SECRET12"); at != std::string::npos; at = long_masked.find("SECRET12", at)) {
    long_masked.replace(at, 8, "PHOLDR12");
  }
  // The chunked case splits the value itself: the 5-byte chunk ends in "S" and the 7-byte one
  // carries "ECRET12", so masking has to work on the joined body. With "gzip, chunked" just the
  // chunk framing is undone, and "abc" passes as it came.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(long_body.size()) + "\r\n\r\n" + long_body, long_masked},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nkey=SECRET12", "key=PHOLDR12"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nkey=S\r\n7\r\nECRET12\r\n0\r\n\r\n", "key=PHOLDR12"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil SECRET12 close", "until PHOLDR12 close"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n", "error:"},
      {"HTTP/1.0 200 OK\r\n\r\n", "error:The upstream response is not HTTP/1.1."},
  };
  const auto open = upstream(true);
  for (const auto& c : cases) {
    // The server's handler copies this string when it answers, so it must be set before the
    // request goes out.
    answer = c.answer;
    auto conn = open->connect("api.example.com", 443);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(send_request(*conn, "POST", "/", "api.example.com", {}, {}));
    auto head = read_response_head(*conn, "POST");
    if (c.body.starts_with("error:")) {
      ASSERT_FALSE(head) << c.answer;
      // A bare "error:" is 6 characters long and accepts whatever message the head fails with.
      if (c.body.size() > 6) {
        EXPECT_EQ(head.error(), c.body.substr(6));
      }
      continue;
    }
    ASSERT_TRUE(head) << c.answer.substr(0, 64) << ": " << head.error();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two long bodies.
    EXPECT_TRUE(body_of(std::move(*conn), *head, "SECRET12", "PHOLDR12") == c.body) << c.answer.substr(0, 64);
  }
  // A POST without a body still says its length.
  EXPECT_NE(server.requests().front().find("Content-Length: 0\r\n"), std::string::npos);
}

// A connection resumes the session an earlier one to the same host and port left, once;
// another host, or a session already taken, gets a full handshake.
TEST_F(UpstreamHost, AFreshConnectionResumesTheSessionAnEarlierOneLeft) {
  const auto open = [&](const Upstream& up, const std::string& host, bool keep) {
    auto conn = up.connect(host, 443);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return false;
    EXPECT_TRUE(send_request(*conn, "GET", "/", host, {}, {}));
    // The head has to be read before the session is taken from the stream, because the tickets
    // arrive with the answer.
    EXPECT_TRUE(read_response_head(*conn, "GET"));
    if (keep) up.keep_session(host, 443, conn->stream().resumable_session());
    return conn->stream().resumed();
  };
  config::UpstreamOptions options;
  options.root_certificates.push_back(pki.ca.der);
  for (const char* host : {"api.example.com", "other.example.com"}) {
    options.fixed_addresses.push_back({host, 443, SocketAddr::loopback_v4(server.port())});
  }
  const auto up = *Upstream::make(options);
  // The first connection leaves a session, the second takes it and leaves none, so the third needs
  // a full handshake again and leaves a new one for the last check.
  EXPECT_FALSE(open(*up, "api.example.com", true));
  EXPECT_TRUE(open(*up, "api.example.com", false));
  EXPECT_FALSE(open(*up, "api.example.com", true)) << "a session is used once";
  // The leaf names api.example.com only: the other host fails its handshake, resumed or not.
  EXPECT_FALSE(up->connect("other.example.com", 443));
  // The session left by the third connection is still there: the failed attempt for the other host
  // did not use it up.
  EXPECT_TRUE(open(*up, "api.example.com", false));
}

TEST(BlockedNetworks, MatchByPrefixAndFamily) {
  struct Case {
    SocketAddr address;
    config::BlockedNetwork network;
    bool inside;
  };
  const std::vector<Case> cases = {
      {v4("203.0.113.9"), {v4("203.0.113.0"), 24}, true},
      {v4("203.0.114.9"), {v4("203.0.113.0"), 24}, false},
      {v4("8.8.8.8"), {v4("0.0.0.0"), 0}, true},
      {v6("::ffff:203.0.113.9"), {v4("203.0.113.0"), 24}, true},
      {v6("2001:db8::1"), {v6("2001:db8::"), 32}, true},
      {v6("2001:db9::1"), {v6("2001:db8::"), 32}, false},
      {v6("2001:db8::1"), {v4("0.0.0.0"), 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_network(c.address, c.network), c.inside);
}

}  // namespace
}  // namespace tovrel_relay::proxy::upstream
