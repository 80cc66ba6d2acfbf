/*
 * Builds answers and writes them as HTTP/1 messages. Headers enter a Response through add_header,
 * which drops or converts the ones that describe framing, so that raw_print alone decides them.
 * raw_print asks choose_transfer_encoding for the framing, completes the header list, and sends
 * the head before the body. It inserts into the header list and moves the body out, so a response
 * can be printed only once.
 */
#include "relay/plainhttp/response.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace tovrel_relay::plainhttp {

namespace {

bool has_header(const Headers& headers, std::string_view name) { return header_value(headers, name).has_value(); }

// A header of our own making; every one of them passes the header checks.
Header own_header(std::string_view name, std::string_view value) { return *Header::from_bytes(name, value); }

// Concerns the body bytes only. A 304 still announces its Content-Length in the head, while
// raw_print separately strips the framing headers from 1xx and 204.
bool sends_no_body(StatusCode status) {
  auto code = status.value();
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Each read becomes one chunk, its size in hexadecimal: a full piece of 8192 bytes is announced as
// "2000".
IoResult<void> write_chunked(Writer& writer, Reader& body) {
  std::array<std::uint8_t, kAnswerChunk> piece{};
  for (;;) {
    auto n = body.read(piece);
    if (!n && n.error().kind == IoKind::interrupted) continue;
    // Returning without the final zero chunk lets the client see that the body was cut short.
    if (!n) return std::unexpected(n.error());
    // An empty read must not be written as a chunk, because a chunk of size 0 is the end mark.
    if (*n == 0) break;
    if (auto w = writer.write_str(fmt::format("{:x}\r\n", *n)); !w) return w;
    if (auto w = writer.write_all({piece.data(), *n}); !w) return w;
    if (auto w = writer.write_str("\r\n"); !w) return w;
  }
  return writer.write_str("0\r\n\r\n");
}

IoResult<void> write_identity(Writer& writer, Reader& body, std::size_t length) {
  // Small answers get a buffer of their own size: 5 bytes for a length of 5, and 65536 at most.
  std::vector<std::uint8_t> piece(std::min(length, kIdentityPiece));
  while (length > 0) {
    // Never asks for more than is still owed, so a body longer than its announced length is cut
    // there and cannot spill into the next answer.
    auto n = body.read({piece.data(), std::min(length, piece.size())});
    if (!n && n.error().kind == IoKind::interrupted) continue;
    if (!n) return std::unexpected(n.error());
    // The head has already promised the full length, so an early end has to be an error;
    // write_answer then does not reuse the connection.
    if (*n == 0) return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "the body ended before its length"});
    if (auto w = writer.write_all({piece.data(), *n}); !w) return w;
    length -= *n;
  }
  return {};
}

}  // namespace

Response::Response(StatusCode status, Headers headers, std::unique_ptr<Reader> body,
                   std::optional<std::size_t> data_length)
    : status_(status), body_(std::move(body)), data_length_(data_length) {
  headers_.reserve(16);
  // Runs after data_length_ was set, so a valid Content-Length among the headers overrides the
  // data_length argument.
  for (auto& header : headers) add_header(std::move(header));
}

Response Response::from_string(std::string_view text) {
  Headers headers;
  headers.push_back(own_header("Content-Type", "text/plain; charset=UTF-8"));
  return Response(200, std::move(headers), std::make_unique<MemoryReader>(text), text.size());
}

Response Response::from_file(tovrel::files::UniqueFd file) {
  std::optional<std::size_t> length;
  struct stat st {};
  // A failed fstat is not fatal: with no length, raw_print sends the file chunked or reads it into
  // memory first.
  if (::fstat(file.get(), &st) == 0 && st.st_size >= 0) length = static_cast<std::size_t>(st.st_size);
  return Response(200, {}, std::make_unique<FileReader>(std::move(file)), length);
}

Response Response::new_empty(StatusCode status) { return Response(status, {}, std::make_unique<EmptyReader>(), 0); }

void Response::add_header(Header header) {
  const auto& field = header.field();
  if (field.equiv("Connection")) {
    // The comparison is exact, so "Close" is dropped as well. Request::keeps_connection relies on
    // a stored Connection header meaning close.
    if (header.value() == "close") headers_.push_back(std::move(header));
    return;
  }
  if (field.equiv("Trailer") || field.equiv("Transfer-Encoding") || field.equiv("Upgrade")) return;
  if (field.equiv("Content-Length")) {
    std::string_view value = header.value();
    // One leading plus is tolerated: "+5" gives 5.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (auto length = parse_digits(value)) {
      // The last valid value wins, and a refused one leaves the earlier length alone. The header
      // itself is not stored, since raw_print writes its own.
      data_length_ = static_cast<std::size_t>(*length);
    }
    return;
  }
  if (field.equiv("Content-Type")) {
    for (auto& existing : headers_) {
      if (existing.field().equiv("Content-Type")) {
        // Takes over the old header's position, so later headers keep their order, and brings its
        // own spelling of the name.
        existing = std::move(header);
        return;
      }
    }
  }
  headers_.push_back(std::move(header));
}

IoResult<void> Response::raw_print(Writer& writer, HttpVersion version, const Headers& request_headers, bool no_body,
                                   std::optional<std::string_view> upgrade) {
  auto framing = choose_transfer_encoding(status_, request_headers, version, data_length_,
                                          chunked_threshold_.value_or(kChunkedThreshold));
  // Each of these inserts goes to the front, so the last one inserted is sent first: Server before
  // Date, and for an upgrade Connection, Upgrade, Server, Date.
  if (!has_header(headers_, "Date")) headers_.insert(headers_.begin(), build_date_header());
  if (!has_header(headers_, "Server")) headers_.insert(headers_.begin(), own_header("Server", kServerToken));
  // RFC 9110 forbids Content-Length on interim answers and on 204.
  if (status_.value() < 200 || status_.value() == 204) framing = TransferEncoding::none;
  if (upgrade) {
    if (auto header = Header::from_bytes("Upgrade", *upgrade)) headers_.insert(headers_.begin(), std::move(*header));
    headers_.insert(headers_.begin(), own_header("Connection", "upgrade"));
    // What follows an upgrade head belongs to the new protocol, so no length or coding may be
    // announced.
    framing = TransferEncoding::none;
  }

  auto length = data_length_;
  std::unique_ptr<Reader> body = std::move(body_);
  if (!body) body = std::make_unique<EmptyReader>();
  // Content-Length stands in the head, so a body of unknown length must be read whole before
  // anything is written. A read error here leaves the output untouched, at the price of holding
  // the entire body in memory.
  if (!length && framing == TransferEncoding::identity) {
    std::vector<std::uint8_t> bytes;
    if (auto read = body->read_to_end(bytes); !read) return read;
    length = bytes.size();
    body = std::make_unique<MemoryReader>(std::move(bytes));
  }
  // Decided apart from the framing: an answer to HEAD carries the same framing header as the full
  // answer and stops after the head.
  bool body_sent = !no_body && !sends_no_body(status_);

  if (framing == TransferEncoding::chunked) {
    headers_.push_back(own_header("Transfer-Encoding", "chunked"));
  } else if (framing == TransferEncoding::identity) {
    headers_.push_back(own_header("Content-Length", std::to_string(*length)));
  }
  if (auto head = write_message_header(writer, version, status_, headers_); !head) return head;
  if (!body_sent) return {};
  switch (framing) {
    case TransferEncoding::chunked: return write_chunked(writer, *body);
    case TransferEncoding::identity: return *length >= 1 ? write_identity(writer, *body, *length) : IoResult<void>{};
    case TransferEncoding::none: return {};
  }
  return {};
}

IoResult<void> write_message_header(Writer& writer, HttpVersion version, StatusCode status, const Headers& headers) {
  // One write for the whole head: the writer's lock is taken once.
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version.major, version.minor, status.value(),
                                 status.default_reason_phrase());
  for (const auto& header : headers) {
    head += header.name();
    head += ": ";
    head += header.value();
    head += "\r\n";
  }
  head += "\r\n";
  return writer.write_str(head);
}

// The checks run in order of strength: version, then status, then the client's TE, then the size.
// An earlier match hides the later ones.
TransferEncoding choose_transfer_encoding(StatusCode status, const Headers& request_headers, HttpVersion version,
                                          std::optional<std::size_t> data_length, std::size_t threshold) {
  // HTTP/1.0 has no chunked coding, so even a body of unknown length needs a Content-Length.
  if (version.major < 1 || (version.major == 1 && version.minor == 0)) return TransferEncoding::identity;
  if (status.value() < 200 || status.value() == 204) return TransferEncoding::identity;
  if (auto te = header_value(request_headers, "TE")) {
    auto pairs = parse_header_value(*te);
    // A stable insertion sort, highest q first: a q that is not a number compares equal to
    // every other, which no ordering of the standard sorts may be given.
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      // The strict comparison keeps codings of equal q in the order the client sent them.
      for (std::size_t j = i; j > 0 && pairs[j - 1].q < pairs[j].q; --j) std::swap(pairs[j - 1], pairs[j]);
    }
    for (const auto& pair : pairs) {
      // A q of 0 refuses a coding. If no listed coding is usable, the size rule below decides.
      if (pair.q <= 0) continue;
      if (tovrel::ascii::iequals(pair.token, "chunked")) return TransferEncoding::chunked;
      if (tovrel::ascii::iequals(pair.token, "identity")) return TransferEncoding::identity;
    }
  }
  // The threshold is inclusive: with 32768, a body of 32767 bytes gets a length and one of 32768
  // goes chunked.
  if (!data_length || *data_length >= threshold) return TransferEncoding::chunked;
  return TransferEncoding::identity;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // Fixed English names, indexed from 0 by tm_wday (Sunday first) and tm_mon, keep the date
  // independent of the process locale.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto seconds = std::chrono::system_clock::to_time_t(when);
  // gmtime_r fills this local struct, so threads formatting dates at the same time share no
  // buffer.
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Header build_date_header() { return own_header("Date", http_date(std::chrono::system_clock::now())); }

}  // namespace tovrel_relay::plainhttp
