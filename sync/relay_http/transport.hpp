// The records that every layer of the relay HTTP client shares: one request, the answer of
// one exchange, the four ways an exchange fails, and the connection a request travels on.
//
// Plain values, except `Conn`, which belongs to the one thread that runs its request; its
// socket may be shut down from another thread through the request's `Cancel`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/http.hpp"
#include "common/http_answer.hpp"
#include "common/http_request_head.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"

namespace tovrel::sync::relay_http {

using Clock = std::chrono::steady_clock;

class Cancel;

// A header name of a caller's request: only HTTP token characters, checked when the
// name is made from a text literal, so no name can carry CR or LF into the head.
class HeaderName {
 public:
  consteval HeaderName(const char* name) : text_(name) {  // NOLINT: made from literals
    if (text_.empty()) throw "a header name is never empty";
    for (char c : text_) {
      if (!http::token_char(c)) throw "a header name has token characters only";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The method of a request, checked the same way.
using Method = HeaderName;

struct EmptyBody {};
struct JsonBody {
  SecretBytes bytes;
};
struct FileBody {
  std::filesystem::path path;
  std::uint64_t size = 0;  // the Content-Length and the length the file must have
};
using RequestBody = std::variant<EmptyBody, JsonBody, FileBody>;

struct Request {
  Method method = "GET";
  std::string path;  // absolute, optional query
  RequestBody body;
  std::vector<std::pair<HeaderName, std::string>> headers;
  const SecretText* token = nullptr;  // borrowed bearer token, sent as "Authorization"
  Clock::duration wait{};             // how long the relay may hold a long poll before it answers
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Cancel> cancel;
};

using Header = http::Header;

// The largest body an exchange reads whole.
inline constexpr std::size_t kMaxAnswerBody = 2'097'152;
// The longest one read or write step of an exchange may wait, also without a deadline.
inline constexpr std::chrono::seconds kStepCap{60};

struct Answer {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names in lower case, in the order received
  SecretBytes body;
};

enum class HttpError : std::uint8_t {
  Unreachable = 0,  // nothing of the request was delivered
  Interrupted = 1,  // the exchange broke after sending had begun
  Invalid = 2,      // the request cannot be written, or the answer breaks the rules
  PinMismatch = 3,  // the relay's certificate is not the pinned one
  Untrusted = 4,    // no pin, and the relay's certificate is not one the public roots vouch for
};
std::string_view debug_name(HttpError error);

template <class T>
using HttpResult = Expected<T, HttpError>;

// What moves a connection's bytes when its socket is only one end of a local pair: the
// dial through a relay's tunnel. It ends with the connection.
class Carrier {
 public:
  virtual ~Carrier() = default;
};

// A plain TCP stream (loopback relays, local routes) or TLS over TCP, or TLS over a carried
// stream.
class Conn final : public http::AnswerStream {
 public:
  explicit Conn(io::Socket socket) : stream_(std::move(socket)) {}
  explicit Conn(tls::Stream stream) : stream_(std::move(stream)) {}
  Conn(tls::Stream stream, std::unique_ptr<Carrier> carrier)
      : carrier_(std::move(carrier)), stream_(std::move(stream)) {}

  // The socket or the TLS session, taken out for a protocol that runs on this connection.
  std::variant<io::Socket, tls::Stream> release() && { return std::move(stream_); }

  // 0 at the end of the stream. A TLS peer that drops the TCP connection without a closing
  // alert ends the stream too, but `cut()` then says so: a body framed by the end of the
  // stream is not whole then.
  io::IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // The same with the read limit set by the deadline, at most kStepCap: a time-out when it
  // has passed or the limit cannot be set.
  io::IoResult<std::size_t> read_before(std::span<std::uint8_t> out,
                                        std::optional<Clock::time_point> deadline) override;
  io::IoResult<void> write_all(std::span<const std::uint8_t> data);
  // TLS records go out as they are written; nothing waits in a buffer of ours.
  io::IoResult<void> flush() { return {}; }
  io::IoResult<void> set_read_timeout(Clock::duration limit) const;
  io::IoResult<void> set_write_timeout(Clock::duration limit) const;
  // The read limit of one step of an answer.
  HttpResult<void> set_read_timeout() const;

  bool is_tls() const { return std::holds_alternative<tls::Stream>(stream_); }
  bool cut() const override { return cut_; }
  const io::Socket& socket() const;
  // Ends a TLS session with its closing alert; the socket closes with the object.
  void close();

 private:
  // Declared before the stream, so the stream closes first and the carrier then sees its end.
  std::unique_ptr<Carrier> carrier_;
  std::variant<io::Socket, tls::Stream> stream_;
  bool cut_ = false;
};

// A time limit for a socket: `left`, at most `cap`, at least 1 ms.
std::chrono::microseconds step_limit(Clock::duration left, Clock::duration cap);

}  // namespace tovrel::sync::relay_http
