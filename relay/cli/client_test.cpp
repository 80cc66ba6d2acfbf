/*
 * Runs the client's raw call against a small HTTP server on the loopback interface and checks both
 * the parsed reply and the request bytes that arrived. Each server takes one connection on a
 * thread of its own, keeps what it read and sends a fixed answer, so a test builds a new one for
 * every call. The last test needs no server, because its call must fail before anything is sent.
 */
#include "relay/cli/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tovrel_relay::cli::client {
namespace {

// A loopback listener that answers one request with a canned answer and keeps its head.
class OneAnswer {
 public:
  // The port stays zero in the cleared address, so the system picks a free one and `getsockname`
  // reads it back. The socket listens before the thread starts, so a client may connect as soon as
  // the constructor returns.
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, so the listener stays open while `serve` uses it. `serve` waits in
  // `accept`, so a test must make its call before this object goes.
  ~OneAnswer() {
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client has its reply.
  const std::string& head() const { return head_; }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buffer[4096];
    // A head may arrive in several reads, so this collects until the blank line that ends it; the
    // start of a body may land in `head_` too.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!::write(conn, answer_.data(), answer_.size());
    ::close(conn);
  }

  std::string answer_;
  std::string head_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// `extra_header` goes in as it is, so it must end with its own line break.
std::string answer(std::string_view status_line, std::string_view extra_header) {
  const std::string body = R"({"ok":true,"result":{"id":1}})";
  return std::string(status_line) + "\r\n" + std::string(extra_header) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RawCalls, RetryAfterIsAPlainNumberOfSecondsOrNothing) {
  // 18446744073709551616 is 2^64, one more than the field can hold, and must give nothing instead
  // of wrapping to 0. One leading "+" is accepted, but only with digits after it.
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
  // Seeing the 302 itself shows that the client did not follow the Location header.
  EXPECT_EQ(reply->status, 302);
  const std::string& head = relay.head();
  EXPECT_TRUE(head.starts_with("POST /v1/grants HTTP/1.1\r\n")) << head;
  // Each line is matched with its line break, so a value with anything after it fails; the order
  // of the headers is left open.
  for (std::string_view line : {"Authorization: Bearer tok_1\r\n", "X-Tovrel-Edge: edge_2\r\n",
                                "Accept: application/json\r\n", "Content-Type: application/json\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
}

// A line break inside the value would end the header early and turn the rest into a line of its
// own. `maybe_sent` stays false, which tells the caller that the relay cannot have acted on the
// request.
TEST(RawCalls, ATokenWithALineBreakIsRefusedBeforeSending) {
  Client client("http://127.0.0.1:9", tovrel::SecretText(std::string_view("a\r\nb")), std::nullopt);
  auto reply = client.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, kCallLimit);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The request is not valid (check the tokens and the URL).");
  EXPECT_FALSE(reply.error().maybe_sent);
}

}  // namespace
}  // namespace tovrel_relay::cli::client
