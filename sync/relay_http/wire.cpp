#include "sync/relay_http/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel::sync::relay_http {
namespace {

using namespace std::chrono_literals;
using io::IoError;
using io::IoKind;

constexpr auto kStepCap = 60s;
constexpr std::string_view kUserAgent = "tovrel-sync/1";

IoError io_fault(IoKind kind, const char* what) { return IoError{kind, false, false, what}; }

bool printable(std::string_view text, char lowest) {
  return std::all_of(text.begin(), text.end(), [lowest](char c) { return c >= lowest && c <= 0x7e; });
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decimal or hexadecimal with at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string content_length(const RequestBody& body) {
  if (const auto* json = std::get_if<JsonBody>(&body)) return std::to_string(json->bytes.size());
  if (const auto* file = std::get_if<FileBody>(&body)) return std::to_string(file->size);
  return "0";
}

std::optional<std::string_view> content_type(const RequestBody& body) {
  if (std::holds_alternative<JsonBody>(body)) return "application/json";
  if (std::holds_alternative<FileBody>(body)) return "application/octet-stream";
  return std::nullopt;
}

// The head text starts with a status line; the answer's version, status and headers.
struct ParsedHead {
  bool http11 = false;
  std::uint16_t status = 0;
};

HttpResult<ParsedHead> parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::unexpected(HttpError::Invalid);
  auto version = line.substr(0, space);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(HttpError::Invalid);
  auto rest = line.substr(space + 1);
  auto code = parse_unsigned(rest.substr(0, rest.find(' ')), 10);
  if (!code || *code < 100 || *code > 599) return std::unexpected(HttpError::Invalid);
  return ParsedHead{version == "HTTP/1.1", static_cast<std::uint16_t>(*code)};
}

HttpResult<std::vector<Header>> parse_header_lines(std::string_view lines) {
  std::vector<Header> headers;
  while (!lines.empty()) {
    auto end = lines.find("\r\n");
    auto line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(HttpError::Invalid);
    headers.emplace_back(ascii::to_lower(ascii::trim(line.substr(0, colon))),
                         std::string(ascii::trim(line.substr(colon + 1))));
  }
  return headers;
}

}  // namespace

HttpResult<SecretBytes> request_head(std::string_view origin, const Request& request, bool close) {
  const auto& path = request.path;
  if (path.empty() || path.front() != '/' || !printable(path, 0x21)) return std::unexpected(HttpError::Invalid);
  std::string_view host = origin;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  if (request.token != nullptr && (request.token->empty() || !printable(request.token->view(), 0x21))) {
    return std::unexpected(HttpError::Invalid);
  }
  for (const auto& [name, value] : request.headers) {
    if (value.empty() || !printable(value, 0x20)) return std::unexpected(HttpError::Invalid);
  }
  const auto length = content_length(request.body);
  const auto type = content_type(request.body);

  // Name and value pairs in wire order; the bearer value is written in two pieces so that
  // no second copy of the token is made.
  struct Line {
    std::string_view name, value, more;
  };
  std::vector<Line> lines;
  lines.reserve(request.headers.size() + 6);
  lines.push_back({"Host", host, {}});
  if (request.token != nullptr) lines.push_back({"Authorization", "Bearer ", request.token->view()});
  if (type) lines.push_back({"Content-Type", *type, {}});
  lines.push_back({"Content-Length", length, {}});
  for (const auto& [name, value] : request.headers) lines.push_back({name.text(), value, {}});
  lines.push_back({"User-Agent", kUserAgent, {}});
  if (close) lines.push_back({"Connection", "close", {}});

  const auto method = request.method.text();
  std::size_t size = method.size() + path.size() + 14;
  for (const auto& l : lines) size += l.name.size() + l.value.size() + l.more.size() + 4;
  auto head = SecretBytes::with_capacity(size);
  head.append(method);
  head.append(" ");
  head.append(path);
  head.append(" HTTP/1.1\r\n");
  for (const auto& l : lines) {
    head.append(l.name);
    head.append(": ");
    head.append(l.value);
    head.append(l.more);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

HttpResult<bool> write_request(Conn& conn, const SecretBytes& head, const Request& request,
                               const files::UniqueFd* file) {
  if (!conn.write_all(head.bytes())) return std::unexpected(HttpError::Interrupted);
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    if (!conn.write_all(json->bytes.bytes())) return false;
  } else if (std::holds_alternative<FileBody>(request.body) && file != nullptr) {
    auto chunk = SecretBytes::zeroed(kFileChunk);
    for (;;) {
      ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(HttpError::Interrupted);
      if (n == 0) break;
      auto left = request.deadline ? *request.deadline - Clock::now() : Clock::duration(kStepCap);
      if (left <= Clock::duration::zero()) return false;
      if (!conn.set_write_timeout(step_limit(left, kStepCap))) return false;
      if (!conn.write_all(chunk.bytes().first(static_cast<std::size_t>(n)))) return false;
    }
  }
  if (!conn.flush()) return false;
  return true;
}

Source::Source(Conn& conn, SecretBytes buffer) : buffer_(std::move(buffer)), conn_(&conn) {
  if (buffer_.capacity() < kAnswerBufferCapacity) buffer_.reserve(kAnswerBufferCapacity);
}

io::IoResult<bool> Source::fill() {
  if (position_ != 0) {
    const auto unread_bytes = buffer_.size() - position_;
    std::memmove(buffer_.data(), buffer_.data() + position_, unread_bytes);
    buffer_.resize(unread_bytes);
    position_ = 0;
  }
  if (deadline_) {
    auto left = *deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(io_fault(IoKind::timed_out, "deadline"));
    if (!conn_->set_read_timeout(step_limit(left, kStepCap))) {
      return std::unexpected(io_fault(IoKind::timed_out, "read limit"));
    }
  }
  std::array<std::uint8_t, kReadStep> scratch{};
  auto n = conn_->read(scratch);
  if (n && *n > 0) buffer_.append(std::span<const std::uint8_t>(scratch).first(*n));
  wipe(scratch.data(), scratch.size());
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

io::IoResult<std::string> Source::line(std::size_t limit) {
  for (;;) {
    auto text = as_text(unread());
    if (auto end = text.find("\r\n"); end != std::string_view::npos) {
      std::string out(text.substr(0, end));
      position_ += end + 2;
      return out;
    }
    if (text.size() > limit) return std::unexpected(io_fault(IoKind::invalid_data, "line too long"));
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(io_fault(IoKind::unexpected_eof, "the answer ended early"));
  }
}

io::IoResult<std::size_t> Source::take(std::span<std::uint8_t> out) {
  if (unread().empty()) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return 0;
  }
  auto n = std::min(out.size(), unread().size());
  std::memcpy(out.data(), unread().data(), n);
  position_ += n;
  return n;
}

HttpResult<AnswerHead> read_head(Conn& conn, SecretBytes received, Clock::time_point head_deadline,
                                 std::optional<Clock::time_point> deadline) {
  // On every way out the source, and with it every answer byte, is wiped.
  Source source(conn, std::move(received));
  for (;;) {
    auto text = as_text(source.unread());
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (text.size() > kMaxAnswerHead) return std::unexpected(HttpError::Invalid);
      auto left = head_deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::unexpected(HttpError::Interrupted);
      if (!conn.set_read_timeout(step_limit(left, kStepCap))) return std::unexpected(HttpError::Interrupted);
      auto more = source.fill();
      if (!more || !*more) return std::unexpected(HttpError::Interrupted);
      continue;
    }
    auto head_text = text.substr(0, end);
    if (!text::is_valid_utf8(head_text)) return std::unexpected(HttpError::Invalid);
    auto line_end = head_text.find("\r\n");
    auto status = parse_status_line(head_text.substr(0, line_end));
    if (!status) return std::unexpected(status.error());
    if (status->status < 200) {
      // An interim answer: its headers are not read.
      source.skip(end + 4);
      continue;
    }
    auto headers = parse_header_lines(line_end == std::string_view::npos ? std::string_view()
                                                                          : head_text.substr(line_end + 2));
    if (!headers) return std::unexpected(headers.error());
    source.skip(end + 4);
    if (!conn.set_read_timeout()) return std::unexpected(HttpError::Interrupted);
    source.set_deadline(deadline);
    bool keep_alive = status->http11 && !asks_close(*headers);
    return AnswerHead{status->status, std::move(*headers), std::move(source), keep_alive};
  }
}

bool asks_close(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "connection") continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      if (ascii::iequals(ascii::trim(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

HttpResult<BodyFraming> body_kind(std::uint16_t status, const std::vector<Header>& headers) {
  if (status == 204 || status == 304) return LengthFraming{0};
  for (const auto& [name, value] : headers) {
    if (name != "transfer-encoding") continue;
    if (!ascii::iequals(value, "chunked")) return std::unexpected(HttpError::Invalid);
    return ChunkedFraming{};
  }
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    auto length = parse_unsigned(value, 10);
    if (!length) return std::unexpected(HttpError::Invalid);
    return LengthFraming{*length};
  }
  return UntilCloseFraming{};
}

BodyReader::BodyReader(BodyFraming framing, Source source) : framing_(framing), source_(std::move(source)) {
  if (const auto* length = std::get_if<LengthFraming>(&framing_)) left_ = length->length;
}

io::IoResult<std::size_t> BodyReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || done_) return 0;
  if (std::holds_alternative<LengthFraming>(framing_)) {
    if (left_ == 0) {
      done_ = true;
      return 0;
    }
    auto n = source_.take(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_))));
    if (!n) return n;
    if (*n == 0) return std::unexpected(io_fault(IoKind::unexpected_eof, "the body ended early"));
    left_ -= *n;
    return n;
  }
  if (std::holds_alternative<UntilCloseFraming>(framing_)) {
    auto n = source_.take(out);
    if (n && *n == 0) {
      // Over TLS only a closing alert proves the end: a dropped connection may have cut it.
      if (source_.conn().cut()) return std::unexpected(io_fault(IoKind::unexpected_eof, "the body was cut"));
      done_ = true;
    }
    return n;
  }
  return read_chunked(out);
}

io::IoResult<std::size_t> BodyReader::read_chunked(std::span<std::uint8_t> out) {
  if (chunk_left_ == 0) {
    auto size_line = source_.line(kMaxChunkLine);
    if (!size_line) return std::unexpected(size_line.error());
    if (!text::is_valid_utf8(*size_line)) return std::unexpected(io_fault(IoKind::invalid_data, "chunk size"));
    auto size = parse_unsigned(ascii::trim(std::string_view(*size_line).substr(0, size_line->find(';'))), 16);
    if (!size) return std::unexpected(io_fault(IoKind::invalid_data, "chunk size"));
    if (*size == 0) {
      std::size_t trailer = 0;
      for (;;) {
        auto line = source_.line(kMaxAnswerHead);
        if (!line) return std::unexpected(line.error());
        if (line->empty()) break;
        trailer += line->size() + 2;
        if (trailer > kMaxTrailer) return std::unexpected(io_fault(IoKind::invalid_data, "trailer too long"));
      }
      done_ = true;
      return 0;
    }
    chunk_left_ = *size;
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), chunk_left_));
  auto n = source_.take(out.first(want));
  if (!n) return n;
  if (*n == 0) return std::unexpected(io_fault(IoKind::unexpected_eof, "the chunk ended early"));
  chunk_left_ -= *n;
  if (chunk_left_ == 0) {
    auto end = source_.line(2);
    if (!end) return std::unexpected(end.error());
    if (!end->empty()) return std::unexpected(io_fault(IoKind::invalid_data, "chunk end"));
  }
  return n;
}

bool BodyReader::whole() const {
  return done_ && !std::holds_alternative<UntilCloseFraming>(framing_) && source_.unread().empty();
}

HttpResult<SecretBytes> read_limited(BodyReader& reader) {
  auto body = SecretBytes::with_capacity(kAnswerBufferCapacity);
  std::array<std::uint8_t, kReadStep> scratch{};
  HttpResult<SecretBytes> result = std::unexpected(HttpError::Interrupted);
  for (;;) {
    auto n = reader.read(scratch);
    if (!n) break;
    if (*n == 0) {
      result = std::move(body);
      break;
    }
    if (body.size() + *n > kMaxAnswerBody) {
      result = std::unexpected(HttpError::Invalid);
      break;
    }
    body.append(std::span<const std::uint8_t>(scratch).first(*n));
  }
  wipe(scratch.data(), scratch.size());
  return result;
}

bool repeatable(const Request& request) {
  auto method = request.method.text();
  return (method == "GET" || method == "HEAD") && std::holds_alternative<EmptyBody>(request.body);
}

}  // namespace tovrel::sync::relay_http
