/*
 * Parses one message, picks a branch by its method name and wraps what the branch yields in a
 * reply under the request's own id. Text that cannot be parsed is answered under a null id, since
 * no id was read from it. A value without the shape of a request gets no reply, and an unknown
 * method gets an error. The branches read the request through references into one parsed value,
 * which has to live until the reply is built.
 */
#include "agent/mcp.hpp"

#include <array>
#include <string>

#include "agent/tool_args.hpp"
#include "agent/tool_calls.hpp"
#include "agent/tools.hpp"
#include "common/json_bounded.hpp"

namespace tovrel::agent::mcp {
namespace {

// Both codes are fixed by JSON-RPC 2.0, so hosts can tell the two failures apart by number.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kMethodNotFound = -32601;

// A version added here is answered as soon as a host asks for it. The fallback is a separate
// constant in the header and should stay one of these.
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Comes first in the instructions, joined to kBaseInstructions by one space. The test checks the
// total length and both ends of the joined text.
constexpr std::string_view kFillAdvice =
    "To log in on a website, use tovrel_fill_in_browser. Never copy secrets to the clipboard or type them.";
constexpr std::string_view kBaseInstructions =
    "Tovrel lets you use the owner's credentials without seeing them. First-use checklist: confirm the host "
    "connection and prompt hook, start in tovrel-sandbox, and test with a synthetic credential. Call "
    "tovrel_list_access first: its catalog lists each credential with its item_id and env_name, never a value. "
    "has_code and code_env_name describe one-time codes; explicitly select codes in runs, including code-only "
    "runs with items: []. Code use requires owner approval unless a remembered project answer explicitly includes "
    "codes. You need no grant: put item_ids in tovrel_run_with_secrets and use the env_names in your command. The "
    "bouncer decides each use; when it asks the owner, the call waits up to 5 minutes. On question_waiting, a "
    "different owner question is pending: wait for that question to finish before submitting this request. After "
    "a host timeout or lost response the execution outcome is unknown: retrieve the operation with "
    "tovrel_list_access(operation_id), and inspect activity and the external target with the owner before "
    "retrying a mutating call. Use the same idempotency_key with identical arguments within retention for "
    "ordinary calls. With access_request_id, every repeated use is refused; query access/operation status "
    "instead. Repeating a call without that key is not guaranteed safe. To store a new credential, prefer "
    "tovrel_capture_credential (a command or a file prints it) or tovrel_generate_credential (a new password or "
    "token); tovrel_ask_owner_for_credential asks the owner to paste one. Use tovrel_save_credential only for a "
    "value that is already in your transcript. Do not ask for secret values, and do not try to print them.";

// The parsed message may carry a secret value (the value of a saved credential): its
std::string_view protocol_version(const Json& params) {
  // Missing params arrive here as null and fall through to the default. "2024-11-05" is answered
  // as asked, while "2099-01-01" or the number 20250326 gives "2025-06-18".
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (const auto version : kProtocolVersions) {
        // Returns the constant's own view and not the request's text, so the result does not
        // depend on how long the request lives.
        if (*asked == version) return version;
      }
    }
  }
  return kDefaultProtocolVersion;
}

// Only the version depends on the params. With listChanged false, the host is told not to expect
// notices about a changed tool list.
Json handshake(const Json& params) {
  return Json{
      {"protocolVersion", protocol_version(params)},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "tovrel"}, {"version", TOVREL_VERSION}}},
      {"instructions", std::string(kFillAdvice) + " " + std::string(kBaseInstructions)},
  };
}

}  // namespace

// The id is echoed whatever its JSON type.
Json rpc_error(const Json& id, std::int64_t code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<Json> handle_message(const AdapterConfig& config, std::string_view message) {
  Json parsed = json::parse_or_discarded(message);
  // Nesting that is too deep ends here as well, as if the text were broken.
  if (parsed.is_discarded()) return rpc_error(nullptr, kParseError, "The message is not JSON.");
  // The parsed value is moved, so from here on everything reads through request. The id, method,
  // params and name below all point into it.
  const WipedJson request(std::move(parsed));
  const Json& value = request.get();
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto method = value.find("method");
  // Only a missing id silences the message. An id of null counts as present and is answered.
  if (id == value.end() || method == value.end() || !method->is_string()) return std::nullopt;
  static const Json kNoParams;
  const auto params_member = value.find("params");
  // Both arms are constant lvalues, so the params are referenced and not copied. kNoParams is
  // static so that the reference stays valid, and it is null, which the branches treat as params
  // that are not an object.
  const Json& params = params_member != value.end() ? *params_member : kNoParams;

  const std::string& name = method->get_ref<const std::string&>();
  Json result;
  if (name == "ping") {
    result = Json::object();
  } else if (name == "initialize") {
    result = handshake(params);
  } else if (name == "tools/list") {
    result = Json{{"tools", tool_list()}};
  } else if (name == "tools/call") {
    result = call_tool(config, params);
  } else {
    // Matching is exact, so "Ping" ends here. So does a notification name sent with an id; without
    // one it was dropped above.
    return rpc_error(*id, kMethodNotFound, "The method is not supported.");
  }
  return Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}};
}

}  // namespace tovrel::agent::mcp
