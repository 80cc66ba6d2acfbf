/*
 * Answers MCP messages for a signed-in agent over JSON-RPC. handle reads one message and picks the
 * method; a tools/call goes on through call_tool to run_tool, which reloads the agent and runs one
 * of three tools. Two kinds of failure stay apart: a bad method or a missing tool name becomes a
 * JSON-RPC error, while anything that goes wrong inside a tool becomes a normal result marked
 * isError. The tool names and limits appear in the schemas, the instructions and the checks, and
 * these must be changed together.
 */
#include "relay/mcp/mcp.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "relay/records_api/record.hpp"
#include "relay/runs/approvals.hpp"

namespace tovrel_relay::server::mcp {
namespace {

using error::RelayResult;
using tovrel::json::Json;

constexpr std::string_view kServerName = "tovrel-relay";
// The version offered when the client names none or one that is not in kProtocols. It should stay
// a member of that list.
constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::array<std::string_view, 4> kProtocols = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Must not exceed kMaxWait: run_status applies the maximum to the default too, so a larger value
// would refuse every call that leaves wait_secs out.
constexpr std::uint64_t kDefaultWait = 20;
constexpr std::uint64_t kMaxWait = 25;

// Sent in the answer to initialize as guidance for the model. It names the tools and the run
// states in plain text, so nothing but care keeps it in step with run_tool.
constexpr std::string_view kInstructions =
    "Tovrel relay. Call tovrel_list_access to see the credentials you can use. Call tovrel_request_run with the exact "
    "command, the purpose, and the user's request. The status is pending until the owner's host releases the keys "
    "of the items: it does so by itself for a known safe command, and it asks the owner for any other. Call "
    "tovrel_run_status until it is ready, denied, timed_out, or ended. An ended run is terminal, including an unknown "
    "reason code. Do not automatically retry an interrupted run; ask the user before requesting another run. When it "
    "is ready, run the command yourself with every variable of session.env set. The variables hold placeholders and "
    "base URLs, not real values; the relay swaps them. Do not print or store the variables. If tovrel-team is "
    "installed, prefer `tovrel-team run`, which does all of this and keeps the variables out of the transcript.";

// Sets only the type and the properties; the caller adds "required" and "additionalProperties" to
// the result where they apply.
OrderedJson object_schema(OrderedJson properties) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

OrderedJson tool(std::string_view name, std::string_view description, OrderedJson schema) {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["description"] = description;
  out["inputSchema"] = std::move(schema);
  return out;
}

OrderedJson typed(std::string_view type, std::string_view description) {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

// A whole number of at least 0 (JSON integers only).
std::optional<std::uint64_t> whole(const Json& value) {
  // A number that is not negative may still be stored as signed, so both forms are tried. 5 gives
  // 5, while -1, 5.0 and "5" give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

RelayResult<Json> run_status(Core& core, const Agent& agent, const Json& arguments, std::uint64_t now) {
  if (!arguments.is_object()) return tovrel::fail(bad_arguments());
  // Unknown keys are refused, as the schema promises with additionalProperties set to false. The
  // object check has to come first, because the loop and the lookups below expect an object.
  for (const auto& [key, value] : arguments.items()) {
    if (key != "run_id" && key != "wait_secs") return tovrel::fail(bad_arguments());
  }
  if (!arguments.contains("run_id")) return tovrel::fail(bad_arguments());
  const auto run = whole(arguments["run_id"]);
  // Starts at the default and is replaced only when the key is present. A value such as -1 then
  // empties it and is refused below, instead of quietly falling back to 20 seconds. 25 passes and
  // 26 is refused.
  std::optional<std::uint64_t> wait = kDefaultWait;
  if (arguments.contains("wait_secs")) wait = whole(arguments["wait_secs"]);
  if (!run || !wait || *wait > kMaxWait) return tovrel::fail(bad_arguments());
  // May take up to the given number of seconds, while now stays the time at which the call began.
  auto view = approvals::get_run(core, agent.id, ids::RunId(*run), *wait, now);
  if (!view) return std::unexpected(view.error());
  return api::to_value(*view);
}

RelayResult<Json> request_run(Core& core, const Agent& agent, const Json& arguments, std::uint64_t now) {
  // user_request is checked by hand before the typed read, so a run without it is refused here
  // whatever RunRequest itself would accept.
  if (!arguments.is_object() || !arguments.contains("user_request") || !arguments["user_request"].is_string()) {
    return tovrel::fail(bad_arguments());
  }
  auto request = api::read_value<api::RunRequest>(arguments);
  // The reason the read failed is dropped on purpose of a single answer: the client gets the same
  // text for every mismatch with the schema.
  if (!request) return tovrel::fail(bad_arguments());
  auto view = decide::request_run(core, agent.run_caller(now), *request, now);
  if (!view) return std::unexpected(view.error());
  return api::to_value(*view);
}

RelayResult<Json> run_tool(Core& core, const Agent& agent, std::string_view name, const Json& arguments,
                           std::uint64_t now) {
  // The agent is read again on each call, before the name is looked at, so an agent that fails
  // this gets that error even for an unknown tool. The store access ends with this statement, so
  // the wait in run_status does not hold it.
  if (auto live = core.store()->with([&](tovrel::sql::Connection& conn) { return agent.reload(conn, now); }); !live) {
    return std::unexpected(live.error());
  }
  if (name == "tovrel_run_status") return run_status(core, agent, arguments, now);
  if (name == "tovrel_list_access") {
    // Only an object with something in it is refused; an empty object or null counts as no
    // arguments.
    if (arguments.is_object() && !arguments.empty()) return tovrel::fail(bad_arguments());
    return agent.access();
  }
  if (name == "tovrel_request_run") return request_run(core, agent, arguments, now);
  return tovrel::fail("invalid_request", "Unknown tool.");
}

// MCP reports a failed tool as a result with isError set, so that the model can read the reason
// and react. An unknown tool, for example, gives the text "invalid_request: Unknown tool."
OrderedJson tool_failure(const error::RelayError& error) {
  OrderedJson text = OrderedJson::object();
  text["type"] = "text";
  text["text"] = fmt::format("{}: {}", error.code, error.message);
  OrderedJson out = OrderedJson::object();
  out["content"] = OrderedJson::array({std::move(text)});
  out["isError"] = true;
  return out;
}

}  // namespace

error::RelayError bad_arguments() { return {"invalid_request", "The arguments do not match the tool schema."}; }

// The schemas only tell the client what to send; nothing here validates against them. The real
// checks are in run_status, request_run and run_tool, and a changed field or limit has to be
// changed there as well. The list is built anew for each call.
OrderedJson tools() {
  // The explicit empty object matters: a default-made value would be written as null, which is not
  // a valid "properties".
  OrderedJson no_arguments = object_schema(OrderedJson::object());
  no_arguments["additionalProperties"] = false;

  OrderedJson run_properties = OrderedJson::object();
  OrderedJson items = OrderedJson::object();
  items["type"] = "array";
  items["items"] = OrderedJson{{"type", "integer"}, {"minimum", 1}};
  items["minItems"] = 1;
  items["description"] = "Item ids from tovrel_list_access.";
  run_properties["items"] = std::move(items);
  OrderedJson command = OrderedJson::object();
  command["type"] = "array";
  command["items"] = OrderedJson{{"type", "string"}};
  command["minItems"] = 1;
  command["description"] = "The exact argv you will run.";
  run_properties["command"] = std::move(command);
  run_properties["purpose"] = typed("string", "Why, in your words.");
  run_properties["user_request"] = typed("string", "The user's request that led to this run.");
  run_properties["cwd"] = typed("string", "The absolute working directory.");
  run_properties["ttl_secs"] = typed("integer", "Session lifetime in seconds.");
  OrderedJson run_schema = object_schema(std::move(run_properties));
  // cwd and ttl_secs are left out of this list, which makes them optional.
  run_schema["required"] = OrderedJson::array({"items", "command", "purpose", "user_request"});
  run_schema["additionalProperties"] = false;

  OrderedJson status_properties = OrderedJson::object();
  status_properties["run_id"] = OrderedJson{{"type", "integer"}, {"minimum", 1}};
  OrderedJson wait = OrderedJson::object();
  wait["type"] = "integer";
  wait["minimum"] = 0;
  // Both limits come from the constants that run_status uses, so the schema and the check cannot
  // drift apart.
  wait["maximum"] = kMaxWait;
  wait["default"] = kDefaultWait;
  status_properties["wait_secs"] = std::move(wait);
  OrderedJson status_schema = object_schema(std::move(status_properties));
  status_schema["required"] = OrderedJson::array({"run_id"});
  status_schema["additionalProperties"] = false;

  return OrderedJson::array(
      {tool("tovrel_list_access",
            "List the credentials this agent may use: items, hosts, the variables a run gets, and when the owner's "
            "host asks the owner about a run.",
            std::move(no_arguments)),
       tool("tovrel_request_run",
            "Ask for a run: the items, the exact command, the purpose, and the user's request. The run waits for the "
            "owner's host, which releases the keys by itself for a known safe command and asks the owner about any "
            "other.",
            std::move(run_schema)),
       tool("tovrel_run_status", "The status of a run. While it is pending, waits up to wait_secs for the owner's host.",
            std::move(status_schema))});
}

OrderedJson call_tool(Core& core, const Agent& agent, std::string_view name, const Json& arguments) {
  // The clock is read once here, and the same time serves the agent check and the tool.
  auto value = run_tool(core, agent, name, arguments, now_unix());
  if (!value) return tool_failure(value.error());
  OrderedJson structured;
  std::string text;
  // Writing JSON throws when a string is not valid UTF-8. Doing it here, before the result is
  // assembled, turns that into a failed tool call instead of an exception that leaves handle.
  try {
    structured = OrderedJson(*value);
    text = structured.dump(2);
  } catch (const std::exception&) {
    return tool_failure({"relay_error", "A result cannot be written."});
  }
  OrderedJson content = OrderedJson::object();
  content["type"] = "text";
  // The result is sent twice, as indented text and as structuredContent, so a client that reads
  // only text still gets all of it.
  content["text"] = std::move(text);
  OrderedJson out = OrderedJson::object();
  out["content"] = OrderedJson::array({std::move(content)});
  out["structuredContent"] = std::move(structured);
  out["isError"] = false;
  return out;
}

// Returns the text to send back, or nothing when the message calls for no answer. A message that
// could not be accepted already carries its finished refusal text from read_message.
std::optional<std::string> handle(Core& core, const Agent& agent, std::string_view body) {
  auto read = read_message(body);
  if (auto* refusal = std::get_if<Refused>(&read)) return std::move(refusal->text);
  auto* request = std::get_if<Request>(&read);
  if (request == nullptr) return std::nullopt;
  // Replies are built with a null id, and the request's own id is handed over only here, so each
  // reply to a request must go through this function. It refers to the request inside read, which
  // lives until handle returns.
  const auto answer = [&](OrderedJson message) { return answer_text(message, request->id); };
  const OrderedJson null_id(nullptr);
  const Json& message = request->message;
  const std::string& method = request->method;
  // Missing params become null, so the is_object checks below cover both a missing and a malformed
  // value.
  const Json params = message.contains("params") ? message["params"] : Json(nullptr);
  if (method == "ping") return answer(rpc_result(null_id, OrderedJson::object()));
  if (method == "initialize") {
    std::string_view version = kDefaultProtocol;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const auto& asked = params["protocolVersion"].get_ref<const std::string&>();
      // A known version is echoed back; any other leaves the default in place and is not an error.
      // The view then points into params, which outlives the building of the result.
      if (std::find(kProtocols.begin(), kProtocols.end(), asked) != kProtocols.end()) version = asked;
    }
    OrderedJson result = OrderedJson::object();
    result["protocolVersion"] = version;
    result["capabilities"] = OrderedJson{{"tools", OrderedJson{{"listChanged", false}}}};
    OrderedJson server = OrderedJson::object();
    server["name"] = kServerName;
    server["version"] = TOVREL_VERSION;
    result["serverInfo"] = std::move(server);
    result["instructions"] = kInstructions;
    return answer(rpc_result(null_id, std::move(result)));
  }
  if (method == "tools/list") return answer(rpc_result(null_id, OrderedJson{{"tools", tools()}}));
  if (method == "tools/call") {
    // Only a missing or non-text name is a protocol error. A name that no tool has passes this
    // point and comes back from run_tool as a failed tool call.
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      return answer(rpc_error(null_id, -32602, "Invalid params: a tool name is required."));
    }
    // Arguments left out become an empty object, but an explicit null stays null:
    // tovrel_list_access accepts it, and the other two tools refuse it.
    const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
    return answer(rpc_result(null_id, call_tool(core, agent, params["name"].get<std::string>(), arguments)));
  }
  return answer(rpc_error(null_id, -32601, "Method not found."));
}

}  // namespace tovrel_relay::server::mcp
