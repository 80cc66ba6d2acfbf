/*
 * Checks the request reader and the answer writer over real Unix socket pairs, so partial reads,
 * ends of stream and time limits behave as on a live connection. read_bytes plays the peer and
 * returns what read_request made of the bytes, and failure reduces that to the error kind the
 * limit and syntax tests compare. The timeout and writer tests set up their own pair, because they
 * need to control when each side closes.
 */
#include "desktop/companion_server/http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace tovrel::companion::http {
namespace {

using namespace std::chrono_literals;
using wire::ErrorKind;

// Reads `bytes` as a peer would send them, over a real socket pair.
std::expected<Request, ReadFailure> read_bytes(const std::string& bytes, bool close_after = true) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  io::Socket ours(fds[0]);
  io::Socket peer(fds[1]);
  // Writes from a second thread, since an input larger than the socket's buffer would block until
  // the reader takes some of it.
  std::thread writer([&] {
    (void)peer.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Ends the stream without closing the descriptor, so a body that stops short fails at once
    // instead of waiting out the two seconds.
    if (close_after) peer.shutdown_write();
  });
  TimedSocket transport(ours);
  auto request = read_request(transport, Timeouts{2s, 2s, 2s});
  // Must come before the return: the thread uses `bytes` and `peer` by reference.
  writer.join();
  return request;
}

// Gives no value when the request was read. Internal stands for a closed stream here, which is
// unambiguous because the reader itself fails only with BadRequest or TooLarge.
std::optional<ErrorKind> failure(const std::string& bytes) {
  auto request = read_bytes(bytes);
  if (request) return std::nullopt;
  return request.error().kind.value_or(ErrorKind::Internal);
}

// The length leaves out the final CR LF CR LF. The fixed start is 32 bytes, so 8188 adds 8156
// letters; a length below 32 would make the subtraction wrap.
std::string head_of_length(std::size_t length) {
  std::string head = "GET /v1/status HTTP/1.1\r\nx-pad: ";
  head += std::string(length - head.size(), 'p');
  return head + "\r\n\r\n";
}

TEST(CompanionHttpReader, HeadSizeLimits) {
  EXPECT_TRUE(read_bytes(head_of_length(8188)));
  EXPECT_EQ(failure(head_of_length(8189)), ErrorKind::TooLarge);
  // This is no valid request line either, but size is tested before syntax, so the answer is
  // TooLarge.
  EXPECT_EQ(failure(std::string(8192, 'a') + "\r\n\r\n"), ErrorKind::TooLarge);
}

TEST(CompanionHttpReader, MalformedHeadsAreBadRequests) {
  // All of these are refused before the body is waited for, so a body that is missing or cut does
  // not affect the result.
  const std::vector<std::string> cases = {
      "GET  /v1/status HTTP/1.1\r\n\r\n",
      "GET /v1/status HTTP/1.0\r\n\r\n",
      "GET /v1/status HTTP/1.1 extra\r\n\r\n",
      "GET v1/status HTTP/1.1\r\n\r\n",
      "G(T /v1/status HTTP/1.1\r\n\r\n",
      "GET /v1/status HTTP/1.1\r\n folded: yes\r\n\r\n",
      "GET /v1/status HTTP/1.1\r\nno colon\r\n\r\n",
      "GET /v1/status HTTP/1.1\r\nbad\rname: x\r\n\r\n",
      "GET /v1/status HTTP/1.1\r\nx: caf\xc3\xa9\r\n\r\n",
      "POST /v1/pair HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
      "POST /v1/pair HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 2\r\n\r\n{}",
      "GET /v1/status HTTP/1.1\r\nX-Tovrel-Device: a\r\nx-tovrel-device: a\r\n\r\n",
      "POST /v1/pair HTTP/1.1\r\ncontent-length: +2\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\ncontent-length:\r\n\r\n",
      "GET /v1/status HTTP/1.1\r\ncontent-length: 1\r\n\r\nx",
  };
  for (const auto& bytes : cases) EXPECT_EQ(failure(bytes), ErrorKind::BadRequest) << bytes;
  std::string many = "GET /v1/status HTTP/1.1\r\n";
  // 65 short headers, one over the limit, and far too few bytes to reach the head's size limit
  // instead.
  for (int i = 0; i < 65; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(failure(many + "\r\n"), ErrorKind::BadRequest);
}

TEST(CompanionHttpReader, HeadersAndBodiesAsSent) {
  // Mixes the case of a name, repeats a header that may repeat, pads a value with blanks and sends
  // bytes beyond the body.
  auto request = read_bytes("POST /v1/runs/7/deny HTTP/1.1\r\nContent-LENGTH: 2\r\nAccept: a\r\nAccept:  b \r\n\r\n{}trailing");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/v1/runs/7/deny");
  EXPECT_EQ(request->header("content-length"), "2");
  EXPECT_EQ(request->headers.back(), (std::pair<std::string, std::string>{"accept", "b"}));
  EXPECT_EQ(request->body_text(), "{}");  // cut to the content length

  EXPECT_TRUE(read_bytes("GET /v1/status HTTP/1.1\r\ncontent-length: 0\r\n\r\n"));
  // Exactly the largest body, which takes several reads of at most 4096 bytes.
  const std::string body(16384, ' ');
  auto largest = read_bytes("POST /v1/pair HTTP/1.1\r\ncontent-length: 16384\r\n\r\n" + body);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->body.size(), 16384u);
  // Refused on the stated number alone: no body byte is sent.
  EXPECT_EQ(failure("POST /v1/pair HTTP/1.1\r\ncontent-length: 16385\r\n\r\n"), ErrorKind::TooLarge);
  // A body that stops short is a peer that went away: nothing is answered.
  auto short_body = read_bytes("POST /v1/pair HTTP/1.1\r\ncontent-length: 10\r\n\r\n{}");
  ASSERT_FALSE(short_body);
  EXPECT_FALSE(short_body.error().kind);
}

TEST(CompanionHttpReader, AHeadThatNeverEndsTimesOutWithoutAnAnswer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  io::Socket ours(fds[0]);
  io::Socket peer(fds[1]);
  // The 16 bytes are the request line with its CR LF. The peer stays open, so only the 200 ms
  // deadline can end the read.
  ASSERT_TRUE(peer.write_all(std::span(reinterpret_cast<const std::uint8_t*>("GET / HTTP/1.1\r\n"), 16)));
  TimedSocket transport(ours);
  auto request = read_request(transport, Timeouts{200ms, 200ms, 200ms});
  ASSERT_FALSE(request);
  EXPECT_FALSE(request.error().kind);
}

TEST(CompanionHttpWriter, AnswersCloseAndAreNotCached) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  io::Socket ours(fds[0]);
  io::Socket peer(fds[1]);
  TimedSocket transport(ours);
  // Needed before writing: a TimedSocket starts with its deadline at the time of its construction,
  // so the write would time out.
  transport.set_deadline(Clock::now() + 1s);
  ASSERT_TRUE(write_response(transport, Response::error(ErrorKind::VaultLocked)));
  // Lets the loop below see the end of the stream; without it the last read would wait for more.
  ours.shutdown_write();
  std::string got;
  std::array<std::uint8_t, 512> chunk{};
  for (;;) {
    auto n = peer.read_some(chunk);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  const std::string body = wire::ErrorBody::of(ErrorKind::VaultLocked).to_json();
  // Compares the whole answer byte for byte, so the order of the headers is fixed as well.
  EXPECT_EQ(got, "HTTP/1.1 423 Locked\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace tovrel::companion::http
