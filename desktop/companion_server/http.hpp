// The companion's HTTP/1.1 framing: exactly one request per connection, read with tight
// bounds on the head, the headers and the body and under one deadline per phase, and one
// JSON answer that always closes the connection. Not thread-safe: one connection, one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/socket.hpp"
#include "companion/wire.hpp"

namespace tovrel::companion::http {

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kMaxHeadBuffer = 8192;  // buffered bytes while looking for the head's end
inline constexpr std::size_t kMaxHead = 8188;        // the head without its CR LF CR LF
inline constexpr std::size_t kMaxMethod = 16;
inline constexpr std::size_t kMaxTarget = 2048;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxBody = 16384;

using Clock = std::chrono::steady_clock;

// The bytes under one request: every read and write must end by the current deadline.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void set_deadline(Clock::time_point deadline) = 0;
  // One read; 0 at the end of the stream.
  virtual io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  virtual io::IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
};

// A plain socket under a deadline: before each call the socket's time limit becomes the
// time left, so a deadline covers a whole phase however many calls it takes.
class TimedSocket final : public Transport {
 public:
  explicit TimedSocket(const io::Socket& socket) : socket_(socket) {}
  void set_deadline(Clock::time_point deadline) override { deadline_ = deadline; }
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  // Sets the socket's read and write limits to the time left; timed_out when none is.
  io::IoResult<void> arm() const;

 private:
  const io::Socket& socket_;
  Clock::time_point deadline_ = Clock::now();
};

struct Timeouts {
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds body{5'000};
  std::chrono::milliseconds write{5'000};
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t content_length = 0;
  std::vector<std::uint8_t> body;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view body_text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

struct Response {
  std::string body;
  std::uint16_t status = 200;

  static Response json(std::string body) { return {std::move(body), 200}; }
  static Response error(wire::ErrorKind kind);
  static Response error(const wire::ErrorBody& body, std::uint16_t status) { return {body.to_json(), status}; }
};

// Why no request came: a kind to answer with, or the peer went away (nothing is answered).
struct ReadFailure {
  std::optional<wire::ErrorKind> kind;  // none: closed
};

std::expected<Request, ReadFailure> read_request(Transport& transport, const Timeouts& timeouts);
io::IoResult<void> write_response(Transport& transport, const Response& response);
std::string_view reason(std::uint16_t status);

}  // namespace tovrel::companion::http
