// Every JSON answer of the relay's HTTP API, written by one function with one fixed set of
// headers, its wrappers for success, failure, overload and authentication failures, and the
// readers of request bodies within their route's limit. Each answer consumes its request;
// an error while writing it is dropped, since the answer is the last thing done with it.
// Thread-safety: functions of the request's thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/front/route.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::config {
struct RelayConfig;
}

namespace tovrel_relay::server::http {

using plainhttp::Header;
using plainhttp::Request;
using plainhttp::StatusCode;
using tovrel::json::Json;

// The envelope of every relay answer: {"ok":true,"result":...} or {"ok":false,"error":...}.
std::string success_envelope(const Json& result);
std::string failure_envelope(const error::RelayError& error);

void respond_json_with(Request request, StatusCode status, std::string_view envelope, bool close,
                       std::vector<Header> extra);
void respond_ok(Request request, const Json& value);
// The error's status; the connection closes after a payload_too_large.
void respond_error(Request request, const error::RelayError& error);
// The overload answer: the rest of the request is not read.
void respond_busy(Request request);
// Whether the request carries a body. A refusal cuts off only a body nobody will read: a
// request without one keeps its connection for the next.
bool carries_body(const Request& request);
// An authentication failure; POST /mcp on a node or public listener carries the OAuth
// challenge that MCP clients start their sign-in from.
void respond_auth_error(const config::RelayConfig& config, Scope scope, const Endpoint& endpoint, Request request,
                        const error::RelayError& error, bool token_presented, std::string_view origin);
// The Bearer challenge of the MCP endpoint; none without MCP authorization settings.
std::optional<std::string> www_authenticate(const config::RelayConfig& config, std::string_view origin,
                                            bool token_presented);

// The ETag header of a version; none when it cannot be built.
std::optional<Header> etag(std::uint64_t version);
// The first request header of that name (ASCII case-insensitive).
std::optional<std::string> header_value(const Request& request, std::string_view name);

// The body of a PUT or POST, at most `limit` bytes; any other method reads nothing.
error::RelayResult<std::string> read_body_max(Request& request, std::string_view method, std::uint64_t limit);
// The feed's upload is sent with a length, and within its limit.
error::RelayStatus feed_length(const Request& request);

}  // namespace tovrel_relay::server::http
