// The answer reader of the system's HTTP/1.1 clients, the small client of common/http and the
// relay client of sync/relay_http: the head with its status line and headers, the choice of
// body framing, and the body framed by length, by chunks or by the end of the stream, all
// within the limits that each client sets in its `AnswerRules`. Every buffer that holds
// answer bytes is wiped before its memory is released.
//
// Everything runs on the caller's thread and blocks it in the stream's reads. A source and a
// body reader belong to one thread; they borrow their stream, which must outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"

namespace tovrel::http {

using Clock = std::chrono::steady_clock;
using Header = std::pair<std::string, std::string>;

// How one client reads its answers. The two clients have always read by different rules, and
// their callers count on them, so the rules are the client's, not the reader's; an absent
// limit is no limit of its own.
struct AnswerRules {
  std::size_t read_step;        // bytes asked of the stream at a time
  std::size_t buffer_capacity;  // of the answer buffer, up front
  // All bytes of one answer as they come, head and framed body together.
  std::optional<std::size_t> max_answer;
  // Unread bytes in which no end of the head was found.
  std::optional<std::size_t> max_head;
  std::uint16_t min_status;
  std::uint16_t max_status;
  // Heads below 200 are dropped unread and the next head is read.
  bool skip_interim;
  // 204 and 304 answers have no body, whatever their headers say.
  bool bodiless_204_304;
  // Every Transfer-Encoding and Content-Length header is checked and the last length counts;
  // otherwise the first of each decides and later ones are not read.
  bool every_framing_header;
  std::uint64_t max_content_length;
  std::optional<std::size_t> max_chunk_line;
  std::optional<std::uint64_t> max_chunk;
  // The trailer after the last chunk, its lines together; absent: the trailer is not read.
  std::optional<std::size_t> max_trailer;
  // A body that runs to the end of the stream is whole only when the stream was not cut.
  bool until_close_needs_clean_end;
  // A body read whole.
  std::size_t max_body;
};

// What an answer is read from: one connection's byte stream.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;

  // At most `out.size()` bytes, 0 at the end of the stream. With a deadline the read gives up
  // then with a time-out; a stream with limits of its own may be given none.
  virtual io::IoResult<std::size_t> read_before(std::span<std::uint8_t> out,
                                                std::optional<Clock::time_point> deadline) = 0;
  // The stream ended without proof that nothing was cut off (TLS without its closing alert).
  virtual bool cut() const = 0;

 protected:
  AnswerStream() = default;
  AnswerStream(const AnswerStream&) = default;
  AnswerStream& operator=(const AnswerStream&) = default;
};

struct AnswerError {
  enum class Kind : std::uint8_t {
    Malformed,   // the bytes break the wire rules
    TooLarge,    // over a limit that says so
    EndedEarly,  // the stream ended, or was cut, before the answer was
    Stream,      // the stream failed; `io` says how
  };
  Kind kind = Kind::Malformed;
  io::IoError io;
};

template <class T>
using AnswerResult = Expected<T, AnswerError>;

// A buffered reader of one stream's answers. Its buffer and its read area are wiped when
// released.
class AnswerSource {
 public:
  // `received` holds answer bytes that were read before.
  AnswerSource(AnswerStream& stream, SecretBytes received, const AnswerRules& rules);

  // True when bytes arrived, false at the end of the stream.
  AnswerResult<bool> fill();
  // One line without its CR LF; Malformed when more than `limit` bytes come without one. The
  // view lives until the source reads again.
  AnswerResult<std::string_view> line(std::optional<std::size_t> limit);
  // At most `out.size()` buffered or newly read bytes; 0 at the end of the stream.
  AnswerResult<std::size_t> take(std::span<std::uint8_t> out);

  std::span<const std::uint8_t> unread() const { return buffer_.bytes().subspan(position_); }
  void skip(std::size_t count) { position_ += count; }
  // The next answer starts with the unread bytes; `max_answer` counts from here.
  void begin_answer() { answer_bytes_ = unread().size(); }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  const AnswerRules& rules() const { return rules_; }
  const AnswerStream& stream() const { return *stream_; }

 private:
  SecretBytes buffer_;
  SecretBytes scratch_;
  std::size_t position_ = 0;
  std::size_t answer_bytes_ = 0;
  AnswerStream* stream_;
  AnswerRules rules_;
  std::optional<Clock::time_point> deadline_;
};

struct Head {
  std::uint16_t status = 0;
  bool http11 = false;
  std::vector<Header> headers;  // names in lower case, both sides trimmed, in the order received
};

// The next head; the source is left at the first byte after it.
AnswerResult<Head> read_answer_head(AnswerSource& source);
// True when a "Connection" header names "close" (names lower case, as heads give them).
bool asks_close(const std::vector<Header>& headers);

struct LengthFraming {
  std::uint64_t length = 0;
};
struct ChunkedFraming {};
struct UntilCloseFraming {};
using BodyFraming = std::variant<LengthFraming, ChunkedFraming, UntilCloseFraming>;

// Malformed for a transfer coding other than chunked or a length that is not a number.
AnswerResult<BodyFraming> body_framing(std::uint16_t status, const std::vector<Header>& headers,
                                       const AnswerRules& rules);

class BodyReader {
 public:
  BodyReader(BodyFraming framing, AnswerSource source);

  // Bytes of the body; 0 once it is complete.
  AnswerResult<std::size_t> read(std::span<std::uint8_t> out);
  // Complete, framed by length or chunks, and nothing after it.
  bool whole() const;
  const AnswerRules& rules() const { return source_.rules(); }

 private:
  AnswerResult<std::size_t> read_chunked(std::span<std::uint8_t> out);
  AnswerResult<void> skip_trailer();

  BodyFraming framing_;
  AnswerSource source_;
  std::uint64_t left_ = 0;        // of a length body
  std::uint64_t chunk_left_ = 0;  // of the current chunk
  bool done_ = false;
};

// The whole body; TooLarge past the rules' `max_body`, the reader's own failure otherwise.
AnswerResult<SecretBytes> read_body(BodyReader& reader);

}  // namespace tovrel::http
