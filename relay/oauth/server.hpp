// The HTTP surface of the node's OAuth server for MCP clients (authorization code with
// PKCE S256, dynamic registration, both metadata documents, revocation): which requests
// are OAuth requests, and one `Reply` for each, never a failure. The HTTP front writes the
// reply; the flows behind it are in flow.hpp.
// Thread-safety: no state of its own; any number of request threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/config/relay_config.hpp"
#include "relay/hub/hub.hpp"
#include "relay/oauth/reply.hpp"

namespace tovrel_relay::server::oauth {

enum class OAuthRoute { ResourceMetadata, ServerMetadata, Register, Authorize, Wait, Token, Revoke };

std::optional<OAuthRoute> route(std::string_view method, std::string_view path);
// Whether the route reads a request body.
bool has_body(OAuthRoute route);

struct Request {
  OAuthRoute route;
  std::string_view path;
  std::string_view query;
  std::string_view body;
  std::optional<std::string_view> content_type;
  std::string_view origin;  // the public origin the request arrived under
  bool via_tunnel = false;
  std::uint64_t now = 0;
};

Reply handle(hub::Hub& hub, const Request& request);

// The Bearer challenge of a 401 on "/mcp"; none without OAuth settings.
std::optional<std::string> www_authenticate(const config::RelayConfig& config, std::string_view origin,
                                            bool invalid_token);

}  // namespace tovrel_relay::server::oauth
