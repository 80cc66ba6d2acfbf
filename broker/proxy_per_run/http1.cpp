/*
 * Turns raw head bytes into request and response structures, decides how each body is delimited,
 * and holds the parts of the copying code that are not templates. Both head parsers go through one
 * block parser and then read the framing from its headers. A request with conflicting or unknown
 * framing is refused, while a response that gives no length is read until the connection closes.
 * The read buffer and the scanner keep bytes between calls, and the piece queue passes buffers
 * between a reading and a writing thread under one mutex.
 */
#include "broker/proxy_per_run/http1.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel::broker::proxy::http1 {
namespace {

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decode_utf8(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Returns at least one piece, even for empty text, so callers may use front(). Empty pieces are
// kept: "a,,b" gives three, and a request line with two spaces in a row gets a fourth part and is
// refused.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Decimal digits only (no sign), within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit 5 gives
    // exactly UINT64_MAX and passes; for a digit 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The start line is a view into the head's bytes, which must outlive the block; the headers are
// copies.
struct Block {
  std::string_view start_line;
  Headers headers;
};

Parsed<Block> header_block(std::string_view head) {
  if (!valid_utf8(head)) return std::unexpected(std::string("the head is not UTF-8"));
  if (head.size() < 4 || !head.ends_with("\r\n\r\n")) return std::unexpected(std::string("the head has no end"));
  // Dropping four bytes removes both the last header's line end and the empty line, so no empty
  // piece trails. An empty line further up is still seen, and is refused for having no colon.
  auto lines = split_on(head.substr(0, head.size() - 4), "\r\n");
  Block block;
  block.start_line = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return std::unexpected(std::string("a folded header"));
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("a header without a colon"));
    auto name = line.substr(0, colon);
    // The name is not trimmed, so "Host : x" fails here: a space is not a token character.
    if (!is_token(name)) return std::unexpected(std::string("a header name is not valid"));
    auto value = line.substr(colon + 1);
    // Splitting took out the CR LF pairs, so this finds a lone CR or LF, or a NUL. The explicit
    // length 3 is needed because the view would otherwise stop before the NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::unexpected(std::string("a header value is not valid"));
    }
    block.headers.emplace_back(std::string(name), std::string(ascii::trim(value)));
  }
  return block;
}

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Looks through every header of the name, not just the first, since a list may be spread over
// repeated headers.
bool list_has(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers) {
    if (!ascii::iequals(n, name)) continue;
    for (auto piece : split_on(v, ",")) {
      if (ascii::iequals(ascii::trim(piece), token)) return true;
    }
  }
  return false;
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::iequals(n, name)) return &v;
  }
  return nullptr;
}

bool RequestHead::wants_close() const {
  if (has_token(headers, "close")) return true;
  return http10 && !has_token(headers, "keep-alive");
}

Parsed<RequestHead> parse_request_head(std::span<const std::uint8_t> head) {
  auto block = header_block(as_text(head));
  if (!block) return std::unexpected(block.error());
  auto parts = split_on(block->start_line, " ");
  if (parts.size() != 3) return std::unexpected(std::string("the request line is not valid"));
  if (!is_token(parts[0])) return std::unexpected(std::string("the method is not valid"));
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
    return std::unexpected(std::string("only HTTP/1.1 and HTTP/1.0"));
  }
  bool target_ok = !parts[1].empty() && std::all_of(parts[1].begin(), parts[1].end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters.
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
  if (!target_ok) return std::unexpected(std::string("the request target is not valid"));
  return RequestHead{std::string(parts[0]), std::string(parts[1]), std::move(block->headers), parts[2] == "HTTP/1.0"};
}

// Keeps the order and lower-cases the names, so callers can compare with "chunked" directly and
// look at the last coding applied.
std::vector<std::string> transfer_codings(const Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!ascii::iequals(n, "transfer-encoding")) continue;
    for (auto piece : split_on(v, ",")) {
      auto t = ascii::trim(piece);
      if (!t.empty()) out.push_back(ascii::to_lower(t));
    }
  }
  return out;
}

bool has_token(const Headers& headers, std::string_view token) { return list_has(headers, "connection", token); }

// Tells three cases apart: an error, no header at all (an empty optional), and a number. "5, 5" or
// a repeated header with the same value counts as 5; "5, 6" is an error, and so is "5,", because
// its empty piece is not a number.
Parsed<std::optional<std::uint64_t>> content_length(const Headers& headers) {
  std::optional<std::uint64_t> found;
  for (const auto& [n, v] : headers) {
    if (!ascii::iequals(n, "content-length")) continue;
    for (auto piece : split_on(v, ",")) {
      auto t = ascii::trim(piece);
      auto number = parse_u64(t);
      if (!number) return std::unexpected(std::string("Content-Length is not valid"));
      if (found && *found != *number) return std::unexpected(std::string("two different Content-Length values"));
      found = number;
    }
  }
  return found;
}

Parsed<Framing> request_body(const Headers& headers) {
  auto length = content_length(headers);
  if (!length) return std::unexpected(length.error());
  auto codings = transfer_codings(headers);
  if (!codings.empty()) {
    // This tests whether the header is present, not its value, so "Content-Length: 0" beside a
    // transfer coding is refused as well.
    if (*length) return std::unexpected(std::string("both Content-Length and Transfer-Encoding"));
    if (codings.size() == 1 && codings.front() == "chunked") return Framing{BodyKind::Chunked, 0};
    return std::unexpected(std::string("a transfer coding other than chunked"));
  }
  if (!*length || **length == 0) return Framing{};
  return Framing{BodyKind::Length, **length};
}

Parsed<ResponseHead> parse_response_head(std::span<const std::uint8_t> head, std::string_view request_method) {
  // Unlike a request, a response with invalid UTF-8 is repaired instead of refused. The repaired
  // text needs a name of its own because the start line is a view into it.
  auto text = lossy_utf8(as_text(head));
  auto block = header_block(text);
  if (!block) return std::unexpected(block.error());
  auto line = block->start_line;
  auto sp = line.find(' ');
  auto version = line.substr(0, sp);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(std::string("the status line is not valid"));
  std::string_view status_text;
  if (sp != std::string_view::npos) {
    auto rest = line.substr(sp + 1);
    status_text = rest.substr(0, rest.find(' '));
  }
  auto status = ascii::parse_decimal(status_text, 65535);
  if (!status || *status < 100 || *status > 599) return std::unexpected(std::string("the status is not valid"));
  ResponseHead r;
  r.status = static_cast<std::uint16_t>(*status);
  auto codings = transfer_codings(block->headers);
  // These answers have no body whatever their headers say. The test comes first, so a malformed
  // Content-Length on them is not even parsed.
  if (ascii::iequals(request_method, "HEAD") || r.status < 200 || r.status == 204 || r.status == 304) {
    r.framing = Framing{};
  } else if (!codings.empty()) {
    // Only the last coding delimits the body: "gzip, chunked" is read as chunks, while "gzip"
    // alone runs to the close.
    r.framing = codings.back() == "chunked" ? Framing{BodyKind::Chunked, 0} : Framing{BodyKind::UntilClose, 0};
  } else {
    auto length = content_length(block->headers);
    if (!length) return std::unexpected(length.error());
    if (!*length) {
      r.framing = Framing{BodyKind::UntilClose, 0};
    } else if (**length == 0) {
      r.framing = Framing{};
    } else {
      r.framing = Framing{BodyKind::Length, **length};
    }
  }
  // A body that ends with the connection leaves nothing to reuse, so it forces the close flag even
  // against "keep-alive".
  bool until_close = r.framing.kind == BodyKind::UntilClose;
  bool says_close = has_token(block->headers, "close");
  if (version == "HTTP/1.1") {
    r.close = says_close || until_close;
  } else {
    r.close = says_close || !has_token(block->headers, "keep-alive") || until_close;
  }
  r.upgrade = r.status == 101;
  for (const auto& [n, v] : block->headers) {
    if (!ascii::iequals(n, "content-encoding")) continue;
    for (auto piece : split_on(v, ",")) {
      auto t = ascii::trim(piece);
      if (!t.empty() && !ascii::iequals(t, "identity")) r.content_coded = true;
    }
  }
  // Independent of the framing: "gzip, chunked" is framed as chunks and still sets this flag.
  r.other_transfer_coding = !codings.empty() && !(codings.size() == 1 && codings.front() == "chunked");
  return r;
}

// Anything from the first ";" on is ignored, so "1A;x=y" with its CR LF gives 26.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  if (line.size() < 2 || !line.ends_with("\r\n") || !valid_utf8(line)) return std::nullopt;
  line.remove_suffix(2);
  auto t = ascii::trim(line.substr(0, line.find(';')));
  // Fifteen hex digits are 60 bits, so the loop below cannot overflow. A leading "+" counts
  // towards the fifteen.
  if (t.empty() || t.size() > 15) return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Each replacement takes three bytes, so the result can be longer than the input and the reserve
// is only a first guess.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = text::decode_utf8(s, i);
    out.append(d.valid ? s.substr(i, d.length) : std::string_view("\xEF\xBF\xBD"));
    i += d.length;
  }
  return out;
}

IoError invalid_data(std::string text) { return IoError{io::IoKind::invalid_data, false, false, std::move(text)}; }
IoError unexpected_end(std::string text) { return IoError{io::IoKind::unexpected_eof, false, false, std::move(text)}; }

// May reset the buffer, so spans from unread() must not be used afterwards.
void ReadBuffer::consume(std::size_t n) {
  position_ += n;
  if (position_ >= buffer_.size()) {
    buffer_.resize(0);
    position_ = 0;
  }
}

void ReadBuffer::append(std::span<const std::uint8_t> bytes) {
  if (position_ > 0) {
    // Move the unread bytes to the front; the cut-off end is wiped by the shrink.
    std::size_t unread = buffer_.size() - position_;
    // The two ranges overlap when more bytes are unread than were consumed, which memcpy does not
    // allow.
    std::memmove(buffer_.data(), buffer_.data() + position_, unread);
    buffer_.resize(unread);
    position_ = 0;
  }
  if (buffer_.capacity() - buffer_.size() < bytes.size()) {
    // Doubling leaves room for later reads: 10 unread and 20 new bytes give a capacity of 60.
    auto bigger = SecretBytes::with_capacity(2 * (buffer_.size() + bytes.size()));
    bigger.append(buffer_.bytes());
    buffer_ = std::move(bigger);  // the old buffer is wiped as it is released
  }
  buffer_.append(bytes);
}

SecretBytes ReadBuffer::take(std::size_t n) {
  // The copy must come before consume(), which can empty the buffer. The caller keeps n within the
  // unread size.
  SecretBytes out(unread().first(n));
  consume(n);
  return out;
}

SecretBytes ReadBuffer::take_all() {
  SecretBytes out(unread());
  buffer_.clear();
  position_ = 0;
  return out;
}

Scanner::Scanner(std::vector<std::string> needles) : needles_(std::move(needles)) {
  std::size_t longest = 0;
  for (const auto& n : needles_) longest = std::max(longest, n.size());
  // With a longest needle of 16 bytes, 15 are kept: that is the most of an unfinished needle that
  // can have arrived already.
  keep_ = longest > 0 ? longest - 1 : 0;
}

// Returns the index of the first needle in list order, not the earliest in the stream. A needle
// shorter than the longest can be reported again by the next call while it still lies in the tail.
std::optional<std::size_t> Scanner::feed(std::span<const std::uint8_t> bytes) {
  // A needle that starts in the held tail ends within the first `keep_` new bytes, so only
  // those are copied behind the tail; the rest is searched where it lies (a large body's
  // piece was copied whole, and wiped, once per read).
  auto seam = SecretBytes::with_capacity(tail_.size() + std::min(keep_, bytes.size()));
  seam.append(tail_.bytes());
  seam.append(bytes.first(std::min(keep_, bytes.size())));
  // memmem, not string_view::find: find compares at every copy of the needle's first byte,
  // so a body made of that byte cost about 5 ms of CPU per MiB; memmem stays linear.
  auto holds = [](std::span<const std::uint8_t> text, const std::string& needle) {
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
  };
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < needles_.size() && !found; ++i) {
    const auto& n = needles_[i];
    // An empty needle would match any text.
    if (n.empty()) continue;
    if (holds(seam.bytes(), n) || holds(bytes, n)) found = i;
  }
  // The last `keep_` bytes of the tail and the new bytes together.
  if (bytes.size() >= keep_) {
    tail_ = SecretBytes(bytes.last(keep_));
  } else {
    // With 15 bytes to keep and 4 new ones, the last 11 of the old tail stay. This lets a needle
    // spread over three or more short reads be found.
    const std::size_t from_tail = std::min(tail_.size(), keep_ - bytes.size());
    auto tail = SecretBytes::with_capacity(from_tail + bytes.size());
    tail.append(tail_.bytes().last(from_tail));
    tail.append(bytes);
    tail_ = std::move(tail);
  }
  return found;
}

namespace {
echo::Replacer build_replacer(std::span<const ValuePair> pairs) {
  std::vector<echo::Pair> plain;
  std::vector<echo::Pattern> patterns;
  for (const auto& p : pairs) {
    // Pairs come from minted placeholders; another length is a programming error.
    assert(p.real != nullptr && !p.real->empty() && p.real->size() == p.placeholder.size() &&
           "a pair keeps the length");
    // Repeats the assert's test so that it also holds in builds with NDEBUG. A pair of unequal
    // lengths would break replacing in place.
    if (p.real == nullptr || p.real->empty() || p.real->size() != p.placeholder.size()) std::abort();
    // The value is cloned and the placeholder copied, so these entries do not depend on the
    // caller's pairs.
    plain.push_back(echo::Pair{p.real->clone(), echo::Bytes(p.placeholder.begin(), p.placeholder.end())});
    auto ph = std::span(reinterpret_cast<const std::uint8_t*>(p.placeholder.data()), p.placeholder.size());
    if (auto pattern = echo::Pattern::escaped(p.real->bytes(), ph)) patterns.push_back(std::move(*pattern));
  }
  return echo::Replacer(std::move(plain), std::move(patterns));
}
}  // namespace

Replacer::Replacer(std::span<const ValuePair> pairs) : inner_(build_replacer(pairs)) {}

bool Replacer::replace_all(std::span<const ValuePair> pairs, std::span<std::uint8_t> buffer) {
  // Builds a new replacer per call, so nothing is carried over between buffers, at the cost of
  // preparing the patterns each time.
  return build_replacer(pairs).replace_all(buffer);
}

// 26 bytes come out after "1a" and CR LF. Empty input would give a zero-size chunk, which ends a
// chunked body, so callers must skip empty pieces.
SecretBytes chunk_of(std::span<const std::uint8_t> bytes) {
  auto size = fmt::format("{:x}\r\n", bytes.size());
  auto out = SecretBytes::with_capacity(size.size() + bytes.size() + 2);
  out.append(size);
  out.append(bytes);
  out.append(std::string_view("\r\n"));
  return out;
}

std::optional<SecretBytes> Pieces::room() {
  std::unique_lock lock(mutex_);
  // Only the reading thread adds pieces, so the room found here is still there when it calls
  // push() after its read.
  changed_.wait(lock, [&] { return stopped_ || full_.size() < kDepth; });
  if (stopped_) return std::nullopt;
  if (free_.empty()) return SecretBytes();
  auto spare = std::move(free_.back());
  free_.pop_back();
  return spare;
}

void Pieces::push(SecretBytes piece) {
  std::lock_guard lock(mutex_);
  full_.push_back(std::move(piece));
  changed_.notify_all();
}

// Called once, after the last push. Pieces still queued remain available to the writer.
void Pieces::end(std::optional<io::IoError> error) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

std::optional<SecretBytes> Pieces::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || !full_.empty(); });
  // The end is reported only once the queue is empty, so bytes read before an error are still
  // written.
  if (full_.empty()) return std::nullopt;
  auto piece = std::move(full_.front());
  full_.pop_front();
  // Wakes a reader waiting in room(). Both sides share one condition variable, hence notify_all.
  changed_.notify_all();
  return piece;
}

void Pieces::give_back(SecretBytes spare) {
  std::lock_guard lock(mutex_);
  // No notification is needed, as room() waits for queue space and not for a spare. Spares beyond
  // kDepth are released.
  if (free_.size() < kDepth) free_.push_back(std::move(spare));
}

// Wakes a reader waiting in room(). One that is blocked in a stream read notices only at its next
// room() call, so the join after this can wait for that read.
void Pieces::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

// Final only after end(); the writer asks once it has joined the reader.
std::optional<io::IoError> Pieces::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace tovrel::broker::proxy::http1
