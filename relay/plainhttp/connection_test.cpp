// Request reading on a real server over loopback: request lines, head bounds, framing,
// bodies, dropped requests and the failure answers the reader writes itself.
#include "relay/plainhttp/connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "relay/plainhttp/server_fixture.hpp"

namespace tovrel_relay::plainhttp {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::ServedServer;

// Repeats the server's text on purpose, so that a changed answer shows up as a failing test.
constexpr std::string_view kBadHeadJson =
    R"({"ok":false,"error":{"code":"invalid_request","message":"The HTTP headers or framing are not valid."}})";

// Answers with the method, target and body it read, or with what went wrong reading it.
void echo(Request request) {
  // A length of exactly 65536 is still read. A body without an announced length skips this test
  // and is read to its end.
  if (request.body_length() && *request.body_length() > 64 * 1024) {
    // A route with a 64 KiB limit refuses from the announced length, before any byte is read.
    (void)request.respond(Response::new_empty(413));
    return;
  }
  std::string body;
  auto read = request.as_reader().read_to_string(body);
  // A read error is sent with the normal 200 status, so tests find it in the body and not in the
  // status line.
  std::string text = read ? fmt::format("{} {} {}", request.method().as_str(), request.target(), body)
                          : "error: " + read.error().detail;
  (void)request.respond(Response::from_string(text));
}

// Everything the server wrote for `bytes`, up to the end of the connection.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  // Sends everything before it reads anything, which suits requests the server reads to their end.
  RawClient client(port);
  EXPECT_TRUE(client.send(bytes));
  // A timeout becomes a text that no expected answer matches, so it can't pass for a connection
  // closed in silence, which gives "".
  return client.rest().value_or("<timed out>");
}

// Everything the server wrote for `bytes`, when it may close before it read them all: the
// bytes go from another thread, whose writes may then fail.
std::string exchange_cut(std::uint16_t port, const std::string& bytes) {
  RawClient client(port);
  // Reading starts while the bytes are still being sent. The send result is dropped because the
  // server may close midway, and the join keeps `client` and `bytes` alive for as long as the
  // thread uses them.
  std::thread sender([&] { (void)client.send(bytes); });
  auto text = client.rest();
  sender.join();
  return text.value_or("<timed out>");
}

// Uses a fresh connection, to show that the server outlived what the test did before. The expected
// text ends in a space because echo puts the empty body after it.
void expect_served(std::uint16_t port) {
  auto text = exchange(port, "GET /good HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_TRUE(text.ends_with("GET /good ")) << text;
}

// Gives `count` lines of exactly `line_length` bytes without CR LF. The name part "X-00000: "
// takes 9 bytes, so the default of 10 leaves one 'v'; a length below 9 would underflow the
// subtraction.
std::string headers_of(std::size_t count, std::size_t line_length = 10) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    auto name = fmt::format("X-{:05}: ", i);
    out += name + std::string(line_length - name.size(), 'v') + "\r\n";
  }
  return out;
}

TEST(RequestReading, RequestLines) {
  ServedServer served(echo);
  struct Case {
    std::string line;
    std::string_view starts;
  };
  // Outer spaces are trimmed and the method may be lower case, but the version must match exactly.
  // The doubled space makes an empty target and pushes the version into a fourth piece. Served
  // requests are answered in their own version, refused lines as HTTP/1.1.
  const Case cases[] = {
      {"GET /a HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
      {"  GET /a HTTP/1.1  ", "HTTP/1.1 200 OK\r\n"},
      {"get /a HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
      {"GET /a HTTP/0.9", "HTTP/0.9 200 OK\r\n"},
      {"GET /a HTTP/1.0", "HTTP/1.0 200 OK\r\n"},
      {"GET  /a HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a HTTP/1.1 extra", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a http/1.1", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a HTTP/1.2", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a", "HTTP/1.1 400 Bad Request\r\n"},
      {"", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    auto text = exchange(served.port(), c.line + "\r\nHost: relay\r\n\r\n");
    EXPECT_TRUE(text.starts_with(c.starts)) << c.line << " gave " << text;
    // A bad request line gets an empty 400, unlike a bad head, which gets the JSON body.
    if (c.starts.find(" 400 ") != std::string_view::npos) {
      EXPECT_TRUE(text.ends_with("Content-Length: 0\r\n\r\n")) << c.line;
    }
  }
}

TEST(RequestReading, NewerVersionsGet505AndTheNextRequestIsServedAfterIt) {
  ServedServer served(echo);
  // Both requests go in one write. The first has no Host and must still get 505, because the Host
  // rule covers only major version 1.
  auto text = exchange(served.port(), "GET /two HTTP/2.0\r\n\r\nGET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  auto second = text.find("HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(text.starts_with("HTTP/1.1 505 HTTP Version Not Supported\r\n")) << text;
  ASSERT_NE(second, std::string::npos) << text;
  // Searches only the part before the second answer, so the version text is known to belong to the
  // 505.
  EXPECT_NE(text.substr(0, second).find("\r\n\r\nThis server only supports HTTP versions 1.0 and 1.1"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("GET /one ")) << text;
}

TEST(RequestReading, HeadBoundsHoldAndTheServerGoesOnServing) {
  ServedServer served(echo);
  // The three ends a head can have: a request for the handler, a BadHead answered with JSON, or an
  // error in read_next_line, after which the connection closes without an answer.
  enum class Outcome { answered, bad_head, closed };
  struct Case {
    std::string name;
    std::string head;
    Outcome outcome;
  };
  // "X-Long: " is 8 bytes, so the whole lines are 8191 and 8192 bytes, one on each side of
  // kLineLimit.
  std::string line_8191 = "X-Long: " + std::string(8191 - 8, 'a');
  std::string line_8192 = "X-Long: " + std::string(8192 - 8, 'a');
  // The byte cases add up with CR LF counted: "Host: x" gives 9, seven lines of 8190 give 7 * 8192
  // = 57344, and the last line gives 8181 + 2 = 8183, in all 65536. One more byte in the last line
  // crosses the bound. In the same way 99 lines and the Host make the 100 allowed.
  const Case cases[] = {
      // The head's Host line counts among its lines and bytes.
      {"100 header lines", headers_of(99), Outcome::answered},
      {"101 header lines", headers_of(100), Outcome::bad_head},
      {"a line of 8191 bytes", line_8191 + "\r\n", Outcome::answered},
      {"a line of 8192 bytes", line_8192 + "\r\n", Outcome::closed},
      {"a header of 1 MiB", "X-Huge: " + std::string(1 << 20, 'a') + "\r\n", Outcome::closed},
      {"lines holding 65536 bytes", headers_of(7, 8190) + headers_of(1, 8181), Outcome::answered},
      {"lines holding 65537 bytes", headers_of(7, 8190) + headers_of(1, 8182), Outcome::bad_head},
      {"a folded line", "X-A: 1\r\n\tcontinued\r\n", Outcome::bad_head},
      {"a line starting with a space", " X-A: 1\r\n", Outcome::bad_head},
      {"a space before the colon", "X-A : 1\r\n", Outcome::bad_head},
      {"a line without a colon", "X-A\r\n", Outcome::bad_head},
      {"a control byte in a value", "X-A: a\x01z\r\n", Outcome::bad_head},
      {"a byte above 127", "X-A: caf\xc3\xa9\r\n", Outcome::closed},
      {"a bare LF", "X-A: 1\nX-B: 2\r\n", Outcome::closed},
      {"a bare CR", "X-A: 1\rX-B: 2\r\n", Outcome::closed},
  };
  for (const auto& c : cases) {
    const std::string request = "GET /h HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n";
    // Only the closed cases may lose their connection during the send, so only they use the helper
    // that tolerates failed writes.
    auto text = c.outcome == Outcome::closed ? exchange_cut(served.port(), request) : exchange(served.port(), request);
    switch (c.outcome) {
      case Outcome::answered: EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << c.name; break;
      case Outcome::bad_head:
        EXPECT_TRUE(text.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name;
        EXPECT_TRUE(text.ends_with(std::string("\r\n\r\n") + std::string(kBadHeadJson))) << c.name << ": " << text;
        break;
      // An empty text means the connection ended without a byte of answer; a timeout would give
      // other text and fail.
      case Outcome::closed: EXPECT_EQ(text, "") << c.name; break;
    }
  }
  expect_served(served.port());
}

// The line count trips here, not the byte bound: the Host and 99 lines are stored, and the next
// line is refused when the head holds 9 + 100 * 42 = 4209 bytes.
TEST(RequestReading, TenThousandHeadersAreRefusedAfterTheHundredth) {
  ServedServer served(echo);
  RawClient client(served.port());
  // The server stops reading early: the rest goes from another thread, whose writes may fail.
  std::thread sender([&] { (void)client.send("GET /h HTTP/1.1\r\nHost: x\r\n" + headers_of(10'000, 40) + "\r\n"); });
  auto answer = client.answer();
  sender.join();
  // Comes after the join, since leaving the test with the thread still joinable would end the
  // whole program.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  EXPECT_EQ(answer->header("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, kBadHeadJson);
  EXPECT_EQ(kBadHeadJson.size(), 102u);
  expect_served(served.port());
}

TEST(RequestReading, FramingHeaders) {
  ServedServer served(echo);
  struct Case {
    std::string head;
    std::string body;
    std::string_view starts;
  };
  // A body is framed by one plain decimal Content-Length or by one "chunked" in any case; both
  // together, a repeat, a sign, a space or another coding gives 400. 18446744073709551616 is 2^64
  // and does not fit 64 bits. One less does fit, so that request reaches echo, which refuses it
  // with 413.
  const Case cases[] = {
      {"Content-Length: 3\r\n", "abc", "HTTP/1.1 200 OK\r\n"},
      {"Content-Length: 0\r\n", "", "HTTP/1.1 200 OK\r\n"},
      {"Transfer-Encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length: +3\r\n", "abc", "HTTP/1.1 400 "},
      {"Content-Length: -3\r\n", "abc", "HTTP/1.1 400 "},
      {"Content-Length: 1 2\r\n", "abc", "HTTP/1.1 400 "},
      {"Content-Length: 0x3\r\n", "abc", "HTTP/1.1 400 "},
      {"Content-Length:\r\n", "", "HTTP/1.1 400 "},
      {"Content-Length: 18446744073709551616\r\n", "", "HTTP/1.1 400 "},
      {"Content-Length: 18446744073709551615\r\n", "", "HTTP/1.1 413 "},
      {"Expect: something\r\nContent-Length: 3\r\n", "abc", "HTTP/1.1 417 Expectation Failed\r\n"},
  };
  for (const auto& c : cases) {
    auto text = exchange(served.port(), "POST /f HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.head << " gave " << text;
  }
  // HTTP/1.0 needs no Host, so the 400 here can only come from the repeated Content-Length. The
  // answer keeps the request's version.
  auto http10 = exchange(served.port(), "POST /f HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab");
  EXPECT_TRUE(http10.starts_with("HTTP/1.0 400 Bad Request\r\n")) << http10;
  // A stock client reads why its expectation failed, in the relay's own error form.
  auto expectation = exchange(served.port(), "POST /f HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(expectation.find("Content-Type: application/json\r\n") != std::string::npos) << expectation;
  EXPECT_TRUE(expectation.ends_with(
      R"({"ok":false,"error":{"code":"invalid_request","message":"The server meets no expectation but 100-continue."}})"))
      << expectation;
}

// Two Hosts let a proxy in front and the relay read different targets; HTTP/1.1 names one.
TEST(RequestReading, AnHttp11HeadNamesExactlyOneHost) {
  ServedServer served(echo);
  // The HTTP/1.0 pair repeats the same value under differently cased names and is still refused:
  // the lines are counted, not compared. Without a Host, 1.0 is served and 1.1 is not.
  const std::pair<std::string, std::string_view> cases[] = {
      {"GET /h HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /h HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
      {"GET /h HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"GET /h HTTP/1.1\r\nHOST: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& [request, starts] : cases) {
    auto text = exchange(served.port(), request);
    EXPECT_TRUE(text.starts_with(starts)) << request << " gave " << text;
    if (starts.find(" 400 ") != std::string_view::npos) {
      EXPECT_TRUE(text.ends_with(kBadHeadJson)) << text;
    }
  }
}

TEST(RequestReading, ChunkedBodiesReachTheHandler) {
  ServedServer served(echo);
  // The extension after the chunk size is skipped, and the chunks of 5 and 6 bytes are joined into
  // one body.
  auto text = exchange(served.port(),
                       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n"
                       "0\r\n\r\n");
  EXPECT_TRUE(text.ends_with("POST /c hello world")) << text;
  // A trailer field after the last chunk is refused. The handler meets this as a read error once
  // the body has begun, so it shows in echo's text.
  auto trailer = exchange(served.port(),
                          "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_TRUE(trailer.ends_with("error: invalid chunk framing")) << trailer;
}

TEST(RequestReading, ALargeBodyIsRefusedBeforeItIsSent) {
  ServedServer served(echo);
  RawClient client(served.port());
  // Announces 10 MiB, far above echo's limit of 65536 bytes.
  ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n"));
  // Not one body byte was sent, and the answer is there all the same.
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(answer->header("Connection"), "close");
  // The announced body never comes. Ending the sending side tells the server so, and a new
  // connection must then be served as usual.
  client.finish_sending();
  expect_served(served.port());
}

TEST(RequestReading, TheClientIsToldToContinueWhenItAsksTo) {
  ServedServer served(echo);
  RawClient client(served.port());
  // The expectation is matched without regard to case, and the body is held back until the interim
  // answer has come.
  ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.answer(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("body"));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /e body");
}

TEST(RequestReading, ARequestDroppedUnansweredGets500) {
  // The handler lets the request go out of scope without answering; the client must still get an
  // answer instead of waiting.
  ServedServer served([](Request) {});
  auto get = exchange(served.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << get;
  EXPECT_TRUE(get.ends_with("Connection: close\r\nContent-Length: 0\r\n\r\n")) << get;
  auto head = exchange(served.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << head;
  // Only the end of the head is checked for HEAD, so that a body after the blank line would fail
  // the test.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(RequestReading, HeadAnswersCarryNoBody) {
  ServedServer served([](Request request) { (void)request.respond(Response::from_string("twelve bytes")); });
  // The length announced is that of the body a GET would get, "twelve bytes" being 12 characters.
  // Either order of the two headers is accepted.
  auto text = exchange(served.port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(text.ends_with("Content-Length: 12\r\nConnection: close\r\n\r\n") ||
              text.ends_with("Connection: close\r\nContent-Length: 12\r\n\r\n"))
      << text;
}

TEST(RequestReading, UpgradesArePassedOnlyForGetWithoutBody) {
  ServedServer served(echo);
  // Refused for its method as well as its Content-Length, which counts even at zero.
  auto post = exchange(served.port(), "POST /t HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.ends_with(kBadHeadJson)) << post;
  // "Connection: upgrade" is enough to count as asking for an upgrade, even without an Upgrade
  // header. The method is right here, so the body header alone causes the refusal.
  auto get_with_body = exchange(served.port(), "GET /t HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_TRUE(get_with_body.ends_with(kBadHeadJson)) << get_with_body;
}

TEST(Upgrade, HandsTheConnectionOverWithTheBytesAlreadyBuffered) {
  ServedServer served([](Request request) {
    auto response = Response::new_empty(101);
    response.add_header(*Header::from_bytes("Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // The tunnel gets its reader, writer and closer from here; the handler uses them in place of
    // respond().
    auto parts = request.upgrade_split("websocket", std::move(response), 5s);
    ASSERT_TRUE(parts);
    std::uint8_t ping[4];
    ASSERT_TRUE(parts->reader->read_exact(ping));
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(ping), 4), "ping");
    ASSERT_TRUE(parts->writer->write_str("pong"));
    ASSERT_TRUE(parts->writer->flush());
    // Ends the connection, which lets the client's rest() below return.
    parts->closer();
  });
  RawClient client(served.port());
  // "ping" travels in the same write as the head, so the server may have buffered it while reading
  // header lines. The tunnel's reader must give these bytes first, or they would be lost.
  ASSERT_TRUE(client.send("GET /tunnel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nping"));
  auto answer = client.answer(true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 101 Switching Protocols");
  // Guards the two index accesses below. The server puts its own Connection and Upgrade headers
  // before those the handler added.
  ASSERT_GE(answer->headers.size(), 2u);
  EXPECT_EQ(answer->headers[0], (std::pair<std::string, std::string>("Connection", "upgrade")));
  EXPECT_EQ(answer->headers[1], (std::pair<std::string, std::string>("Upgrade", "websocket")));
  EXPECT_FALSE(answer->header("Content-Length"));
  // Exactly the tunnel's bytes follow the 101 head, with no HTTP body or further answer around
  // them.
  EXPECT_EQ(client.rest(), "pong");
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
