/*
 * Connects HTTP requests to the OAuth server and turns its replies into responses. A request is
 * matched to a route, its body is read if the route has one, oauth::handle makes a Reply, and
 * response_of picks status and headers by the reply's shape. Bodies, JSON strings and redirect
 * targets are wiped once used, so the order of building and wiping matters.
 */
#include "relay/front/oauth_handlers.hpp"

#include <limits>

#include "common/secret.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/bodies.hpp"

namespace tovrel_relay::server::http {
namespace {

using oauth::Reply;

// A name or value that does not form a valid header is left out without an error.
void add(plainhttp::Response& response, std::string_view name, std::string_view value) {
  if (auto header = Header::from_bytes(name, value)) response.add_header(std::move(*header));
}

// Pages and redirects may not be framed, sniffed, cached or followed by a referrer.
void add_page_headers(plainhttp::Response& response) {
  // Nothing may load or run on these pages except inline styles, so a page that needs a script or
  // an image needs a wider policy.
  add(response, "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  add(response, "X-Frame-Options", "DENY");
  add(response, "Referrer-Policy", "no-referrer");
  add(response, "Cache-Control", "no-store");
  add(response, "X-Content-Type-Options", "nosniff");
}

plainhttp::Response with_body(std::uint16_t status, std::string body) {
  // The size is taken before the body is moved into the reader.
  const auto size = body.size();
  plainhttp::Response response(status, {}, std::make_unique<plainhttp::MemoryReader>(std::move(body)), size);
  // With the threshold at the largest possible value, no body is long enough to be sent chunked.
  response.set_chunked_threshold(std::numeric_limits<std::size_t>::max());
  return response;
}

plainhttp::Response json_response(std::uint16_t status, tovrel::json::Json& body) {
  // The text must be dumped before the wipe, which is why the body comes in as a mutable
  // reference.
  auto response = with_body(status, body.dump());
  // The token reply's secrets live on only in the response being sent.
  tovrel::json::wipe_strings(body);
  add(response, "Content-Type", "application/json");
  add(response, "Cache-Control", "no-store");
  add(response, "Pragma", "no-cache");
  return response;
}

plainhttp::Response response_of(Reply& reply) {
  if (auto* json = std::get_if<Reply::JsonBody>(&reply.shape)) return json_response(json->status, json->body);
  if (auto* limited = std::get_if<Reply::Limited>(&reply.shape)) {
    auto response = json_response(429, limited->body);
    add(response, "Retry-After", std::to_string(limited->retry_after));
    return response;
  }
  if (auto* page = std::get_if<Reply::PageBody>(&reply.shape)) {
    auto response = with_body(page->status, std::move(page->html));
    add(response, "Content-Type", "text/html; charset=utf-8");
    add_page_headers(response);
    if (page->refresh) add(response, "Refresh", "3");
    return response;
  }
  // The last shape is taken without a test, and std::get throws on any other, so a new shape needs
  // its own branch above.
  auto& redirect = std::get<Reply::Redirect>(reply.shape);
  // Status 303 makes the browser fetch the target with GET, also after a POST.
  auto response = with_body(303, std::string());
  add(response, "Location", redirect.location);
  // Wiped only after the Location header was built from it.
  tovrel::wipe(redirect.location.data(), redirect.location.size());
  add_page_headers(response);
  return response;
}

}  // namespace

std::optional<oauth::OAuthRoute> oauth_route_of(const config::RelayConfig& config, Scope scope, std::string_view method,
                                                std::string_view path) {
  // Other listeners, and relays without OAuth settings, get no route whatever the path.
  if (!config.mcp_authorization || (scope != Scope::Node && scope != Scope::Public)) return std::nullopt;
  return oauth::route(method, path);
}

void write_oauth(plainhttp::Request request, Reply reply, bool close) {
  auto response = response_of(reply);
  if (close) add(response, "Connection", "close");
  (void)request.respond(std::move(response));
}

bool is_oauth_path(std::string_view path) {
  // The trailing slash counts: "/oauth/token" matches, "/oauth" alone does not.
  return path.starts_with("/.well-known/oauth-") || path == "/.well-known/openid-configuration" ||
         path.starts_with("/oauth/");
}

void respond_oauth_miss(const config::RelayConfig& config, Scope scope, std::string_view path,
                        plainhttp::Request request) {
  // Tries the path again with GET, then POST. Where the listener serves no OAuth both attempts
  // miss, allow stays empty and the answer is 404.
  std::string_view allow;
  if (oauth_route_of(config, scope, "GET", path)) {
    allow = "GET, HEAD";
  } else if (oauth_route_of(config, scope, "POST", path)) {
    allow = "POST";
  }
  if (allow.empty()) return write_oauth(std::move(request), Reply::error(404, "not_found", "No such path."), false);
  // Built here rather than through write_oauth, which has no way to add the Allow header.
  auto reply = Reply::error(405, "invalid_request", "This path does not allow this method.");
  auto response = response_of(reply);
  add(response, "Allow", allow);
  (void)request.respond(std::move(response));
}

void respond_oauth(hub::Hub& hub, oauth::OAuthRoute route, std::string_view path, std::string_view query,
                   std::string_view origin, bool via_tunnel, plainhttp::Request request, std::uint64_t now) {
  std::string body;
  if (oauth::has_body(route)) {
    auto read = read_body_max(request, "POST", kOAuthBodyLimit);
    if (!read) {
      const auto status = static_cast<std::uint16_t>(error::status_of(read.error().code));
      // After an oversized body the connection is closed, since unread bytes could otherwise be
      // taken for the next request.
      const bool close = read.error().code == "payload_too_large";
      return write_oauth(std::move(request), Reply::error(status, "invalid_request", read.error().message), close);
    }
    body = std::move(*read);
  }
  const auto content_type = header_value(request, "Content-Type");
  // Stays empty when the header is missing, so that a missing type differs from a blank one.
  std::optional<std::string_view> type;
  if (content_type) type = *content_type;
  const oauth::Request asked{route, path, query, body, type, origin, via_tunnel, now};
  auto reply = oauth::handle(hub, asked);
  // The body may hold a code, a verifier or a refresh token.
  tovrel::wipe(body.data(), body.size());
  write_oauth(std::move(request), std::move(reply), false);
}

}  // namespace tovrel_relay::server::http
