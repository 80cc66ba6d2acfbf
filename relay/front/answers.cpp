/*
 * Builds and sends the relay's JSON answers and reads or checks what a request uploads. The
 * respond functions choose a status, an envelope and extra headers, then all end in
 * respond_json_with, which adds the common headers and consumes the request. Anything still needed
 * from a request, such as its body or a header, must therefore be taken before answering. Limits
 * are enforced twice: on the declared length, and on the bytes that really arrive.
 */
#include "relay/front/answers.hpp"

#include <limits>

#include "agent/wire.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/front/bodies.hpp"
#include "relay/oauth/server.hpp"

namespace tovrel_relay::server::http {
namespace {

// A name or value that from_bytes does not accept is left out silently, and the answer still goes
// out without that header.
void add(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  if (auto header = Header::from_bytes(name, value)) headers.push_back(std::move(*header));
}

// The division drops any remainder: 65536 gives 64 KiB and 360448 gives 352 KiB. A limit that is
// not a multiple of 1024 would be shown too low.
error::RelayError too_large(std::uint64_t limit) {
  return {"payload_too_large", "The body is larger than " + std::to_string(limit / 1024) + " KiB."};
}

}  // namespace

std::string success_envelope(const Json& result) {
  return tovrel::agent::wire::write_response(tovrel::agent::wire::WireResponse::success(result));
}

std::string failure_envelope(const error::RelayError& error) {
  return tovrel::agent::wire::write_response(tovrel::agent::wire::WireResponse::failure(error.code, error.message));
}

// Fixed headers come first, then the caller's extras in their order. Only Retry-After and
// WWW-Authenticate are looked up among the extras, so another fixed header passed there would be
// sent twice.
void respond_json_with(Request request, StatusCode status, std::string_view envelope, bool close,
                       std::vector<Header> extra) {
  std::vector<Header> headers;
  add(headers, "Content-Type", "application/json");
  add(headers, "Cache-Control", "no-store");
  if (close) add(headers, "Connection", "close");
  const bool retry_given =
      std::any_of(extra.begin(), extra.end(), [](const Header& h) { return h.field().equiv("Retry-After"); });
  // The default wait is for 503 alone. A 429 without its own Retry-After goes out with none.
  if (!retry_given && status.value() == 503) add(headers, "Retry-After", "2");
  // Every 401 names its scheme (RFC 9110, section 11.6.1); the MCP route's names its metadata.
  const bool challenge_given =
      std::any_of(extra.begin(), extra.end(), [](const Header& h) { return h.field().equiv("WWW-Authenticate"); });
  if (!challenge_given && status.value() == 401) add(headers, "WWW-Authenticate", "Bearer");
  plainhttp::Response response(status, {}, std::make_unique<plainhttp::MemoryReader>(envelope), envelope.size());
  for (auto& header : headers) response.add_header(std::move(header));
  for (auto& header : extra) response.add_header(std::move(header));
  // A JSON answer is never chunked unless the client's TE asks for it.
  response.set_chunked_threshold(std::numeric_limits<std::size_t>::max());
  (void)request.respond(std::move(response));
}

void respond_ok(Request request, const Json& value) {
  respond_json_with(std::move(request), 200, success_envelope(value), false, {});
}

// After payload_too_large part of the body may still be unread, and the connection could not be
// used for a next request, so it closes.
void respond_error(Request request, const error::RelayError& error) {
  const auto status = static_cast<std::uint16_t>(error::status_of(error.code));
  respond_json_with(std::move(request), status, failure_envelope(error), error.code == "payload_too_large", {});
}

// A chunked body has no declared length, hence the second test. A Content-Length of 0 counts as no
// body.
bool carries_body(const Request& request) {
  return request.body_length().value_or(0) > 0 || plainhttp::header_value(request.headers(), "Transfer-Encoding");
}

void respond_busy(Request request) {
  // Has to come before respond_error, which takes the request away.
  if (carries_body(request)) request.abort_input();
  respond_error(std::move(request), {"busy", "The relay is busy. Try again in a moment."});
}

std::optional<std::string> www_authenticate(const config::RelayConfig& config, std::string_view origin,
                                            bool token_presented) {
  return oauth::www_authenticate(config, origin, token_presented);
}

// Only a 401 on the MCP endpoint of a node or public listener gets the detailed challenge. In
// other cases, or when the configuration yields none, extra stays empty and respond_json_with puts
// a plain "Bearer" on the 401.
void respond_auth_error(const config::RelayConfig& config, Scope scope, const Endpoint& endpoint, Request request,
                        const error::RelayError& error, bool token_presented, std::string_view origin) {
  std::vector<Header> extra;
  const auto status = static_cast<std::uint16_t>(error::status_of(error.code));
  if (endpoint.tag == Endpoint::Mcp && status == 401 && (scope == Scope::Node || scope == Scope::Public)) {
    if (auto challenge = www_authenticate(config, origin, token_presented)) {
      add(extra, "WWW-Authenticate", *challenge);
    }
  }
  respond_json_with(std::move(request), status, failure_envelope(error), error.code == "payload_too_large",
                    std::move(extra));
}

std::optional<Header> etag(std::uint64_t version) { return Header::from_bytes("ETag", etag_value(version)); }

std::optional<std::string> header_value(const Request& request, std::string_view name) {
  // The value is returned as a copy, so it stays usable after the request has been moved into its
  // answer.
  auto value = plainhttp::header_value(request.headers(), name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

error::RelayResult<std::string> read_body_max(Request& request, std::string_view method, std::uint64_t limit) {
  if (method != "PUT" && method != "POST") return std::string();
  // A declared length over the limit is refused before a byte is read. A chunked body declares
  // none and is caught by the loop below.
  if (auto declared = request.body_length(); declared && *declared > limit) return tovrel::fail(too_large(limit));
  std::string body;
  auto& reader = request.as_reader();
  std::vector<std::uint8_t> piece(16384);
  // One byte past the limit tells a body that is too long; nothing more is buffered.
  while (body.size() <= limit) {
    // Inside the loop room is at least 1, so a read of 0 bytes can only mean the end. With a limit
    // of 65536 and 65536 bytes held, room is 1: if that byte arrives the size is 65537 and the
    // body is refused, otherwise it is accepted at exactly the limit.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit + 1 - body.size()));
    auto n = reader.read(std::span(piece).first(room));
    if (!n) return tovrel::fail("invalid_request", "The body cannot be read.");
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  if (body.size() > limit) return tovrel::fail(too_large(limit));
  return body;
}

error::RelayStatus feed_length(const Request& request) {
  // Tested before the length, so that a chunked upload is told what to change and not merely that
  // a length is missing. Only headers are examined here, and the feed itself stays unread.
  if (plainhttp::header_value(request.headers(), "Transfer-Encoding")) {
    return tovrel::fail("invalid_request", "Send the feed with Content-Length, not Transfer-Encoding.");
  }
  const auto declared = request.body_length();
  if (!declared) return tovrel::fail("invalid_request", "Content-Length is required.");
  if (*declared > kFeedBodyLimit) return tovrel::fail(too_large(kFeedBodyLimit));
  return {};
}

}  // namespace tovrel_relay::server::http
