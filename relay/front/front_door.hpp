// The one entry of every HTTP request that a relay listener admits. In a fixed order it
// checks the upgrade, the listener's scope, the origin the request came through, the health
// probe, the connect mode and the client's failures, and then hands the request to the
// account and tunnel routes, the proxied session requests, the edge endpoints or the
// authenticated team endpoints. It always ends with the request answered; nothing escapes.
//
// Thread-safety: runs on the request's own thread; what it shares (hub, listener and its
// counters, audit logs) locks itself.
#pragma once

#include "relay/front/failures.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::server::http {

void handle(const hub::HubHandle& hub, const Listener& listener, plainhttp::Request request, bool may_wait);

}  // namespace tovrel_relay::server::http
