/*
 * Runs one tool call: checks its parameters, builds a wire action, sends it to the broker and
 * turns the answer or failure into a tool result. Both control entry points and the plain call end
 * in the same function, which wraps most actions in an operation with a fresh ID. That ID ties
 * together the progress reports, a later cancellation and the result. When a send fails or is
 * stopped, the code decides whether to ask the broker to cancel and how certain the reported
 * outcome can be. Nothing is sent until the arguments and the agent token have been checked.
 */
#include "agent/tool_calls.hpp"

#include <array>
#include <optional>
#include <string>

#include "agent/client.hpp"
#include "agent/operation_ids.hpp"
#include "agent/tool_actions.hpp"
#include "agent/tool_results.hpp"

namespace tovrel::agent::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using client::IoKind;

constexpr std::string_view kInvalidArguments = "invalid_arguments";
// An idempotency key has 1 to this many bytes.
constexpr std::size_t kMaxIdempotencyKey = 128;

// Calls to these tools refuse an idempotency key. Their actions are all sent bare, and a key
// travels only inside wire::tracked, so it would be lost. Keep this list in step with sent_bare
// and the names in build_action.
constexpr std::array<std::string_view, 3> kReadOnlyTools = {"tovrel_list_access", "tovrel_access_request_status",
                                                            "tovrel_cancel_access_request"};

bool read_only(std::string_view tool) {
  for (const auto name : kReadOnlyTools) {
    if (name == tool) return true;
  }
  return false;
}

Read<wire::Action> list_access_action(const Json& arguments) {
  auto object = arguments_object(arguments, {"operation_id"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto id = optional_text(**object, "operation_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // A missing or null operation_id lists access; a given one turns the same tool into a status
  // query for that operation.
  if (!*id) return wire::Action(wire::ListAccess{});
  if (!valid_operation_id(**id)) return std::unexpected(std::string("The operation_id must be 32 hexadecimal characters."));
  return wire::Action(wire::OperationStatus{std::move(**id)});
}

// Sets `refusal` exactly when the result is empty. 7 is accepted; 0, "7", null and a missing
// member all give the positive request_id sentence.
std::optional<std::uint64_t> request_id(const Json& arguments, std::string& refusal) {
  auto object = arguments_object(arguments, {"request_id"});
  if (!object) {
    refusal = std::move(object.error());
    return std::nullopt;
  }
  const auto it = (*object)->find("request_id");
  const auto id = it != (*object)->end() ? positive_id(*it) : std::nullopt;
  if (!id) refusal = "Use a positive request_id.";
  return id;
}

// Compares names exactly and lets each builder check its own arguments. A call without a usable
// name arrives as an empty string and falls through to the last refusal.
Read<wire::Action> build_action(std::string_view tool, const Json& arguments) {
  if (tool == "tovrel_list_access") return list_access_action(arguments);
  if (tool == "tovrel_access_request_status" || tool == "tovrel_cancel_access_request") {
    std::string refusal;
    const auto id = request_id(arguments, refusal);
    if (!id) return std::unexpected(std::move(refusal));
    if (tool == "tovrel_access_request_status") return wire::Action(wire::AccessRequestStatus{*id});
    return wire::Action(wire::CancelAccessRequest{*id});
  }
  if (tool == "tovrel_use_credential") return call_action(arguments);
  if (tool == "tovrel_run_with_secrets") return run_action(arguments);
  if (tool == "tovrel_fill_in_browser") return fill_browser_action(arguments);
  if (tool == "tovrel_request_access") return request_action(arguments);
  if (tool == "tovrel_capture_credential") return capture_action(arguments);
  if (tool == "tovrel_generate_credential") return generate_action(arguments);
  if (tool == "tovrel_save_credential") return save_action(arguments);
  if (tool == "tovrel_ask_owner_for_credential") return ask_owner_action(arguments);
  if (tool == "tovrel_update_credential") return update_action(arguments);
  if (tool == "tovrel_describe_credential") return describe_action(arguments);
  return std::unexpected(std::string("The tool name is not known."));
}

// Kinds that are sent as they are; every other kind travels inside an operation.
bool sent_bare(wire::Kind kind) {
  // The default wraps, so a new kind gets an operation ID unless it is added here. Tracked is
  // listed so that an operation is not wrapped in another one.
  switch (kind) {
    case wire::Kind::Tracked:
    case wire::Kind::OperationStatus:
    case wire::Kind::CancelOperation:
    case wire::Kind::ListAccess:
    case wire::Kind::AccessRequestStatus:
    case wire::Kind::CancelAccessRequest:
    case wire::Kind::SubmitUserRequest: return true;
    default: return false;
  }
}

// Has to see the action before it is wrapped, since get_if looks for RequestAccess itself. With a
// scope, the failure paths do not cancel the request on their own; without one, it is treated like
// any other operation.
bool asynchronous_access_request(const wire::Action& action) {
  const auto* request = action.get_if<wire::RequestAccess>();
  return request != nullptr && request->scope.has_value();
}

// Failures of the send that show the request never reached the broker.
bool surely_not_sent(IoKind kind) {
  // For these kinds failed_call sends no cancellation, and transport_error gives a definite
  // failure. A kind added here needs a message there that does not speak of an unknown outcome.
  return kind == IoKind::NotFound || kind == IoKind::PermissionDenied || kind == IoKind::ConnectionRefused ||
         kind == IoKind::InvalidInput;
}

Json transport_error(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return tool_error("app_not_running",
                        "The broker socket is missing. Check TOVREL_BROKER_SOCKET; open Tovrel if it is closed.");
    case IoKind::PermissionDenied:
      return tool_error("permission_denied",
                        "Access to the broker socket was denied. Check socket permissions and the sandbox configuration.");
    case IoKind::ConnectionRefused:
      return tool_error("connection_refused",
                        "The broker refused the connection. Check TOVREL_BROKER_SOCKET and the app broker status.");
    case IoKind::TimedOut:
      return tool_error("unknown_outcome", "The broker response timed out. The operation may have executed.");
    case IoKind::InvalidInput:
      return tool_error("too_large",
                        "The serialized request exceeds the wire limit. Use a smaller value or capture from a file.");
    case IoKind::InvalidData:
      return tool_error("protocol_error",
                        "The broker response is invalid or incomplete. Check that app and MCP versions match; execution "
                        "outcome may be unknown.");
    default:
      return tool_error("unknown_outcome",
                        "The broker connection ended without a usable response. The operation may have executed.");
  }
}

// Asks the broker to cancel the operation; the answer, if any, goes to the caller.
std::expected<wire::WireResponse, client::IoError> cancel_operation(const AdapterConfig& config,
                                                                    const std::string& operation_id) {
  // Dereferences the agent token, so it may run only after control has checked that one is set.
  // The timeout bounds how long a failed or stopped call waits for this second exchange.
  client::SendOptions options{config.host_session, kCancelOperationTimeout};
  return client::send_with(config.socket_path, *config.agent_token, wire::Action(wire::CancelOperation{operation_id}),
                           options);
}

// The broker took the cancellation before anything ran and no owner question is open.
bool cancelled_before_execution(const std::expected<wire::WireResponse, client::IoError>& answer) {
  // Any missing or mistyped field counts against the claim, so doubt leads to the weaker message.
  // {"may_have_run":false,"cancellation_requested":true} gives true; adding
  // "state":"waiting_for_owner" gives false.
  if (!answer || !answer->result || !answer->result->is_object()) return false;
  const Json& result = *answer->result;
  const auto may_have_run = result.find("may_have_run");
  const auto requested = result.find("cancellation_requested");
  const auto state = result.find("state");
  const bool waiting = state != result.end() && state->is_string() && *state == "waiting_for_owner";
  return may_have_run != result.end() && may_have_run->is_boolean() && !may_have_run->get<bool>() &&
         requested != result.end() && requested->is_boolean() && requested->get<bool>() && !waiting;
}

Json cancelled_call(const AdapterConfig& config, const std::optional<std::string>& operation_id, bool asynchronous,
                    bool by_client) {
  // If the call was stopped but not by the client, the access request is left standing and no
  // cancellation is sent. The agent gets the operation ID to look the request up. A cancellation
  // by the client goes on to cancel_operation below.
  if (asynchronous && !by_client) {
    return attach_operation(tool_error("unknown_outcome",
                                       "The asynchronous access request may have been created. Retrieve operation "
                                       "status, then query or explicitly cancel its request ID."),
                            operation_id);
  }
  // Without an operation ID there is nothing for cancel_operation to name, so only the local wait
  // ends.
  if (!operation_id) return tool_error("cancelled", "The read was cancelled.");
  const auto answer = cancel_operation(config, *operation_id);
  Json result = cancelled_before_execution(answer)
                    ? tool_error("cancelled", "Cancellation was accepted before execution; any pending question is withdrawn.")
                    : tool_error("cancellation_requested",
                                 "Cancellation was requested. The command or mutation may already have run; retrieve "
                                 "its operation status.");
  return attach_operation(std::move(result), operation_id);
}

// Interrupted means the wait was stopped on purpose and gets its own wording. For other kinds the
// reported error depends only on the first failure: after TimedOut a cancellation is sent, and the
// result is still "unknown_outcome".
Json failed_call(const AdapterConfig& config, const client::IoError& error,
                 const std::optional<std::string>& operation_id, bool asynchronous, bool by_client) {
  if (error.kind == IoKind::Interrupted) return cancelled_call(config, operation_id, asynchronous, by_client);
  // The request may have reached the broker: ask it to stop. Its answer changes nothing here.
  if (operation_id && !asynchronous && !surely_not_sent(error.kind)) (void)cancel_operation(config, *operation_id);
  return attach_operation(transport_error(error.kind), operation_id);
}

// Declared ahead because the public entry points stand before the definition.
Json control(const AdapterConfig& config, const Json& params, const std::atomic<bool>& cancelled,
             const std::atomic<bool>* by_client, std::chrono::milliseconds progress_interval, const Progress& progress);

}  // namespace

Json call_tool(const AdapterConfig& config, const Json& params) {
  // Must outlive the call, since control keeps a reference to it while waiting. It stays false,
  // and the empty Progress turns off reports.
  const std::atomic<bool> never = false;
  return call_tool_control(config, params, never, std::chrono::milliseconds::max(), Progress());
}

Json call_tool_control(const AdapterConfig& config, const Json& params, const std::atomic<bool>& cancelled,
                       std::chrono::milliseconds progress_interval, const Progress& progress) {
  // Without a client flag, a stop is not taken as the client's wish, so an asynchronous access
  // request is not cancelled.
  return control(config, params, cancelled, nullptr, progress_interval, progress);
}

Json call_tool_control(const AdapterConfig& config, const Json& params, const CallCancellation& cancellation,
                       std::chrono::milliseconds progress_interval, const Progress& progress) {
  return control(config, params, cancellation.stop, &cancellation.client, progress_interval, progress);
}

namespace {

Json control(const AdapterConfig& config, const Json& params, const std::atomic<bool>& cancelled,
             const std::atomic<bool>* by_client, std::chrono::milliseconds progress_interval, const Progress& progress) {
  std::string tool;
  // Holds a copy of the arguments that is wiped on every return path. Missing "arguments" count as
  // an empty object; a value of another type is copied as it is and left to the builder to refuse.
  WipedJson arguments(Json::object());
  if (params.is_object()) {
    if (const auto name = params.find("name"); name != params.end() && name->is_string()) tool = name->get<std::string>();
    if (const auto given = params.find("arguments"); given != params.end()) arguments.get() = *given;
  }

  std::optional<std::string> idempotency_key;
  if (arguments.get().is_object()) {
    if (const auto key = arguments.get().find("idempotency_key"); key != arguments.get().end()) {
      // is_string comes first because get_ref needs a string. size() counts bytes, not characters:
      // 128 bytes pass, 129 are refused. A null key is refused too, unlike a null optional
      // argument.
      const bool fits = key->is_string() && !key->get_ref<const std::string&>().empty() &&
                        key->get_ref<const std::string&>().size() <= kMaxIdempotencyKey && !read_only(tool);
      if (!fits) {
        return tool_error(kInvalidArguments,
                          "The idempotency_key must be a nonempty string of at most 128 bytes on a mutating tool.");
      }
      idempotency_key = key->get<std::string>();
      // The key belongs to the operation, not to the tool, so the builders must not meet it as an
      // unlisted argument. It is copied out first because erase invalidates the iterator.
      arguments.get().erase(key);
    }
  }

  auto action = build_action(tool, arguments.get());
  if (!action) return tool_error(kInvalidArguments, action.error());
  // Checked after the arguments, so a malformed call reports its own error first. The sends below
  // dereference the token and rely on this.
  if (!config.agent_token) {
    return tool_error("no_agent_token",
                      "The adapter has no agent token. Set TOVREL_AGENT_TOKEN in the MCP server configuration.");
  }
  // Read now, because the action is moved out and wrapped a few lines below.
  const bool asynchronous = asynchronous_access_request(*action);

  std::optional<std::string> operation_id;
  wire::Action request = std::move(*action);
  if (!sent_bare(request.kind())) {
    auto id = new_operation_id();
    if (!id) return tool_error("broker_error", "The adapter could not allocate an operation ID. Nothing was submitted.");
    operation_id = std::move(*id);
    request = wire::tracked(*operation_id, std::move(idempotency_key), std::move(request));
    // Reported before the send, so the caller knows the ID even if no answer comes.
    if (progress) progress(*operation_id);
  }

  client::SendOptions options{config.host_session, std::nullopt};
  if (operation_id) options.timeout = kTrackedCallTimeout;
  // Starts at the report above, so the next one is due a full interval later. With 5000 ms, a
  // check at 4999 ms reports nothing and one at 5000 ms reports and restarts the count.
  auto last_progress = Clock::now();
  const client::Observe observe = [&] {
    // Tested before progress, so a stopped call makes no further report.
    if (cancelled.load()) return true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
    if (operation_id && progress && waited >= progress_interval) {
      last_progress = Clock::now();
      progress(*operation_id);
    }
    return false;
  };
  auto answer = client::send_observed(config.socket_path, *config.agent_token, std::move(request), options, observe);
  if (!answer) {
    // Read only after the send has failed. A caller that cancels for the client must therefore set
    // the client flag before the stop flag, or the stop may be taken for one the client did not
    // ask for.
    const bool client_asked = by_client != nullptr && by_client->load();
    return failed_call(config, answer.error(), operation_id, asynchronous, client_asked);
  }
  // Fills in the ID only where the broker's answer has none; an ID in the answer is kept.
  if (!answer->operation_id) answer->operation_id = operation_id;
  return tool_result(std::move(*answer));
}

}  // namespace

}  // namespace tovrel::agent::mcp
