// One MCP "tools/call" from start to end: the idempotency key is taken out of the
// arguments, the tool builds its wire action, every action that changes something travels
// in a "tracked" envelope under a fresh operation id, the request goes to the broker, and
// the answer or the failure becomes a tool result. Every outcome is a tool result, never a
// JSON-RPC error. A lost answer or a cancelled wait is followed by a "cancel_operation".
// Calls share nothing; any number may run at once, each blocking its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include "agent/adapter_config.hpp"
#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// A tracked call waits this long for the broker's answer.
inline constexpr std::chrono::seconds kTrackedCallTimeout{650};
// The follow-up "cancel_operation" after a lost answer or a cancelled wait.
inline constexpr std::chrono::seconds kCancelOperationTimeout{5};

// Called with the operation id once it is made, then each time the interval has passed
// while the call waits. Untracked calls never call it.
using Progress = std::function<void(std::string_view operation_id)>;

// How a running call is stopped, from any thread. Both flags are only ever set.
struct CallCancellation {
  std::atomic<bool> stop{false};    // the call ends as soon as it can
  std::atomic<bool> client{false};  // the agent host itself asked (set together with stop)

  void cancel_by_client() {
    client = true;
    stop = true;
  }
};

// `params` is the "params" of the message: "name" and "arguments".
Json call_tool(const AdapterConfig& config, const Json& params);

// As call_tool; `cancelled`, set by another thread, abandons the wait.
Json call_tool_control(const AdapterConfig& config, const Json& params, const std::atomic<bool>& cancelled,
                       std::chrono::milliseconds progress_interval, const Progress& progress);

// As above. A scoped access request that the agent host cancels itself is withdrawn with a
// "cancel_operation"; one stopped for any other reason is left for the agent to look up.
Json call_tool_control(const AdapterConfig& config, const Json& params, const CallCancellation& cancellation,
                       std::chrono::milliseconds progress_interval, const Progress& progress);

}  // namespace tovrel::agent::mcp
