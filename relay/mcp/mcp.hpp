// The relay's MCP endpoint: one JSON-RPC 2.0 message per POST "/mcp", answered at once,
// with three tools for a cloud agent: its access, a run request and a run's status (which
// waits like the run poll does). Stateless: no session, no stream, no batch. Tool failures
// are tool results; only malformed messages are JSON-RPC errors.
//
// Thread-safety: no state between messages; the tools take the team store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/mcp/message.hpp"
#include "relay/runs/requests.hpp"

namespace tovrel_relay::server::mcp {

// The calling agent: `reload` loads it again and fails unless it is still live; `access`
// reads its access list (the value of GET "/v1/access"); `run_caller` is its run requester.
struct Agent {
  ids::AgentId id;
  std::function<error::RelayStatus(tovrel::sql::Connection&, std::uint64_t)> reload;
  std::function<error::RelayResult<tovrel::json::Json>()> access;
  std::function<decide::Caller(std::uint64_t)> run_caller;
};

// The text of the answer to one body, or none for a notification or a client's response.
std::optional<std::string> handle(Core& core, const Agent& agent, std::string_view body);
OrderedJson call_tool(Core& core, const Agent& agent, std::string_view name, const tovrel::json::Json& arguments);
OrderedJson tools();
error::RelayError bad_arguments();

}  // namespace tovrel_relay::server::mcp
