/*
 * Checks the exact bytes of request heads and the way answers are read, using a connected socket
 * pair in place of a relay. Scripted answer bytes are written to the relay's end, and read_answer
 * takes the client's end through read_head, body_kind and read_limited, the order an exchange
 * needs. The expected results tell a broken answer (Invalid) from one cut short (Interrupted),
 * with inputs placed just past the limits that wire.hpp sets.
 */
#include "sync/relay_http/wire.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace tovrel::sync::relay_http {
namespace {

using namespace std::chrono_literals;

// The client's end is wrapped as the code under test expects it; the relay's end stays a bare
// socket that a test writes to.
struct Pair {
  Conn client;
  io::Socket relay;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{Conn(io::Socket(fds[0])), io::Socket(fds[1])};
}

// ASSERT_TRUE needs a function that returns void, and when it fails it leaves only this helper,
// not the calling test.
void send_text(const io::Socket& s, std::string_view text) {
  ASSERT_TRUE(s.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Reads one answer as the exchange does: head, framing, whole body.
struct Read {
  // Holds the error of whichever step failed first, so a good head followed by a bad body still
  // reads as an error.
  HttpResult<std::uint16_t> status = 0;
  std::string body;
  bool keep_alive = false;
  bool whole = false;
};

Read read_answer(Conn& conn) {
  Read out;
  auto deadline = Clock::now() + 5s;
  auto head = read_head(conn, SecretBytes(), deadline, deadline);
  if (!head) {
    out.status = std::unexpected(head.error());
    return out;
  }
  out.keep_alive = head->keep_alive;
  // Needs the status and headers of the head, and comes before the source is moved into the
  // reader.
  auto framing = body_kind(head->status, head->headers);
  if (!framing) {
    out.status = std::unexpected(framing.error());
    return out;
  }
  BodyReader reader(*framing, std::move(head->source));
  auto body = read_limited(reader);
  if (!body) {
    out.status = std::unexpected(body.error());
    return out;
  }
  out.status = head->status;
  out.body = std::string(body->view());
  // Asked only after the body has been read, since it describes how the reading ended.
  out.whole = reader.whole();
  return out;
}

// The whole answer is written before any of it is read, which works because these inputs are small
// enough for the socket's buffer. Shutting down the write side then gives the reader an end of
// stream; without it the cut and the unframed answers would wait for the five-second deadline.
Read answer_of(std::string_view bytes) {
  auto p = socket_pair();
  send_text(p.relay, bytes);
  p.relay.shutdown_write();
  return read_answer(p.client);
}

TEST(RequestHead, IsWrittenInWireOrder) {
  SecretText token("tok-1");
  Request r;
  r.method = "POST";
  r.path = "/v1/devices/links?wait=25";
  r.token = &token;
  r.body = JsonBody{SecretBytes(std::string_view("{}"))};
  r.headers.emplace_back(HeaderName("Tovrel-Device"), "a value with spaces");
  auto head = request_head("https://relay.example.com", r, true).value();
  EXPECT_EQ(head.view(),
            "POST /v1/devices/links?wait=25 HTTP/1.1\r\nHost: relay.example.com\r\nAuthorization: Bearer tok-1\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nTovrel-Device: a value with spaces\r\n"
            "User-Agent: tovrel-sync/1\r\nConnection: close\r\n\r\n");
  // A buffer that had to grow while being filled would have left earlier copies of the token in
  // memory.
  EXPECT_EQ(head.size(), head.capacity());  // sized exactly

  Request bare;
  bare.path = "/v1/health";
  // A default Request is a GET without token, body or extra headers, so just Host, Content-Length
  // and User-Agent remain.
  EXPECT_EQ(request_head("http://localhost:8770", bare, false).value().view(),
            "GET /v1/health HTTP/1.1\r\nHost: localhost:8770\r\nContent-Length: 0\r\nUser-Agent: tovrel-sync/1\r\n\r\n");
}

TEST(RequestHead, RefusesWhatWouldBreakTheHead) {
  // These live outside the lambda because a Request only points at its token.
  SecretText empty(""), spaced("a b"), broken("a\r\nX-Evil: 1");
  // Starts from a request that is otherwise acceptable, so a refusal can only come from the one
  // change made to it.
  const auto refused = [](auto change) {
    Request r;
    r.path = "/v1/x";
    change(r);
    return !request_head("https://relay.example.com", r, true);
  };
  EXPECT_TRUE(refused([](Request& r) { r.path = "/v1/a b"; }));
  EXPECT_TRUE(refused([](Request& r) { r.path = "v1/x"; }));
  EXPECT_TRUE(refused([](Request& r) { r.path = "/v1/\xC3\xA9"; }));
  EXPECT_TRUE(refused([&](Request& r) { r.token = &empty; }));
  EXPECT_TRUE(refused([&](Request& r) { r.token = &spaced; }));
  EXPECT_TRUE(refused([&](Request& r) { r.token = &broken; }));
  EXPECT_TRUE(refused([](Request& r) { r.headers.emplace_back(HeaderName("X-A"), ""); }));
  EXPECT_TRUE(refused([](Request& r) { r.headers.emplace_back(HeaderName("X-A"), "v\r\nX-Evil: 1"); }));
  // Header names and methods are token characters by their type: `HeaderName("X\r\nY")`
  // does not compile.
}

// The reader itself is tested in common/http_answer_test.cpp; these are the relay client's
// rules and errors.
TEST(RelayAnswer, ReadsByTheRelayClientsRules) {
  struct Case {
    std::string_view bytes;
    std::uint16_t status;
    std::string_view body;
    bool keep_alive;
    bool whole;
  };
  // The 100 answer is skipped for the 201 after it, and "Close" counts in any letter case and
  // anywhere in the list. keep_alive speaks for the head alone, so it can be true while whole is
  // false: that happens when the body runs to the end of the stream, or when a byte such as the
  // "b" after a one-byte body is left over.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true, true},
      {"HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok", true, true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, "", true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\n\r\n", 200, "ok", true, true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n", 200, "", false, true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false, true},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab", 200, "a", true, false},  // bytes beyond the body
  };
  for (const auto& c : cases) {
    auto r = answer_of(c.bytes);
    ASSERT_TRUE(r.status) << c.bytes;
    EXPECT_EQ(*r.status, c.status) << c.bytes;
    EXPECT_EQ(r.body, c.body) << c.bytes;
    EXPECT_EQ(r.keep_alive, c.keep_alive) << c.bytes;
    EXPECT_EQ(r.whole, c.whole) << c.bytes;
  }
}

TEST(RelayAnswer, ABadAnswerIsInvalidAndACutOneInterrupted) {
  struct Case {
    std::string name;
    std::string bytes;
    HttpError error;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The limit decides the error for a head: 20,000 bytes exceed 16,384 and give Invalid. In a
  // chunked body the same kind of excess gives Interrupted, because read_limited keeps Invalid for
  // a body past its own limit. The chunk size 10000000000000000 is hexadecimal for 2^64, one more
  // than 64 bits can hold, and 2,000 digits exceed the 1,024 bytes of a chunk line.
  const std::vector<Case> cases = {
      {"status 600", "HTTP/1.1 600 X\r\n\r\n", HttpError::Invalid},
      {"head without end", "HTTP/1.1 200 OK\r\n" + std::string(20'000, 'a'), HttpError::Invalid},
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", HttpError::Interrupted},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HttpError::Invalid},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", HttpError::Interrupted},
      {"chunk size of 2^64", chunked + "10000000000000000\r\nx", HttpError::Interrupted},
      {"chunk size line without end", chunked + std::string(2'000, '1'), HttpError::Interrupted},
      {"endless trailer", chunked + "0\r\nT: " + std::string(20'000, 'x') + "\r\n", HttpError::Interrupted},
  };
  for (const auto& c : cases) {
    auto r = answer_of(c.bytes);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error(), c.error) << c.name;
  }
}

TEST(RelayAnswer, BodiesStopAtTwoMebibytes) {
  // The limit itself is still accepted; one byte more is not.
  for (std::size_t size : {kMaxAnswerBody, kMaxAnswerBody + 1}) {
    auto p = socket_pair();
    // A body of this size does not fit the socket's buffer, so it has to be written while the
    // client reads.
    std::thread relay([&] {
      auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      send_text(p.relay, head);
      send_text(p.relay, std::string(size, 'x'));
      p.relay.shutdown_write();
    });
    auto r = read_answer(p.client);
    // Joined before the assertions, since a failed ASSERT returns at once and destroying a thread
    // that is still joinable ends the program.
    relay.join();
    if (size == kMaxAnswerBody) {
      ASSERT_TRUE(r.status);
      EXPECT_EQ(r.body.size(), size);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error(), HttpError::Invalid);
    }
  }
}

TEST(RelayAnswer, ASilentRelayRunsIntoTheHeadDeadline) {
  auto p = socket_pair();
  send_text(p.relay, "HTTP/1.1 200 OK\r\n");
  // The relay's end stays open and the blank line never comes, so only the 200 ms head deadline
  // can end this read.
  auto head = read_head(p.client, SecretBytes(), Clock::now() + 200ms, std::nullopt);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), HttpError::Interrupted);
}

TEST(Repeatable, OnlyGetAndHeadWithoutBody) {
  Request get;
  EXPECT_TRUE(repeatable(get));
  Request lower;
  // Method names are case-sensitive, so this is not GET.
  lower.method = "get";
  EXPECT_FALSE(repeatable(lower));
  Request post;
  post.method = "POST";
  EXPECT_FALSE(repeatable(post));
  Request with_body;
  with_body.body = JsonBody{SecretBytes(std::string_view("{}"))};
  EXPECT_FALSE(repeatable(with_body));
}

}  // namespace
}  // namespace tovrel::sync::relay_http
