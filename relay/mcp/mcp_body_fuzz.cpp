// libFuzzer flags: -max_len=65536
// Reads any body as "/mcp" reads it. Whatever comes in, the reader ends without a crash, and
// gives a request whose id is one JSON value, an error answer that is one JSON-RPC error
// object, or nothing; a number given as the id comes back as it was written.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/json_bounded.hpp"
#include "relay/mcp/message.hpp"

namespace mcp = tovrel_relay::server::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = mcp::read_message(body);
  if (const auto* request = std::get_if<mcp::Request>(&read)) {
    const auto id = tovrel::json::parse_strict(request->id);
    if (!id || !(id->is_string() || id->is_number() || id->is_null())) __builtin_trap();
    const auto written = tovrel::json::member_text(body, "id");
    if (id->is_number() && (!written || *written != request->id)) __builtin_trap();
    const auto text = mcp::answer_text(mcp::rpc_result(nullptr, mcp::OrderedJson::object()), request->id);
    const auto answer = tovrel::json::parse_strict(text);
    if (!answer || tovrel::json::member_text(text, "id") != std::string_view(request->id)) __builtin_trap();
  } else if (const auto* refused = std::get_if<mcp::Refused>(&read)) {
    const auto answer = tovrel::json::parse_strict(refused->text);
    if (!answer || !answer->is_object() || (*answer)["jsonrpc"] != "2.0" || !answer->contains("id")) __builtin_trap();
    if (!(*answer)["error"]["code"].is_number_integer()) __builtin_trap();
  }
  return 0;
}
