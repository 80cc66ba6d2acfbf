// The owner's host and its pending runs: it lists them by long poll, and releases one by
// posting the item keys sealed to the run's one-time key. The relay opens the release once,
// checks every value against the run's items, starts the run's proxy session and makes the
// run ready in one transaction; a release that does not check denies the run.
//
// Thread-safety: each release is one immediate transaction of the team store; the run's
// key record is taken out of the team's table once, so only one release can open it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/records_api/host_release.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/runs/approvals.hpp"

namespace tovrel_relay::server::host {

using tovrel::sql::Connection;
using Check = std::function<error::RelayStatus(Connection&)>;
// Whether the run's agent still loads as a live agent at the time.
using AgentCheck = std::function<error::RelayStatus(Connection&, ids::AgentId, std::uint64_t)>;

// The owner's host as the routes authenticated it; `authorize` checks it on a connection.
struct HostCaller {
  ids::MemberId member;
  Check authorize;
  AgentCheck agent_live;
};

// GET "/v1/host/requests", waiting up to `wait` seconds for a pending run.
error::RelayResult<std::vector<api::HostRequestView>> list(Core& core, const HostCaller& caller, std::uint64_t wait,
                                                           std::uint64_t now);
error::RelayResult<std::vector<api::HostRequestView>> pending_requests(Core& core, Connection& conn,
                                                                       std::uint64_t now);
// POST /v1/host/requests/{n}/release: the run's view without its session.
error::RelayResult<api::RunView> release(Core& core, const HostCaller& caller, ids::RunId run,
                                         const api::ReleaseRequest& request, std::uint64_t now);

// The desktop app's node is the owner's host in process: its items hold no sealed values
// and it hands over the values themselves, read from the owner's vault.
struct EmbeddedRequest {
  approvals::RunRow run;
  std::string agent;
  std::vector<api::HostItem> items;
  bool ask = false;
};
error::RelayResult<std::vector<EmbeddedRequest>> embedded_requests(Core& core, std::uint64_t now);
// The run, settled first when its time has passed.
error::RelayResult<approvals::RunRow> embedded_run(Core& core, ids::RunId run, std::uint64_t now);
// Starts the run's session at `origin` with the values in item order, or denies the run
// (the error "release_invalid") when they do not check.
error::RelayResult<api::RunView> release_values_at(Core& core, ids::RunId run, std::vector<tovrel::SecretText> values,
                                                   const std::optional<std::string>& reason, std::string_view origin,
                                                   std::uint64_t now);

}  // namespace tovrel_relay::server::host
