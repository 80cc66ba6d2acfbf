// Feeds arbitrary bytes to the MCP message handler. Whatever comes in, the handler answers
// with nothing or with one JSON-RPC reply that has exactly one of "result" and "error",
// and a tool call is never a JSON-RPC error. The settings carry no agent token, so no call
// leaves the process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/mcp.hpp"

namespace mcp = tovrel::agent::mcp;
using Json = tovrel::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mcp::AdapterConfig config{"/nonexistent/broker.sock", std::nullopt, std::nullopt};
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto reply = mcp::handle_message(config, text);
  if (!reply) return 0;
  if (!reply->is_object() || reply->value("jsonrpc", "") != "2.0" || !reply->contains("id")) __builtin_trap();
  if (reply->contains("result") == reply->contains("error")) __builtin_trap();
  if (reply->contains("error") && !(*reply)["error"]["code"].is_number_integer()) __builtin_trap();
  const Json* result = reply->contains("result") ? &(*reply)["result"] : nullptr;
  if (result != nullptr && result->contains("isError") && !(*result)["structuredContent"].is_object()) __builtin_trap();
  (void)tovrel::json::dump_line(*reply);
  return 0;
}
