/*
 * Turns the bytes of one connection into a checked Request and a Response back into bytes.
 * read_request gathers input until the blank line, then runs request_line, header_lines and
 * framing in that order, because framing needs the method and the stored headers, and reads the
 * body last. A failure carries a kind to answer with, or none when the stream ended or timed out.
 * read_request sets its own deadlines on the transport, while write_response works under the one
 * its caller has set.
 */
#include "desktop/companion_server/http.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tovrel::companion::http {
namespace {

using wire::ErrorKind;

std::unexpected<ReadFailure> fail(ErrorKind kind) { return std::unexpected(ReadFailure{kind}); }
std::unexpected<ReadFailure> closed() { return std::unexpected(ReadFailure{std::nullopt}); }

// The characters HTTP allows in a token. Spaces, colons and brackets are not among them, so the
// method "G(T" fails.
constexpr bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, token_char); }

// Strips only spaces and tabs, and returns a view into the caller's text, so a value of blanks
// becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, whatever the locale, so header names can later be compared with
// plain equality.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The request line: three parts between single spaces.
std::expected<void, ReadFailure> request_line(std::string_view line, Request& request) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return fail(ErrorKind::BadRequest);
  const auto second = line.find(' ', first + 1);
  // A third space is refused: in "GET  /v1/status HTTP/1.1" the first two are at 3 and 4, and the
  // one before the version makes a third.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return fail(ErrorKind::BadRequest);
  }
  const auto method = line.substr(0, first);
  const auto target = line.substr(first + 1, second - first - 1);
  const auto version = line.substr(second + 1);
  if (method.size() > kMaxMethod || !token(method)) return fail(ErrorKind::BadRequest);
  // The empty test comes first because front() on an empty view is undefined.
  if (target.empty() || target.size() > kMaxTarget || target.front() != '/') return fail(ErrorKind::BadRequest);
  if (version != "HTTP/1.1") return fail(ErrorKind::BadRequest);
  request.method = std::string(method);
  request.target = std::string(target);
  return {};
}

// Splits the text after the request line at each CR LF. The last header has no CR LF of its own,
// since the head was cut before the blank line, so a failed search means "the rest is one line".
std::expected<void, ReadFailure> header_lines(std::string_view rest, Request& request) {
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // Tested before the line is stored: 64 headers pass and the 65th is refused.
    if (request.headers.size() == kMaxHeaders) return fail(ErrorKind::BadRequest);
    // A leading space or tab would continue the previous header's value; such folded lines are
    // refused, not joined.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return fail(ErrorKind::BadRequest);
    // Splitting at CR LF leaves a lone CR or LF inside the line. It is refused, since another
    // reader could take it for a line end.
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail(ErrorKind::BadRequest);
    const auto colon = line.find(':');
    // The name must be a token right up to the colon, so an empty name or a space before the colon
    // fails too.
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return fail(ErrorKind::BadRequest);
    // Copies both parts, because `line` points into the read buffer, which goes away when
    // read_request returns.
    request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return {};
}

// One content length at most, no transfer coding, no repeated header of ours.
std::expected<void, ReadFailure> framing(Request& request) {
  std::optional<std::string_view> length;
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& [name, value] = request.headers[i];
    if (name == "transfer-encoding") return fail(ErrorKind::BadRequest);
    if (name == "content-length" || name.starts_with("x-tovrel-")) {
      // Looks back over the earlier headers, at most 63 of them. Two equal content lengths are
      // refused as well; a header such as accept may repeat.
      for (std::size_t j = 0; j < i; ++j) {
        if (request.headers[j].first == name) return fail(ErrorKind::BadRequest);
      }
    }
    if (name == "content-length") length = value;
  }
  if (!length) return {};
  // Digits only, so "+2" fails. Ten digits reach at most 9999999999, which fits 64 bits, so the
  // conversion below cannot overflow and its result needs no check.
  if (length->empty() || length->size() > 10 || !std::ranges::all_of(*length, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(ErrorKind::BadRequest);
  }
  std::uint64_t value = 0;
  std::from_chars(length->data(), length->data() + length->size(), value);
  if (value > kMaxBody) return fail(ErrorKind::TooLarge);
  // A GET or DELETE may state a length of 0 but not carry a body.
  if ((request.method == "GET" || request.method == "DELETE") && value > 0) return fail(ErrorKind::BadRequest);
  request.content_length = static_cast<std::size_t>(value);
  return {};
}

}  // namespace

io::IoResult<void> TimedSocket::arm() const {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
  // The cast drops fractions, so less than one microsecond counts as none. A socket time limit of
  // zero would mean no limit, so it must not reach the calls below.
  if (left.count() <= 0) return std::unexpected(io::IoError{io::IoKind::timed_out, false, false, "deadline passed"});
  if (auto set = socket_.set_read_timeout(left); !set) return set;
  return socket_.set_write_timeout(left);
}

io::IoResult<std::size_t> TimedSocket::read_some(std::span<std::uint8_t> out) {
  if (auto armed = arm(); !armed) return std::unexpected(armed.error());
  return socket_.read_some(out);
}

io::IoResult<void> TimedSocket::write_all(std::span<const std::uint8_t> data) {
  if (auto armed = arm(); !armed) return armed;
  return socket_.write_all(data);
}

// The view points into this request's own strings and lasts only as long as they do.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

Response Response::error(wire::ErrorKind kind) { return {wire::ErrorBody::of(kind).to_json(), wire::status(kind)}; }

std::expected<Request, ReadFailure> read_request(Transport& transport, const Timeouts& timeouts) {
  transport.set_deadline(Clock::now() + timeouts.head);
  std::vector<std::uint8_t> buffer;
  std::array<std::uint8_t, kReadSize> chunk{};
  std::size_t head_end = 0;
  for (;;) {
    auto n = transport.read_some(chunk);
    // An error, a passed deadline and the end of the stream are treated alike: no answer.
    if (!n || *n == 0) return closed();
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    if (buffer.size() >= 4) {
      // The view is rebuilt after each read, as inserting may move the buffer. Searching from the
      // start also finds an end that was split between two reads.
      const std::string_view seen(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      if (const auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
        head_end = at;
        break;
      }
    }
    // Comes after the search, so a head of 8188 bytes plus its four end bytes, 8192 in all, still
    // passes.
    if (buffer.size() >= kMaxHeadBuffer) return fail(ErrorKind::TooLarge);
  }
  // The last read can take the buffer past its limit with the end inside it, so the head's own
  // length is tested as well.
  if (head_end > kMaxHead) return fail(ErrorKind::TooLarge);
  const std::string_view head(reinterpret_cast<const char*>(buffer.data()), head_end);
  const bool printable = std::ranges::all_of(head, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E);
  });
  if (!printable) return fail(ErrorKind::BadRequest);

  Request request;
  const auto line_end = head.find("\r\n");
  if (auto line = request_line(head.substr(0, line_end), request); !line) return std::unexpected(line.error());
  if (line_end != std::string_view::npos) {
    if (auto headers = header_lines(head.substr(line_end + 2), request); !headers) {
      return std::unexpected(headers.error());
    }
  }
  if (auto framed = framing(request); !framed) return std::unexpected(framed.error());

  // The body gets its own time, counted from here, however long the head took.
  transport.set_deadline(Clock::now() + timeouts.body);
  const std::size_t body_start = head_end + 4;
  request.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(body_start), buffer.end());
  while (request.body.size() < request.content_length) {
    // Asks for no more than is missing, so the loop cannot read past the announced body.
    const std::size_t want = std::min(kReadSize, request.content_length - request.body.size());
    auto n = transport.read_some(std::span(chunk.data(), want));
    if (!n || *n == 0) return closed();
    request.body.insert(request.body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Only ever cuts, as the loop has filled the body up to its length: "{}trailing" with length 2
  // becomes "{}". Without a content length the body ends up empty.
  request.body.resize(request.content_length);
  return request;
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    // Covers 500 and any status not listed; the number itself is still sent as given.
    default: return "Internal Server Error";
  }
}

io::IoResult<void> write_response(Transport& transport, const Response& response) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      response.status, reason(response.status), response.body.size());
  // Head and body go out in one write, and the length above counts the body's bytes.
  out += response.body;
  return transport.write_all(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

}  // namespace tovrel::companion::http
