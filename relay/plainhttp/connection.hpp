// Reading requests from one connection of the relay's HTTP server: request heads (request
// line and header lines, with their bounds), the failure answers the reader writes itself,
// and the keep-alive wait for a following request. One worker reads a connection at a
// time; the requests it yields move to other threads, and the chains keep their traffic in
// order. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/plainhttp/chains.hpp"
#include "relay/plainhttp/common.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::plainhttp {

// A line of a request head holds fewer bytes than this before its CR LF.
inline constexpr std::size_t kLineLimit = 8192;
// The most header lines of one head, and the most bytes they hold (each counted with its CR LF).
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxHeaderBytes = 65536;

// One line of a request head without its CR LF; a bare CR or LF, a line at the limit, a
// non-ASCII line and the end of the stream are errors.
IoResult<std::string> read_next_line(Reader& in);

struct RequestLine {
  Method method;
  std::string target;
  HttpVersion version;
};
// Nothing for a bad request line: missing pieces, a piece after the version, or a version
// other than HTTP/0.9, 1.0, 1.1, 2.0 and 3.0.
std::optional<RequestLine> parse_request_line(std::string_view line);

struct RequestHead {
  RequestLine line;
  Headers headers;
};
// Why a head was not read: a bad request line, a bad head (header lines, their bounds, a
// refused upgrade) in the given version, or an I/O error.
struct BadRequestLine {};
struct BadHead {
  HttpVersion version;
};
using HeadResult = std::variant<RequestHead, BadRequestLine, BadHead, IoError>;
HeadResult read_request_head(Reader& in);

class ClientConnection {
 public:
  // `probe` goes with every request of the connection.
  ClientConnection(std::unique_ptr<Writer> write_half, std::unique_ptr<Reader> read_half,
                   std::optional<tovrel::io::SocketAddr> peer, std::shared_ptr<Deadline> deadline,
                   std::shared_ptr<const PeerProbe> probe = nullptr);
  ClientConnection(ClientConnection&&) noexcept = default;
  ClientConnection& operator=(ClientConnection&&) = delete;

  // The connection's next request, or nothing when the connection has ended.
  std::optional<Request> next();

 private:
  bool wait_for_next_request();
  void answer_failure(HttpVersion version, Response response);

  std::optional<tovrel::io::SocketAddr> peer_;
  std::shared_ptr<Deadline> deadline_;
  std::shared_ptr<const PeerProbe> probe_;
  std::unique_ptr<SequentialReader> head_reader_;
  // After the head reader: dropped first, so the head reader need not wait to pass the
  // input on when the connection ends.
  SequentialReaderBuilder readers_;
  SequentialWriterBuilder writers_;
  bool no_more_requests_ = false;
  bool served_ = false;
};

}  // namespace tovrel_relay::plainhttp
