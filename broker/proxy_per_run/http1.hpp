// The run proxy's own HTTP/1.1 layer: strict request and response head parsing, body
// framing, a buffered reader over any byte stream (plain TCP or either side's TLS), the
// copy of a response body through a streaming echo replacer, and a streaming scanner for
// placeholders in request bodies. The proxy forwards what it reads; nothing here rebuilds
// a message through a general HTTP library.
//
// Not thread-safe: every `Conn`, `Scanner` and `Replacer` belongs to one connection's
// thread (a large body's copy lends the source `Conn` to a reading thread for its length). Every buffer that may hold a real value is zeroed before release or replacement.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "broker/proxy_per_run/echo.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"

namespace tovrel::broker::proxy::http1 {

using io::IoError;
using io::IoResult;
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

inline constexpr std::size_t kReadChunk = 16'384;
// The largest piece of an answer body copied at once: up to sixteen records in one write, so
// a download wakes the program and the proxy fewer times.
inline constexpr std::size_t kBodyChunk = 262'144;
inline constexpr std::size_t kMaxHead = 65'536;
inline constexpr std::size_t kMaxLine = 4'096;

// Parse failures are short lower-case reasons.
template <class T>
using Parsed = Expected<T, std::string>;

struct RequestHead {
  std::string method;
  std::string target;
  Headers headers;
  bool http10 = false;

  bool wants_close() const;
  // The first header of this name (ASCII case-insensitive), if any.
  const std::string* header(std::string_view name) const;
};

Parsed<RequestHead> parse_request_head(std::span<const std::uint8_t> head);

enum class BodyKind : std::uint8_t { None, Length, Chunked, UntilClose };
struct Framing {
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;
  friend bool operator==(const Framing&, const Framing&) = default;
};

struct ResponseHead {
  Framing framing;
  std::uint16_t status = 0;
  bool close = false;
  bool upgrade = false;
  bool content_coded = false;
  bool other_transfer_coding = false;
};

Parsed<ResponseHead> parse_response_head(std::span<const std::uint8_t> head, std::string_view request_method);

// Request body framing: None, Length or Chunked.
Parsed<Framing> request_body(const Headers& headers);
Parsed<std::optional<std::uint64_t>> content_length(const Headers& headers);
std::vector<std::string> transfer_codings(const Headers& headers);
bool has_token(const Headers& headers, std::string_view token);
std::optional<std::uint64_t> chunk_size(std::string_view line);

// The text with invalid UTF-8 sequences replaced by U+FFFD, as a lenient reader would.
std::string lossy_utf8(std::string_view text);

IoError invalid_data(std::string text);
IoError unexpected_end(std::string text = "unexpected end of stream");

// The buffer of a `Conn`, apart from the stream so that its rules live in one place.
class ReadBuffer {
 public:
  std::span<const std::uint8_t> unread() const { return buffer_.bytes().subspan(position_); }
  void consume(std::size_t n);
  // Appends freshly read bytes; grows into a new buffer (the old one wiped), never in place.
  void append(std::span<const std::uint8_t> bytes);
  SecretBytes take(std::size_t n);
  SecretBytes take_all();

 private:
  SecretBytes buffer_;
  std::size_t position_ = 0;
};

// A buffered reader over a stream with `read_some(span)` and `write_all(span)`.
template <class S>
class Conn {
 public:
  explicit Conn(S stream, std::span<const std::uint8_t> read_ahead = {}) : stream_(std::move(stream)) {
    if (!read_ahead.empty()) buffer_.append(read_ahead);
  }

  S& stream() { return stream_; }

  IoResult<std::size_t> fill() {
    // One scratch area for the connection's life, wiped after every use.
    if (scratch_.empty()) scratch_ = SecretBytes::zeroed(kReadChunk);
    auto n = stream_.read_some(scratch_.mutable_bytes());
    if (!n) return std::unexpected(n.error());
    buffer_.append(scratch_.bytes().first(*n));
    wipe(scratch_.data(), *n);
    return *n;
  }

  // The next head through CR LF CR LF; nullopt when the peer closed between messages.
  IoResult<std::optional<SecretBytes>> read_head() { return read_until("\r\n\r\n", kMaxHead, "head too large", true); }

  IoResult<SecretBytes> read_line() {
    auto line = read_until("\r\n", kMaxLine, "line too long", false);
    if (!line) return std::unexpected(line.error());
    return std::move(**line);
  }

  // At most `max` bytes; empty at the end of the stream. A `spare` buffer that the caller
  // is done with is read into when the bytes come straight from the stream.
  IoResult<SecretBytes> read_some(std::size_t max, SecretBytes spare = {}) {
    if (buffer_.unread().empty()) {
      // Straight from the stream into the piece handed out, not through the buffer. The
      // spare's old bytes are overwritten or, past the new end, wiped.
      SecretBytes piece = std::move(spare);
      piece.resize(std::min(max, kBodyChunk));
      auto n = stream_.read_some(piece.mutable_bytes());
      if (!n) return std::unexpected(n.error());
      piece.resize(*n);
      return piece;
    }
    return buffer_.take(std::min(max, buffer_.unread().size()));
  }

  // Bytes read from the stream and not yet taken.
  std::size_t buffered() const { return buffer_.unread().size(); }
  SecretBytes take_buffered() { return buffer_.take_all(); }
  std::pair<S, SecretBytes> into_parts() && {
    auto rest = buffer_.take_all();
    return {std::move(stream_), std::move(rest)};
  }

 private:
  IoResult<std::optional<SecretBytes>> read_until(std::string_view end, std::size_t limit, const char* too_large,
                                                  bool quiet_close) {
    for (;;) {
      auto unread = buffer_.unread();
      std::string_view text(reinterpret_cast<const char*>(unread.data()), unread.size());
      if (auto at = text.find(end); at != std::string_view::npos) return buffer_.take(at + end.size());
      if (unread.size() > limit) return std::unexpected(invalid_data(too_large));
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (quiet_close && buffer_.unread().empty()) return std::nullopt;
        return std::unexpected(unexpected_end());
      }
    }
  }

  S stream_;
  ReadBuffer buffer_;
  SecretBytes scratch_;
};

// A large body is copied on two threads: one reads (and so decrypts) the source stream,
// the other masks or scans the pieces and writes (and so encrypts) them to the other
// stream, so that the two AES-GCM passes of a proxied body run at once instead of in turn.
// The reader reads only bytes of the body (an exact count, or the stream to its end), so
// nothing of the next message is taken, and the two threads never use the same stream:
// while `read_piped` runs the source `Conn` belongs to its reading thread and the sink must
// not touch it. Short bodies stay on the calling thread, where a thread costs more than it
// saves.
// Bodies from this size on are read on a thread of their own.
inline constexpr std::uint64_t kPipeAtLeast = 1u << 20;
// A reading thread's piece: what one bulk TLS read gives at most (eight records), so that a
// full read fills it and the piece is neither zeroed up to a larger size nor wiped back down.
inline constexpr std::size_t kPipedPiece = 8 * 16'384;
// The pieces read ahead of the writer at most.
inline constexpr std::size_t kDepth = 4;

// The pieces between the reading thread and the writing one.
class Pieces {
 public:
  // Reader side: a spare buffer to read into (empty when none), after waiting for room;
  // nothing once the writer stopped.
  std::optional<SecretBytes> room();
  void push(SecretBytes piece);
  void end(std::optional<io::IoError> error);
  // Writer side: the next piece; nothing at the end.
  std::optional<SecretBytes> pop();
  void give_back(SecretBytes spare);
  void stop();
  std::optional<io::IoError> error() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SecretBytes> full_;
  std::vector<SecretBytes> free_;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<io::IoError> error_;
};

// Reads `n` bytes of `conn` (or, without `n`, all of it to its end) and hands each piece to
// `sink(SecretBytes&&) -> IoResult<SecretBytes>`, which gives back a buffer to read into
// again. A body cut short is `unexpected_end`; the sink's failure stops the reading.
template <class S, class Sink>
IoResult<void> read_piped(Conn<S>& conn, std::optional<std::uint64_t> n, Sink&& sink) {
  auto read_one = [&](std::uint64_t left, SecretBytes spare) {
    return conn.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPipedPiece)), std::move(spare));
  };
  auto in_turn = [&]() -> IoResult<void> {
    SecretBytes spare;
    for (std::uint64_t left = n.value_or(UINT64_MAX); left > 0;) {
      auto piece = read_one(left, std::move(spare));
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) return n ? IoResult<void>(std::unexpected(unexpected_end())) : IoResult<void>();
      if (n) left -= piece->size();
      auto back = sink(std::move(*piece));
      if (!back) return std::unexpected(back.error());
      spare = std::move(*back);
    }
    return {};
  };
  if (n && *n < kPipeAtLeast) return in_turn();
  Pieces pieces;
  auto read_all = [&] {
    std::uint64_t left = n.value_or(UINT64_MAX);
    while (left > 0) {
      auto spare = pieces.room();
      if (!spare) return pieces.end(std::nullopt);
      auto piece = read_one(left, std::move(*spare));
      if (!piece) return pieces.end(piece.error());
      if (piece->empty()) return pieces.end(n ? std::optional(unexpected_end()) : std::nullopt);
      if (n) left -= piece->size();
      pieces.push(std::move(*piece));
    }
    pieces.end(std::nullopt);
  };
  std::thread reader;
  try {
    reader = std::thread(read_all);
  } catch (const std::system_error&) {
    return in_turn();  // no thread to be had: the same copy on this one
  }
  IoResult<void> out;
  while (auto piece = pieces.pop()) {
    auto back = sink(std::move(*piece));
    if (!back) {
      out = std::unexpected(back.error());
      pieces.stop();
      break;
    }
    pieces.give_back(std::move(*back));
  }
  if (reader.joinable()) reader.join();
  if (!out) return out;
  if (auto error = pieces.error()) return std::unexpected(*error);
  return {};
}

// Searches a stream for any of its needles (a run's placeholders), also across reads.
class Scanner {
 public:
  explicit Scanner(std::vector<std::string> needles);
  std::optional<std::size_t> feed(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::string> needles_;
  std::size_t keep_ = 0;
  SecretBytes tail_;
};

// (real value, placeholder): the placeholder has exactly the value's length.
struct ValuePair {
  const SecretBytes* real;
  std::string_view placeholder;
};

// The streaming replacer of one answer, with the echo patterns of every value.
class Replacer {
 public:
  explicit Replacer(std::span<const ValuePair> pairs);
  // From (real value, placeholder) pairs and equal-length encoded forms of them.
  explicit Replacer(std::vector<echo::Pair> pairs) : inner_(echo::Replacer::with_escapes(std::move(pairs))) {}
  SecretBytes feed(SecretBytes&& bytes) {
    auto out = inner_.feed(std::move(bytes));
    hit = hit || inner_.hit();
    return out;
  }
  SecretBytes finish() {
    auto out = inner_.finish();
    hit = hit || inner_.hit();
    return out;
  }
  // For the next answer: the patterns stay, what was held and found is dropped.
  void restart() {
    inner_.restart();
    hit = false;
  }
  bool replace_final(std::span<std::uint8_t> buffer) {
    bool found = inner_.replace_all(buffer);
    hit = hit || found;
    return found;
  }
  // Replaces in place in one whole buffer (a head, a frame payload).
  static bool replace_all(std::span<const ValuePair> pairs, std::span<std::uint8_t> buffer);

  bool hit = false;

 private:
  echo::Replacer inner_;
};

// One chunk in HTTP/1.1 chunked form: size in lower-case hex, CR LF, bytes, CR LF.
SecretBytes chunk_of(std::span<const std::uint8_t> bytes);

template <class In, class Out>
IoResult<void> copy_response_body(Conn<In>& service, Out& program, Framing framing, Replacer& replacer) {
  auto write = [&](const SecretBytes& bytes) -> IoResult<void> {
    if (bytes.empty()) return {};
    return program.write_all(bytes.bytes());
  };
  auto write_chunk = [&](const SecretBytes& bytes) -> IoResult<void> {
    if (bytes.empty()) return {};
    return program.write_all(chunk_of(bytes.bytes()).bytes());
  };
  // The piece just written is read into again, so a long body is not one allocation
  // (and one wipe of it) per piece.
  auto read_exact = [&](std::optional<std::uint64_t> n, auto&& sink) -> IoResult<void> {
    return read_piped(service, n, [&](SecretBytes&& piece) -> IoResult<SecretBytes> {
      auto out = replacer.feed(std::move(piece));
      if (auto w = sink(out); !w) return std::unexpected(w.error());
      return out;
    });
  };
  switch (framing.kind) {
    case BodyKind::None:
      return {};
    case BodyKind::Length:
      if (auto r = read_exact(framing.length, write); !r) return r;
      return write(replacer.finish());
    case BodyKind::UntilClose:
      if (auto r = read_exact(std::nullopt, write); !r) return r;
      return write(replacer.finish());
    case BodyKind::Chunked:
      break;
  }
  for (;;) {
    auto line = service.read_line();
    if (!line) return std::unexpected(line.error());
    auto size = chunk_size(line->view());
    if (!size) return std::unexpected(invalid_data("chunk size"));
    if (*size == 0) break;
    if (auto r = read_exact(*size, write_chunk); !r) return r;
    auto end = service.read_line();
    if (!end) return std::unexpected(end.error());
    if (end->view() != "\r\n") return std::unexpected(invalid_data("chunk end"));
  }
  if (auto w = write_chunk(replacer.finish()); !w) return w;
  static constexpr std::string_view kLast = "0\r\n";
  if (auto w = program.write_all({reinterpret_cast<const std::uint8_t*>(kLast.data()), kLast.size()}); !w) return w;
  for (;;) {
    auto trailer = service.read_line();
    if (!trailer) return std::unexpected(trailer.error());
    bool last = trailer->view() == "\r\n";
    replacer.replace_final(trailer->mutable_bytes());
    if (auto w = program.write_all(trailer->bytes()); !w) return w;
    if (last) return {};
  }
}

}  // namespace tovrel::broker::proxy::http1
