// The team services that the dispatcher reaches, one table of handlers per service. A
// handler gets a call whose principal form and query values the dispatcher has checked;
// it reads its own body record and runs its service.
//
// Thread-safety: handlers run on the request's thread; the tables are constant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/front/principal.hpp"
#include "relay/front/route.hpp"

namespace tovrel_relay::server {
class Core;
}

namespace tovrel_relay::server::http {

using tovrel::json::Json;

// Query values that the dispatcher read for the endpoint (absent ones at their defaults).
struct QueryValues {
  std::uint64_t since = 0;
  std::uint64_t after = 0;
  std::uint64_t wait = 0;
  std::optional<std::uint64_t> collection;
  std::uint64_t limit = 100;
};

struct ServiceCall {
  Core& core;
  const Endpoint& endpoint;
  const std::optional<auth::Principal>& principal;
  const auth::MemberAuth* member = nullptr;  // when the endpoint takes a member
  QueryValues query;
  std::string_view body;
  const std::optional<std::string>& push_summary;
  bool may_wait = false;
  std::uint64_t now = 0;
};

using Handler = error::RelayResult<Json> (*)(const ServiceCall&);

struct ServiceHandler {
  Endpoint::Tag tag;
  Handler handler;
};

// The refusal of a service that this relay does not run.
error::RelayError service_unavailable();

// Administration: the caller's view, members, invites, collections, items, grants, agents, audit, access.
std::span<const ServiceHandler> admin_handlers();
// Devices of members and the host check of the owner's key-holder device.
std::span<const ServiceHandler> device_handlers();
// Join requests and device links.
std::span<const ServiceHandler> join_handlers();
// Approvals, agent runs and the owner's host release.
std::span<const ServiceHandler> run_handlers();
// Sync receipts, questions, push and the feed.
std::span<const ServiceHandler> sync_receipt_handlers();
std::span<const ServiceHandler> question_handlers();
std::span<const ServiceHandler> push_handlers();
std::span<const ServiceHandler> feed_handlers();

// The host check of the host endpoints: a current owner on the key-holder device.
error::RelayStatus authorize_host(Core& core, const auth::MemberAuth& member);

}  // namespace tovrel_relay::server::http
