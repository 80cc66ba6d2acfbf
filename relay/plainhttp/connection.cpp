/*
 * Turns the bytes of one client connection into requests, and writes the answers for heads that
 * can't become one. ClientConnection::next() waits for traffic once a request was served, reads a
 * head line by line, checks it, and hands the current reader and a writer to new_request. Each
 * pass takes its places from the reader and writer chains in reading order, so answers follow that
 * order. An error while reading or a refused head sets no_more_requests_, after which next()
 * yields nothing. A major version above 1 is answered here and reading goes on.
 */
#include "relay/plainhttp/connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/ascii.hpp"

namespace tovrel_relay::plainhttp {

namespace {

constexpr std::string_view kBadHeadBody =
    R"({"ok":false,"error":{"code":"invalid_request","message":"The HTTP headers or framing are not valid."}})";
constexpr std::string_view kExpectationBody =
    R"({"ok":false,"error":{"code":"invalid_request","message":"The server meets no expectation but 100-continue."}})";
constexpr std::string_view kVersionBody = "This server only supports HTTP versions 1.0 and 1.1";

// Matched whole and case-sensitively, so "http/1.1" and "HTTP/1.2" are bad request lines. 2.0 and
// 3.0 are listed so that they parse and next() can answer them with 505 instead of 400.
constexpr std::array<std::pair<std::string_view, HttpVersion>, 5> kVersions = {{
    {"HTTP/0.9", {0, 9}},
    {"HTTP/1.0", {1, 0}},
    {"HTTP/1.1", {1, 1}},
    {"HTTP/2.0", {2, 0}},
    {"HTTP/3.0", {3, 0}},
}};

// The kind is invalid_data, and next() answers only timed_out: a line refused this way ends the
// connection without a word.
std::unexpected<IoError> invalid_input(const char* text) {
  return std::unexpected(IoError{IoKind::invalid_data, false, false, text});
}

// A failure answer in the relay's JSON error form, after which the connection ends.
Response json_failure(StatusCode status, std::string_view body) {
  // Callers must also stop reading the connection, since the answer promises its end. The bodies
  // passed in are constants that live as long as the program.
  Headers headers;
  headers.push_back(*Header::from_bytes("Content-Type", "application/json"));
  headers.push_back(*Header::from_bytes("Cache-Control", "no-store"));
  headers.push_back(*Header::from_bytes("Connection", "close"));
  return Response(status, std::move(headers), std::make_unique<MemoryReader>(body), body.size());
}

Response bad_head_answer() { return json_failure(400, kBadHeadBody); }

// RFC 9112, section 3.2: an HTTP/1.1 request names exactly one Host, an older one at most one;
// two would let a proxy in front and this server read different targets.
bool host_count_fits(const Headers& headers, HttpVersion version) {
  // Counts header lines, not distinct values: "Host: a" and "host: a" make two and are refused in
  // HTTP/1.0 as well.
  const auto hosts = std::count_if(headers.begin(), headers.end(), [](const Header& header) { return header.field().equiv("Host"); });
  return hosts == 1 || (hosts == 0 && version != HttpVersion{1, 1});
}

// An answer after which the connection ends says so (RFC 9112, section 9.6).
Response closing(StatusCode status) {
  auto response = Response::new_empty(status);
  response.add_header(*Header::from_bytes("Connection", "close"));
  return response;
}

// Presence alone counts, so even "Content-Length: 0" makes an upgrade request a bad head.
bool has_body_headers(const Headers& headers) {
  return header_value(headers, "Content-Length") || header_value(headers, "Transfer-Encoding");
}

// Whether the connection ends after this request, by what the request says of itself.
bool last_request(const Request& request) {
  if (asks_upgrade(request.headers())) return true;
  // The value is searched as lower-case text, and "close" is looked for first: "keep-alive, close"
  // ends the connection. HTTP/1.0 ends by default and needs "keep-alive" to go on; other versions
  // go on unless told to close.
  auto connection = header_value(request.headers(), "Connection");
  auto lowered = connection ? tovrel::ascii::to_lower(*connection) : std::string();
  if (connection && lowered.find("close") != std::string::npos) return true;
  return request.version() == HttpVersion{1, 0} &&
         (!connection || (lowered.find("close") == std::string::npos && lowered.find("keep-alive") == std::string::npos));
}

}  // namespace

IoResult<std::string> read_next_line(Reader& in) {
  std::string line;
  bool after_cr = false;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = in.read({&byte, 1});
    if (!n) {
      // An interrupted read is retried with the partial line kept.
      if (n.error().kind == IoKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "Unexpected EOF"});
    if (byte == '\n') {
      if (!after_cr) return invalid_input("bare LF in HTTP line");
      // The last byte is the CR here, because after_cr is set only when one was just stored.
      line.pop_back();
      for (char c : line) {
        if (static_cast<unsigned char>(c) >= 0x80) return invalid_input("Header is not in ASCII");
      }
      return line;
    }
    if (after_cr) return invalid_input("bare CR in HTTP line");
    // The CR is stored too and counts here: after 8191 bytes it still fits as the 8192nd, and the
    // LF is handled above. After 8192 bytes the CR itself is refused.
    if (line.size() >= kLineLimit) return invalid_input("header line too large");
    line.push_back(static_cast<char>(byte));
    after_cr = byte == '\r';
  }
}

std::optional<RequestLine> parse_request_line(std::string_view line) {
  line = tovrel::ascii::trim(line);
  std::array<std::string_view, 3> pieces{};
  std::size_t count = 0;
  for (;;) {
    auto space = line.find(' ');
    // A piece after the version is refused: a proxy in front may read such a line otherwise.
    if (count == pieces.size()) return std::nullopt;
    // Each single space ends a piece, so "GET  /a HTTP/1.1" gives "GET", "" and "/a", and the
    // version left over is refused as a fourth piece.
    pieces[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (count < 3) return std::nullopt;
  auto method = Method::from_str(pieces[0]);
  if (!method) return std::nullopt;
  for (const auto& [text, version] : kVersions) {
    if (pieces[2] == text) return RequestLine{std::move(*method), std::string(pieces[1]), version};
  }
  return std::nullopt;
}

HeadResult read_request_head(Reader& in) {
  auto line = read_next_line(in);
  if (!line) return line.error();
  auto request_line = parse_request_line(*line);
  if (!request_line) return BadRequestLine{};
  auto version = request_line->version;

  Headers headers;
  std::size_t bytes = 0;
  for (;;) {
    auto header_line = read_next_line(in);
    if (!header_line) return header_line.error();
    if (header_line->empty()) break;
    // Added before the bounds are tested, so the line that would cross the limit is refused and
    // not stored.
    bytes += header_line->size() + 2;
    // A line starting with white space would fold onto the one before it.
    if (headers.size() >= kMaxHeaderLines || bytes > kMaxHeaderBytes || header_line->front() == ' ' ||
        header_line->front() == '\t') {
      return BadHead{version};
    }
    auto header = Header::from_str(*header_line);
    if (!header) return BadHead{version};
    headers.push_back(std::move(*header));
  }
  if (asks_upgrade(headers) && (request_line->method.kind() != Method::Kind::Get || has_body_headers(headers))) {
    return BadHead{version};
  }
  // Other major versions skip the Host rule: a 2.0 or 3.0 head without Host must still reach the
  // 505 answer in next().
  if (version.major == 1 && !host_count_fits(headers, version)) return BadHead{version};
  return RequestHead{std::move(*request_line), std::move(headers)};
}

ClientConnection::ClientConnection(std::unique_ptr<Writer> write_half, std::unique_ptr<Reader> read_half,
                                   std::optional<tovrel::io::SocketAddr> peer, std::shared_ptr<Deadline> deadline,
                                   std::shared_ptr<const PeerProbe> probe)
    : peer_(std::move(peer)),
      deadline_(std::move(deadline)),
      probe_(std::move(probe)),
      readers_(std::make_unique<BufferedInput>(std::move(read_half))),
      writers_(std::make_shared<SharedOutput>(std::move(write_half))) {
  // Set in the body because head_reader_ is declared, and so initialised, before readers_; an
  // initialiser would use the builder before it exists.
  head_reader_ = readers_.next();
}

void ClientConnection::answer_failure(HttpVersion version, Response response) {
  auto writer = writers_.next();
  // The connection ends after a failure answer: its write errors change nothing.
  if (response.raw_print(*writer, version, {}, false, std::nullopt)) (void)writer->flush();
}

bool ClientConnection::wait_for_next_request() {
  auto* input = head_reader_->inner();
  if (input == nullptr) return false;
  // Clear when the previous answer closed the connection or was not written completely.
  if (!deadline_->take_answered()) return false;
  if (input->buffered() > 0 || deadline_->input_waiting()) {
    // A pipelined request: its answer follows the one before it, and it waits no idle time.
    deadline_->next_request();
    return true;
  }
  deadline_->idle_wait();
  // Would-block, timeout and interruption only mean that nothing has come yet, so the wait goes on
  // until the deadline has expired. A fill of zero bytes is the client's end of stream.
  for (;;) {
    auto n = input->fill();
    if (n && *n > 0) {
      deadline_->next_request();
      return true;
    }
    if (n) return false;
    auto kind = n.error().kind;
    if ((kind != IoKind::would_block && kind != IoKind::timed_out && kind != IoKind::interrupted) ||
        deadline_->expired()) {
      deadline_->close(Shut::both);
      return false;
    }
  }
}

std::optional<Request> ClientConnection::next() {
  if (no_more_requests_) return std::nullopt;
  // The first request skips the idle wait; served_ is set only once a request has been handed out.
  if (served_ && !wait_for_next_request()) {
    no_more_requests_ = true;
    return std::nullopt;
  }
  for (;;) {
    auto head = read_request_head(*head_reader_);
    if (auto* error = std::get_if<IoError>(&head)) {
      // The error carries no version, so the answer goes out as HTTP/1.1. Every other read error,
      // end of stream included, ends the connection without an answer.
      if (error->kind == IoKind::timed_out) answer_failure({1, 1}, closing(408));
      no_more_requests_ = true;
      return std::nullopt;
    }
    if (std::holds_alternative<BadRequestLine>(head)) {
      answer_failure({1, 1}, closing(400));
      no_more_requests_ = true;
      return std::nullopt;
    }
    if (auto* bad = std::get_if<BadHead>(&head)) {
      answer_failure(bad->version, bad_head_answer());
      no_more_requests_ = true;
      return std::nullopt;
    }
    auto& parsed = std::get<RequestHead>(head);
    deadline_->body();

    auto writer = writers_.next();
    // The reader that held the head goes on as the source of this request's body, and its
    // successor in the chain reads the next head.
    auto source = std::exchange(head_reader_, readers_.next());
    auto version = parsed.line.version;
    auto made = new_request(std::move(parsed.line.method), std::move(parsed.line.target), version,
                            std::move(parsed.headers), peer_, std::move(source), writer);
    if (auto* failure = std::get_if<RequestFailure>(&made)) {
      // Written to the writer already taken for this request; answer_failure would take a further
      // place behind it.
      auto answer = *failure == RequestFailure::bad_framing ? bad_head_answer() : json_failure(417, kExpectationBody);
      if (answer.raw_print(*writer, version, {}, false, std::nullopt)) {
        (void)writer->flush();
      }
      no_more_requests_ = true;
      return std::nullopt;
    }
    if (std::holds_alternative<IoError>(made)) {
      no_more_requests_ = true;
      return std::nullopt;
    }
    auto& request = std::get<Request>(made);
    deadline_->count_request();
    // Attached before the request leaves this function, as it may then move to another thread.
    request.attach_deadline(deadline_);
    request.attach_peer(probe_);
    if (!deadline_->has_keep_alive()) no_more_requests_ = true;

    if (version.major > 1) {
      // Answered in the request's place in the answer order; reading goes on after it.
      auto own_writer = request.extract_writer_impl();
      auto answer = Response::from_string(kVersionBody);
      answer.set_status(505);
      if (answer.raw_print(*own_writer, {1, 1}, request.headers(), false, std::nullopt)) (void)own_writer->flush();
      continue;
    }
    if (last_request(request)) no_more_requests_ = true;
    served_ = true;
    return std::move(request);
  }
}

}  // namespace tovrel_relay::plainhttp
