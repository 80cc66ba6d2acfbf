// A cloud agent's request to run one command with one to sixteen team items: checked for
// its shape, then in one transaction of the team store checked against the agent's access,
// the team's run limits and the rules of the items' collections, assessed, and stored as a
// pending run with its one-time key (for the owner's host to release to) or as a run that
// a collection rule denied at once. The values never pass here.
//
// Thread-safety: each request is one store transaction; the run-key table is written after
// the commit and the team is notified after that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/config/run_env.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::decide {

using tovrel::sql::Connection;

// The calling agent. `recheck` loads it again inside the transaction and fails unless it
// is still the agent, member and device the request authenticated.
struct Caller {
  ids::AgentId agent;
  ids::MemberId member;
  std::function<error::RelayStatus(Connection&)> recheck;
};

struct Verdict {
  std::string note;
  std::vector<std::string> flags;
  bool ask = true;
};

// POST "/v1/runs" and the MCP tool that asks for a run.
error::RelayResult<api::RunView> request_run(Core& core, const Caller& caller, const api::RunRequest& request,
                                             std::uint64_t now);

error::RelayStatus validate(const api::RunRequest& request, std::uint64_t max_session_seconds);
// The rows of the items, in request order, when the agent may use every one.
error::RelayResult<std::vector<store::ItemRow>> check_access(Connection& conn, ids::AgentId agent,
                                                             ids::MemberId member,
                                                             const std::vector<ids::ItemId>& items);
// The refusal of the first collection rule that refuses the run, if any.
error::RelayStatus hard_rules(Connection& conn, ids::AgentId agent, const std::vector<store::ItemRow>& rows,
                              const std::vector<std::string>& command, std::uint64_t now);
error::RelayResult<Verdict> decide(Core& core, const std::vector<store::ItemRow>& rows,
                                   const api::RunRequest& request);
// The released values paired with their items, in row order.
error::RelayResult<std::vector<env::EnvItem>> env_items(const std::vector<store::ItemRow>& rows,
                                                        std::vector<tovrel::SecretText> values);

}  // namespace tovrel_relay::server::decide
