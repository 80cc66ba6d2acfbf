// What the front door hands on once a request passed its own checks: proxied session
// requests, the edge endpoints that take no token, and the team endpoints, whose bearer
// token is turned into a team and a principal, counted and audited when it fails, held to
// the team's request window and slots, and checked again after the body arrived.
//
// Thread-safety: each runs on the request's thread; no lock is held across a step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/front/failures.hpp"
#include "relay/front/route.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::server::http {

// The request's values that the front door derived.
struct RequestContext {
  const hub::HubHandle& hub;
  const Listener& listener;
  FailureKey key;
  std::string origin;
  std::string method;
  std::string path;
  std::string query;
  bool may_wait = false;
  std::uint64_t now = 0;
};

void handle_proxied(const RequestContext& context, plainhttp::Request request);
void handle_edge(const RequestContext& context, const Endpoint& endpoint, plainhttp::Request request);
void handle_team(const RequestContext& context, const Route& route, plainhttp::Request request);

// "agent" for the run endpoints, "mcp" for MCP, "v1" for the rest.
std::string_view path_kind(const Endpoint& endpoint);

}  // namespace tovrel_relay::server::http
