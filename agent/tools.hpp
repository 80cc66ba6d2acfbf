// The MCP tool catalogue: the thirteen tools that the server offers, with the texts that
// tell the agent's model how and when to use each one and the input schemas that the
// argument checks follow. It depends on nothing, so every answer is the same.
// Safe on any thread.
#pragma once

#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// The catalogue as the value of "tools" in the "tools/list" result: an array of objects
// with "name", "title", "description" and "inputSchema", in a fixed order.
Json tool_list();

}  // namespace tovrel::agent::mcp
