// The edge endpoints: the team routes that take no bearer token (making a team, connect
// teams and their challenge, joining, device sign-in, device links). Each reads its whole
// body as its record, finds the open team that its code or team id names, and hands on to
// the service that answers it.
//
// Thread-safety: runs on the request's thread; the hub and the services lock their own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/front/route.hpp"
#include "relay/hub/hub.hpp"

namespace tovrel_relay::server::http {

struct EdgeCall {
  hub::Hub& hub;
  Endpoint::Tag tag;
  std::string_view body;
  std::optional<std::string> client_prefix;  // verified, for a connect team only
  std::optional<std::string> host;           // the first Host value, for the sign-in challenge
  std::uint64_t now = 0;
};

error::RelayResult<tovrel::json::Json> dispatch_edge(const EdgeCall& call);

// The Retry-After of a refused connect team or challenge (rate_limited or busy): the
// seconds to the next minute for a challenge or a recovery, an hour for busy, else the
// seconds to the next UTC day (the network's daily allowance).
std::uint64_t connect_retry_after(Endpoint::Tag tag, std::string_view code, std::string_view body, std::uint64_t now);

}  // namespace tovrel_relay::server::http
