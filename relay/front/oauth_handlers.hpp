// The front door's side of the node's OAuth server: its routes are asked first on the node
// and public listeners of a relay with OAuth settings, their bodies read within 16 KiB, and
// every reply written with the JSON, page or redirect headers its shape takes.
//
// Thread-safety: runs on the request's own thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/front/failures.hpp"
#include "relay/hub/hub.hpp"
#include "relay/oauth/reply.hpp"
#include "relay/oauth/server.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::server::http {

// The OAuth route of the request, when this listener serves OAuth at all.
std::optional<oauth::OAuthRoute> oauth_route_of(const config::RelayConfig& config, Scope scope, std::string_view method,
                                                std::string_view path);
void respond_oauth(hub::Hub& hub, oauth::OAuthRoute route, std::string_view path, std::string_view query,
                   std::string_view origin, bool via_tunnel, plainhttp::Request request, std::uint64_t now);
void write_oauth(plainhttp::Request request, oauth::Reply reply, bool close);

// The discovery paths and everything under "/oauth/": OAuth clients read their errors in
// OAuth's own shape, also where this listener serves no OAuth.
bool is_oauth_path(std::string_view path);
// A request for an OAuth path that no route takes: 405 with Allow where the path is served
// with another method, else 404, both in OAuth's error shape.
void respond_oauth_miss(const config::RelayConfig& config, Scope scope, std::string_view path,
                        plainhttp::Request request);

}  // namespace tovrel_relay::server::http
