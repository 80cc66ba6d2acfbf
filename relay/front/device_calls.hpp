// What the feed and question routes share: each takes a member signed in with a device and
// reads its strict body before its service runs.
#pragma once

#include <utility>

#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"

namespace tovrel_relay::server::http {

// The call's device member, or unauthenticated for any other principal.
inline error::RelayResult<sync::Caller> device_caller(const ServiceCall& call) {
  auto caller = sync_caller(call.principal);
  if (!caller) return tovrel::fail(auth::unauthenticated());
  return std::move(*caller);
}

// Reads the body as `Record` first, then runs `run` as the device member.
template <class Record, class Run>
error::RelayResult<Json> with_body(const ServiceCall& call, Run run) {
  auto record = parse_body<Record>(call.body);
  if (!record) return tovrel::fail(record.error());
  auto caller = device_caller(call);
  if (!caller) return std::unexpected(caller.error());
  return run(*caller, *record);
}

}  // namespace tovrel_relay::server::http
