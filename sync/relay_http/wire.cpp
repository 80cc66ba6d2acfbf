/*
 * Turns a Request into HTTP/1.1 bytes, sends them over a connection and reads the answer through
 * the shared reader under kAnswerRules. An exchange runs request_head, write_request, read_head
 * and body_kind in that order, then builds a BodyReader from the framing and the moved source for
 * read_limited. The reader's many errors come out as two: Invalid when the relay broke the rules,
 * Interrupted when the exchange was cut off. No state is kept between calls.
 */
#include "sync/relay_http/wire.hpp"

#include <cerrno>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/http_request_head.hpp"

namespace tovrel::sync::relay_http {
namespace {

constexpr std::string_view kUserAgent = "tovrel-sync/1";

// An empty body still gives "0", so the header is sent even with a GET. A file's size is the
// caller's figure and is not measured here; write_request sends the descriptor up to its end, so
// the two must agree.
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

// A head that breaks the rules or its limit is the relay's fault; anything else that stops
// it is the connection's.
HttpError head_error(const http::AnswerError& error) {
  using Kind = http::AnswerError::Kind;
  return error.kind == Kind::Malformed || error.kind == Kind::TooLarge ? HttpError::Invalid : HttpError::Interrupted;
}

}  // namespace

HttpResult<SecretBytes> request_head(std::string_view origin, const Request& request, bool close) {
  // The path, the token and the header values go into the head as they stand, so all of them are
  // checked before the first byte is written. A line break in one of them would start a header
  // line of its own.
  if (!http::valid_path(request.path)) return std::unexpected(HttpError::Invalid);
  std::string_view host = origin;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  if (request.token != nullptr && !http::valid_token(request.token->view())) return std::unexpected(HttpError::Invalid);
  for (const auto& [name, value] : request.headers) {
    if (value.empty() || !http::printable(value, 0x20)) return std::unexpected(HttpError::Invalid);
  }
  const auto length = content_length(request.body);

  http::RequestHead head(request.method.text(), request.path);
  head.header("Host", host);
  if (request.token != nullptr) head.header("Authorization", "Bearer ", request.token->view());
  if (auto type = content_type(request.body)) head.header("Content-Type", *type);
  head.header("Content-Length", length);
  for (const auto& [name, value] : request.headers) head.header(name.text(), value);
  head.header("User-Agent", kUserAgent);
  if (close) head.header("Connection", "close");
  return head.finish();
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
      // A signal interrupted the read before it moved any bytes, so it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(HttpError::Interrupted);
      if (n == 0) break;
      // The time left is worked out anew for each chunk, so many short steps cannot add up past
      // the request's deadline. Without a deadline each step starts from kStepCap.
      auto left = request.deadline ? *request.deadline - Clock::now() : Clock::duration(kStepCap);
      if (left <= Clock::duration::zero()) return false;
      if (!conn.set_write_timeout(step_limit(left, kStepCap))) return false;
      // Only the bytes just read go out; the rest of the buffer may still hold the previous chunk.
      if (!conn.write_all(chunk.bytes().first(static_cast<std::size_t>(n)))) return false;
    }
  }
  if (!conn.flush()) return false;
  return true;
}

HttpResult<AnswerHead> read_head(Conn& conn, SecretBytes received, Clock::time_point head_deadline,
                                 std::optional<Clock::time_point> deadline) {
  // On every way out the source, and with it every answer byte, is wiped.
  Source source(conn, std::move(received), kAnswerRules);
  // The head has a deadline of its own. Once it is read, the source changes over to `deadline`,
  // which then holds for the body.
  source.set_deadline(head_deadline);
  auto head = http::read_answer_head(source);
  if (!head) return std::unexpected(head_error(head.error()));
  if (!conn.set_read_timeout()) return std::unexpected(HttpError::Interrupted);
  source.set_deadline(deadline);
  // Has to be worked out before the headers are moved into the result. An HTTP/1.0 answer counts
  // as closing whatever its headers say.
  bool keep_alive = head->http11 && !asks_close(head->headers);
  return AnswerHead{head->status, std::move(head->headers), std::move(source), keep_alive};
}

bool asks_close(const std::vector<Header>& headers) { return http::asks_close(headers); }

// The status matters as well as the headers: under these rules a 204 with "Content-Length: 10" has
// an empty body.
HttpResult<BodyFraming> body_kind(std::uint16_t status, const std::vector<Header>& headers) {
  auto framing = http::body_framing(status, headers, kAnswerRules);
  if (!framing) return std::unexpected(HttpError::Invalid);
  return *framing;
}

HttpResult<SecretBytes> read_limited(BodyReader& reader) {
  auto body = http::read_body(reader);
  if (body) return std::move(*body);
  // Past the limit the relay broke the rules; a failed read, a malformed chunk among them,
  // leaves the exchange cut off.
  if (body.error().kind == http::AnswerError::Kind::TooLarge) return std::unexpected(HttpError::Invalid);
  return std::unexpected(HttpError::Interrupted);
}

bool repeatable(const Request& request) {
  // The text is compared exactly, so "get" does not count as GET.
  auto method = request.method.text();
  return (method == "GET" || method == "HEAD") && std::holds_alternative<EmptyBody>(request.body);
}

}  // namespace tovrel::sync::relay_http
