// The HTTP/1.1 wire of the relay client: the request head written in one exact-size buffer,
// the request written to a connection, and the answer read with hard limits: a head of at
// most 16 KiB, bodies framed by length, chunks or the end of the stream, and a whole body
// of at most 2 MiB. Every buffer that holds a bearer token, a body or answer bytes is wiped
// before its memory is released.
//
// Everything runs on the caller's thread and blocks it; each read and write step has its
// own time limit of at most 60 s. Another thread may cut the connection through the
// request's `Cancel`; the blocked step then fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/unique_fd.hpp"
#include "sync/relay_http/transport.hpp"

namespace tovrel::sync::relay_http {

inline constexpr std::size_t kMaxAnswerHead = 16'384;
inline constexpr std::size_t kReadStep = 8'192;
inline constexpr std::size_t kAnswerBufferCapacity = 65'536;
inline constexpr std::size_t kFileChunk = 65'536;
inline constexpr std::size_t kMaxChunkLine = 1'024;
// The trailer section after the last chunk, all its lines together.
inline constexpr std::size_t kMaxTrailer = 16'384;

// The complete head, or Invalid for a bad path, token or header value. `close` asks the
// relay to close the connection after its answer.
HttpResult<SecretBytes> request_head(std::string_view origin, const Request& request, bool close);

// Interrupted when the head cannot be written or the body file cannot be read; otherwise
// whether the body and the flush went out too.
HttpResult<bool> write_request(Conn& conn, const SecretBytes& head, const Request& request, const files::UniqueFd* file);

// A buffered reader of one answer over a borrowed connection.
class Source {
 public:
  Source(Conn& conn, SecretBytes buffer);

  // True when bytes arrived, false at the end of the stream.
  io::IoResult<bool> fill();
  // One line without its CR LF; invalid data when more than `limit` bytes come without one.
  io::IoResult<std::string> line(std::size_t limit);
  // At most `out.size()` buffered or newly read bytes; 0 at the end of the stream.
  io::IoResult<std::size_t> take(std::span<std::uint8_t> out);

  std::span<const std::uint8_t> unread() const { return buffer_.bytes().subspan(position_); }
  void skip(std::size_t count) { position_ += count; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  Conn& conn() { return *conn_; }

 private:
  SecretBytes buffer_;
  std::size_t position_ = 0;
  Conn* conn_;
  std::optional<Clock::time_point> deadline_;
};

struct AnswerHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  Source source;  // at the first body byte
  bool keep_alive = false;
};

HttpResult<AnswerHead> read_head(Conn& conn, SecretBytes received, Clock::time_point head_deadline,
                                 std::optional<Clock::time_point> deadline);

struct LengthFraming {
  std::uint64_t length = 0;
};
struct ChunkedFraming {};
struct UntilCloseFraming {};
using BodyFraming = std::variant<LengthFraming, ChunkedFraming, UntilCloseFraming>;

HttpResult<BodyFraming> body_kind(std::uint16_t status, const std::vector<Header>& headers);

class BodyReader {
 public:
  BodyReader(BodyFraming framing, Source source);

  // Bytes of the body; 0 once it is complete.
  io::IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Complete, framed by length or chunks, and nothing after it.
  bool whole() const;
  Source& source() { return source_; }

 private:
  io::IoResult<std::size_t> read_chunked(std::span<std::uint8_t> out);

  BodyFraming framing_;
  Source source_;
  std::uint64_t left_ = 0;        // of a length body
  std::uint64_t chunk_left_ = 0;  // of the current chunk
  bool done_ = false;
};

// The whole body: Interrupted on any read failure, Invalid past 2 MiB.
HttpResult<SecretBytes> read_limited(BodyReader& reader);

// A "Connection" header asks to close.
bool asks_close(const std::vector<Header>& headers);
// Only a GET or HEAD without a body is sent a second time.
bool repeatable(const Request& request);

}  // namespace tovrel::sync::relay_http
