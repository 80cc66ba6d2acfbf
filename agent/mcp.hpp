// The message handler of the MCP server: one JSON-RPC 2.0 message in, the reply (or no
// reply) out. It answers the handshake ("initialize"), "ping", the tool list and tool calls;
// every tool call ends in a tool result, never a JSON-RPC error. It keeps no state between
// messages and does no input or output of its own apart from what a tool call does, so
// any number of threads may call it at once; a tool call blocks its caller while it waits
// for the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/adapter_config.hpp"
#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// The protocol version answered when the host asks for none that this server speaks.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The reply to one message, or nothing for a notification and for anything that is not a
// request (an array, a number, a message without an id or a method text).
std::optional<Json> handle_message(const AdapterConfig& config, std::string_view message);

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
Json rpc_error(const Json& id, std::int64_t code, std::string_view message);

}  // namespace tovrel::agent::mcp
