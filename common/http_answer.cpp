/*
 * Turns the bytes of an `AnswerStream` into a parsed head and a body without its framing. Bytes
 * pass from the stream through the read area of `AnswerSource` into its buffer, where `position_`
 * separates consumed from unread bytes. `read_answer_head` parses the head in place and leaves the
 * source behind it, `body_framing` picks the framing from status and headers, and `BodyReader`
 * takes over the source with any body bytes already buffered. The calls need that order, since
 * each starts where the one before stopped.
 */
#include "common/http_answer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel::http {
namespace {

// The body buffer starts this large and grows by doubling.
constexpr std::size_t kBodyStartCapacity = 65'536;

std::unexpected<AnswerError> fault(AnswerError::Kind kind) { return std::unexpected(AnswerError{kind, {}}); }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct StatusLine {
  bool http11 = false;
  std::uint16_t status = 0;
};

// The version and the status code; the reason phrase is not read.
AnswerResult<StatusLine> parse_status_line(std::string_view line, const AnswerRules& rules) {
  // "HTTP/1.1 200 OK" splits at the first space; the code then ends at the next space or at the
  // line's end, so "HTTP/1.1 200" passes too.
  auto space = line.find(' ');
  if (space == std::string_view::npos) return fault(AnswerError::Kind::Malformed);
  auto version = line.substr(0, space);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fault(AnswerError::Kind::Malformed);
  auto rest = line.substr(space + 1);
  auto code = ascii::parse_decimal(rest.substr(0, rest.find(' ')), rules.max_status);
  if (!code || *code < rules.min_status) return fault(AnswerError::Kind::Malformed);
  return StatusLine{version == "HTTP/1.1", static_cast<std::uint16_t>(*code)};
}

// The head was cut before its closing blank line, so the last line has no CR LF and runs to the
// end of the view. Only the first colon splits: "Host: a:80" gives "host" and "a:80". Empty input
// gives no headers.
AnswerResult<std::vector<Header>> parse_header_lines(std::string_view lines) {
  std::vector<Header> headers;
  while (!lines.empty()) {
    auto end = lines.find("\r\n");
    auto line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fault(AnswerError::Kind::Malformed);
    headers.emplace_back(ascii::to_lower(ascii::trim(line.substr(0, colon))),
                         std::string(ascii::trim(line.substr(colon + 1))));
  }
  return headers;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk line: hexadecimal with at most one leading "+", extensions after ";"
// ignored. A chunk over the rules' limit is refused at the digit that passes it.
AnswerResult<std::uint64_t> chunk_size(std::string_view line, const AnswerRules& rules) {
  if (!text::is_valid_utf8(line)) return fault(AnswerError::Kind::Malformed);
  auto digits = ascii::trim(line.substr(0, line.find(';')));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fault(AnswerError::Kind::Malformed);
  std::uint64_t size = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    // Tests before multiplying that `size * 16 + d` fits 64 bits. For 2^64, a 1 and sixteen zeros,
    // `size` is 2^60 before the last digit, one more than the quotient 2^60 - 1, so it is refused
    // instead of wrapping to 0.
    if (d < 0 || size > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / 16) {
      return fault(AnswerError::Kind::Malformed);
    }
    size = size * 16 + static_cast<std::uint64_t>(d);
    if (rules.max_chunk && size > *rules.max_chunk) return fault(AnswerError::Kind::TooLarge);
  }
  return size;
}

}  // namespace

AnswerSource::AnswerSource(AnswerStream& stream, SecretBytes received, const AnswerRules& rules)
    : buffer_(std::move(received)), scratch_(SecretBytes::zeroed(rules.read_step)), stream_(&stream), rules_(rules) {
  if (buffer_.capacity() < rules_.buffer_capacity) buffer_.reserve(rules_.buffer_capacity);
  answer_bytes_ = buffer_.size();
}

// Appends one read to the unread bytes. Views taken from `unread` or `line` before are void after
// it, since the unread bytes move to the front of the buffer.
AnswerResult<bool> AnswerSource::fill() {
  if (position_ != 0) {
    const auto unread_bytes = buffer_.size() - position_;
    std::memmove(buffer_.data(), buffer_.data() + position_, unread_bytes);
    buffer_.resize(unread_bytes);
    position_ = 0;
  }
  auto n = stream_->read_before(scratch_.mutable_bytes(), deadline_);
  if (!n) return std::unexpected(AnswerError{AnswerError::Kind::Stream, std::move(n.error())});
  if (*n == 0) return false;
  buffer_.append(scratch_.bytes().first(*n));
  // The read area lives as long as the source, so the copied bytes are wiped now and not left
  // until the next read.
  wipe(scratch_.data(), *n);
  answer_bytes_ += *n;
  if (rules_.max_answer && answer_bytes_ > *rules_.max_answer) return fault(AnswerError::Kind::TooLarge);
  return true;
}

// The search starts again at the first unread byte after a fill, so a CR LF split over two reads
// is found. The limit is tested only while no line end is buffered; a longer line that arrived
// with its end is still returned.
AnswerResult<std::string_view> AnswerSource::line(std::optional<std::size_t> limit) {
  for (;;) {
    auto text = as_text(unread());
    if (auto end = text.find("\r\n"); end != std::string_view::npos) {
      position_ += end + 2;
      return text.substr(0, end);
    }
    if (limit && text.size() > *limit) return fault(AnswerError::Kind::Malformed);
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return fault(AnswerError::Kind::EndedEarly);
  }
}

// Reads the stream only when nothing is buffered, and then once, so a short count does not mean
// the end; for a non-empty `out` only 0 does.
AnswerResult<std::size_t> AnswerSource::take(std::span<std::uint8_t> out) {
  if (unread().empty()) {
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return 0;
  }
  auto n = std::min(out.size(), unread().size());
  std::memcpy(out.data(), unread().data(), n);
  position_ += n;
  return n;
}

bool asks_close(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "connection") continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      // Compares whole list items: "keep-alive, Close" matches at its second item, "closed" does
      // not.
      if (ascii::iequals(ascii::trim(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

AnswerResult<Head> read_answer_head(AnswerSource& source) {
  const auto& rules = source.rules();
  source.begin_answer();
  for (;;) {
    auto text = as_text(source.unread());
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (rules.max_head && text.size() > *rules.max_head) return fault(AnswerError::Kind::TooLarge);
      auto more = source.fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return fault(AnswerError::Kind::EndedEarly);
      continue;
    }
    auto head_text = text.substr(0, end);
    if (!text::is_valid_utf8(head_text)) return fault(AnswerError::Kind::Malformed);
    auto line_end = head_text.find("\r\n");
    auto status = parse_status_line(head_text.substr(0, line_end), rules);
    if (!status) return std::unexpected(status.error());
    // An interim head needs a valid status line, but its header lines are not parsed.
    // `begin_answer` restarts the count, so its bytes do not use up the next head's `max_answer`.
    if (rules.skip_interim && status->status < 200) {
      source.skip(end + 4);
      source.begin_answer();
      continue;
    }
    auto headers =
        parse_header_lines(line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2));
    if (!headers) return std::unexpected(headers.error());
    source.skip(end + 4);
    return Head{status->status, status->http11, std::move(*headers)};
  }
}

AnswerResult<BodyFraming> body_framing(std::uint16_t status, const std::vector<Header>& headers,
                                       const AnswerRules& rules) {
  if (rules.bodiless_204_304 && (status == 204 || status == 304)) return LengthFraming{0};
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (name != "transfer-encoding") continue;
    if (!ascii::iequals(value, "chunked")) return fault(AnswerError::Kind::Malformed);
    chunked = true;
    if (!rules.every_framing_header) break;
  }
  // Chunks win over a length, which a peer may send beside them.
  if (chunked && !rules.every_framing_header) return ChunkedFraming{};
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    // With `every_framing_header` each length must parse, even beside chunks, and a later one
    // replaces an earlier: 2 then 5 gives 5, where the other rule stops at 2.
    length = ascii::parse_decimal(value, rules.max_content_length);
    if (!length) return fault(AnswerError::Kind::Malformed);
    if (!rules.every_framing_header) break;
  }
  if (chunked) return ChunkedFraming{};
  if (length) return LengthFraming{*length};
  return UntilCloseFraming{};
}

BodyReader::BodyReader(BodyFraming framing, AnswerSource source) : framing_(framing), source_(std::move(source)) {
  if (const auto* length = std::get_if<LengthFraming>(&framing_)) left_ = length->length;
}

AnswerResult<std::size_t> BodyReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || done_) return 0;
  if (std::holds_alternative<LengthFraming>(framing_)) {
    if (left_ == 0) {
      done_ = true;
      return 0;
    }
    // The minimum is taken in 64 bits, so the cast cannot cut off a large `left_`; capping at
    // `left_` keeps bytes after the body unread.
    auto n = source_.take(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_))));
    if (!n) return n;
    if (*n == 0) return fault(AnswerError::Kind::EndedEarly);
    left_ -= *n;
    return n;
  }
  if (std::holds_alternative<UntilCloseFraming>(framing_)) {
    auto n = source_.take(out);
    if (n && *n == 0) {
      // Over TLS only a closing alert proves the end: a dropped connection may have cut it.
      if (rules().until_close_needs_clean_end && source_.stream().cut()) return fault(AnswerError::Kind::EndedEarly);
      done_ = true;
    }
    return n;
  }
  return read_chunked(out);
}

// A `chunk_left_` of 0 means that the source stands at a size line. This holds between calls
// because the call that takes a chunk's last byte also takes the CR LF behind it. A chunk larger
// than `out` is handed out over several calls.
AnswerResult<std::size_t> BodyReader::read_chunked(std::span<std::uint8_t> out) {
  if (chunk_left_ == 0) {
    auto size_line = source_.line(rules().max_chunk_line);
    if (!size_line) return std::unexpected(std::move(size_line.error()));
    auto size = chunk_size(*size_line, rules());
    if (!size) return std::unexpected(size.error());
    if (*size == 0) {
      // Without a trailer limit the body ends here, and trailer bytes already buffered stay
      // unread, which makes `whole` false.
      if (rules().max_trailer) {
        if (auto trailer = skip_trailer(); !trailer) return std::unexpected(std::move(trailer.error()));
      }
      done_ = true;
      return 0;
    }
    chunk_left_ = *size;
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), chunk_left_));
  auto n = source_.take(out.first(want));
  if (!n) return n;
  if (*n == 0) return fault(AnswerError::Kind::EndedEarly);
  chunk_left_ -= *n;
  if (chunk_left_ == 0) {
    // Only an empty line may follow the chunk; the limit of 2 ends the search once three bytes
    // hold no line end.
    auto end = source_.line(2);
    if (!end) return std::unexpected(std::move(end.error()));
    if (!end->empty()) return fault(AnswerError::Kind::Malformed);
  }
  return n;
}

AnswerResult<void> BodyReader::skip_trailer() {
  const auto limit = *rules().max_trailer;
  std::size_t trailer = 0;
  for (;;) {
    auto line = source_.line(limit);
    if (!line) return std::unexpected(std::move(line.error()));
    if (line->empty()) return {};
    trailer += line->size() + 2;
    // The sum is needed because `line` knows one line at a time: at a limit of 32, three lines of
    // 12 characters count 14, 28 and 42, and the third is refused.
    if (trailer > limit) return fault(AnswerError::Kind::Malformed);
  }
}

// Looks at buffered bytes only; ones still waiting in the stream go unnoticed.
bool BodyReader::whole() const {
  return done_ && !std::holds_alternative<UntilCloseFraming>(framing_) && source_.unread().empty();
}

AnswerResult<SecretBytes> read_body(BodyReader& reader) {
  const auto max_body = reader.rules().max_body;
  auto body = SecretBytes::with_capacity(std::min(max_body, kBodyStartCapacity));
  auto scratch = SecretBytes::zeroed(reader.rules().read_step);
  for (;;) {
    auto n = reader.read(scratch.mutable_bytes());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return body;
    // Tested before the append, so `body` never grows past `max_body`, while a body of exactly
    // that size passes.
    if (body.size() + *n > max_body) return fault(AnswerError::Kind::TooLarge);
    body.append(scratch.bytes().first(*n));
    wipe(scratch.data(), *n);
  }
}

}  // namespace tovrel::http
