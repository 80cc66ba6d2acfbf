// Operation ids of the agent side: the fresh id that each mutating tool call travels
// under, the check of an id that an agent gives back, and the note that tells the agent
// how to retrieve an operation after a lost answer.
// Free functions without shared state: safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// Random bytes of an operation id; it is written as twice as many lower-case hex digits.
inline constexpr std::size_t kOperationIdBytes = 16;

// 32 lower-case hex digits from /dev/urandom; fails with code "io" when it cannot be read.
Result<std::string> new_operation_id();

// Exactly 32 hex digits, either case.
bool valid_operation_id(std::string_view id);

// Puts a valid operation id into a tool result: "structuredContent"."operation_id", the
// retrieval advice as the "next_step" of an error, and a second content item naming the
// operation. Without an id, or with an invalid one, the result is returned unchanged.
Json attach_operation(Json result, const std::optional<std::string>& operation_id);

}  // namespace tovrel::agent::mcp
