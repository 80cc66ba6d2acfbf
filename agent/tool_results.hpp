// The MCP tool results that agents see: a broker answer with a result becomes a plain
// result, every refusal and failure a tool error with a stable code, one sentence and a
// next step. For the broker's refusal codes the sentence is fixed advice chosen by the
// code; the broker's own message text never reaches the agent.
// Free functions without shared state: safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "agent/wire.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// A broker answer as a tool result, with the answer's operation id attached.
Json tool_result(wire::WireResponse answer);

// A tool error: "content" with "CODE: MESSAGE" (and the hint on a second line when the code
// has one), "structuredContent" {code, message, next_step, retryable false}, "isError" true.
Json tool_error(std::string_view code, std::string_view message);

// The longer next step of a code, for the codes that have one (exact match).
std::optional<std::string_view> hint(std::string_view code);

// Whether a broker refusal code has fixed advice; the broker keeps any other code of a
// finished operation as "broker_error".
bool has_advice(std::string_view code);

// A broker refusal code as a tool error with the fixed advice of the code; a code that is
// not known becomes "broker_error" with the advice about an unrecognized refusal.
Json broker_error(std::string_view code);

}  // namespace tovrel::agent::mcp
