/*
 * Turns one body into a request, a refusal or nothing, and builds the text of answers.
 * read_message applies its checks in a fixed order, and the first that fails decides the error.
 * The id travels as JSON text instead of a parsed value: id_text takes it from the body and
 * answer_text writes it into the answer, so a long integer loses no digits.
 */
#include "relay/mcp/message.hpp"

#include <optional>

#include "common/json_bounded.hpp"

namespace tovrel_relay::server::mcp {
namespace {

using tovrel::json::Json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr std::string_view kNullId = "null";

Refused refused(std::string_view id, int code, std::string_view message) {
  return Refused{answer_text(rpc_error(nullptr, code, message), id)};
}

// The id's text as the request wrote it (null when absent); none for an object, an array or
// a boolean, which JSON-RPC does not allow as an id.
std::optional<std::string> id_text(const Json& message, std::string_view body) {
  const auto id = message.find("id");
  if (id == message.end()) return std::string(kNullId);
  if (!id->is_string() && !id->is_number() && !id->is_null()) return std::nullopt;
  const auto written = tovrel::json::member_text(body, "id");
  return written ? std::string(*written) : id->dump();
}

}  // namespace

OrderedJson rpc_result(const OrderedJson& id, OrderedJson result) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

OrderedJson rpc_error(const OrderedJson& id, int code, std::string_view message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = message;
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

// Writes the top-level members in order and puts `id` in place of the "id" value, which is why
// refused can pass nullptr there. With the id text 1.50 the answer reads "id":1.50. The text is
// not escaped, so it must already be valid JSON.
std::string answer_text(const OrderedJson& answer, std::string_view id) {
  std::string out = "{";
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += OrderedJson(it.key()).dump();
    out += ':';
    out += it.key() == "id" ? std::string(id) : it.value().dump();
  }
  out += '}';
  return out;
}

Read read_message(std::string_view body) {
  // The strict reader bounds the nesting: a deeply nested body is refused before anything
  // walks it.
  auto parsed = tovrel::json::parse_strict(body);
  if (!parsed) return refused(kNullId, kParseError, "Parse error: the body is not JSON.");
  Json& message = *parsed;
  if (!message.is_object()) {
    return refused(kNullId, kInvalidRequest, "Invalid request: send one JSON-RPC message, not a batch.");
  }
  const auto id = id_text(message, body);
  if (!id) return refused(kNullId, kInvalidRequest, "Invalid request: the id must be a string, a number or null.");
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return refused(*id, kInvalidRequest, "Invalid request: the message is not JSON-RPC 2.0.");
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    // Reached only without a string method, so a message that has both a method and a "result"
    // counts as a request.
    if (message.contains("result") || message.contains("error")) return NoAnswer{};
    return refused(*id, kInvalidRequest, "Invalid request: no method.");
  }
  // Comes after the checks above, so a malformed message without an id is still answered, with a
  // null id.
  if (!message.contains("id")) return NoAnswer{};
  // Copied out first, because `method` points into the message that the next line moves.
  std::string name = method->get<std::string>();
  return Request{std::move(message), std::move(name), *id};
}

}  // namespace tovrel_relay::server::mcp
