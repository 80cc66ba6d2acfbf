// The front of snapshot sync: the four sync endpoints that answer themselves (the head's
// long poll, the snapshot's download and upload, the chain's delete), with snapshot bodies
// streamed to and from their files rather than held whole, and the sync caller that a
// device member's request acts as.
//
// Thread-safety: functions of the request's thread.
#pragma once

#include <optional>
#include <string>

#include "relay/front/principal.hpp"
#include "relay/front/team_requests.hpp"
#include "relay/hub/core.hpp"
#include "relay/sync_routes/sync_store.hpp"

namespace tovrel_relay::server::http {

// The caller of a member signed in with a device, whose standing each sync transaction
// checks again; none for any other principal.
std::optional<sync::Caller> sync_caller(const std::optional<auth::Principal>& principal);

// Answers a sync endpoint; its body, if any, is not read yet. `token` authenticates the
// upload again once its body has arrived.
void respond_sync(const RequestContext& context, const CoreHandle& team, const Route& route,
                  const std::optional<std::string>& token, const std::optional<auth::Principal>& principal,
                  plainhttp::Request request);

}  // namespace tovrel_relay::server::http
