/*
 * Turns broker answers and failure codes into the tool results that agents read. Two fixed tables
 * drive it: advice() gives the sentence for a broker code and hints() the next step. A refusal
 * runs from tool_result through broker_error, which picks the sentence, to tool_error, which looks
 * up the hint and builds the JSON. Failures with a sentence of their own can enter at tool_error
 * directly, and an answer with a result uses neither table.
 */
#include "agent/tool_results.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "agent/operation_ids.hpp"

namespace tovrel::agent::mcp {
namespace {

// Used when a code has no row in hints(). It appears only as next_step in the structured content,
// not in the text item.
constexpr std::string_view kDefaultNextStep =
    "Review the refusal with the owner. If the call could have changed external state, verify the outcome first. "
    "Never blindly repeat a mutating call.";
constexpr std::string_view kUnrecognized = "The broker returned an unrecognized refusal. Inspect Tovrel activity for details.";

struct Hint {
  // The list does not own its strings. Its backing array lives as long as the static table only
  // because the rows are initialized in place as aggregates; a constructor that takes the list
  // would leave it dangling. The same holds for Advice.
  std::initializer_list<std::string_view> codes;
  std::string_view next_step;
};

// Built once on first use, which the language makes thread-safe, and never changed. The row count
// is part of the type: too many rows do not compile, while too few leave empty rows at the end
// that match no code.
const std::array<Hint, 10>& hints() {
  // protocol_error, too_large, app_not_running and connection_refused have a hint but no row in
  // advice(). Passed to tool_error they keep their code; arriving as a broker refusal they become
  // broker_error, and the hint is lost.
  static const std::array<Hint, 10> table = {{
      {{"timeout", "protocol_error", "unknown_outcome"},
       "Inspect activity and verify the external target with the owner before retrying. Never blindly repeat a "
       "mutating call."},
      {{"too_large", "app_not_running", "permission_denied", "connection_refused"},
       "Correct the reported cause before retrying."},
      {{"vault_locked"}, "Ask the owner to unlock the vault in Tovrel, then retry."},
      {{"owner_timeout", "approval_timeout"},
       "The owner approval timed out. Ask the owner to resolve it before retrying."},
      {{"question_waiting"},
       "A different owner question is pending. Wait for it to finish before submitting this request; do not repeat "
       "it in a loop."},
      {{"not_visible"},
       "Tell the user: the owner did not let this agent see this credential. Only the user can change that: in the "
       "Tovrel app, open Agents, open this agent, and turn on \"All credentials, without values\". Do not retry "
       "before that."},
      {{"item_archived"},
       "Tell the user: this credential is archived in Tovrel. Only the user can bring it back: in the Tovrel app, "
       "open the credential and click \"Restore from archive\". Do not retry before that, and do not look for the "
       "secret elsewhere."},
      {{"review_required"},
       "Tell the user: the Tovrel vault was restored from a backup. In the Tovrel app, open the item, examine its "
       "agent settings, and click \"Confirm settings\". Do not retry before that."},
      {{"token_expired"},
       "Tell the user: the Tovrel agent token of this MCP server expired. In the Tovrel app, open Agents and click "
       "\"Rotate token\". Put the new token in TOVREL_AGENT_TOKEN of the MCP server configuration, then restart the "
       "MCP server. Do not retry before that."},
      {{"unauthenticated"},
       "Tell the user: Tovrel did not accept the agent token of this MCP server. The token is not valid for the vault "
       "that is open in Tovrel now. If the user keeps several vaults, the user opens and unlocks the vault where this "
       "agent is registered. If the user revoked the agent or rotated its token, the user puts a new token from "
       "Agents in TOVREL_AGENT_TOKEN of the MCP server configuration and restarts the MCP server. Do not retry "
       "before that."},
  }};
  return table;
}

struct Advice {
  std::string_view message;
  std::initializer_list<std::string_view> codes;
};

// A code belongs in one row, since the search stops at the first match. Codes that share a
// sentence may still differ in the next step: item_archived and not_granted read the same here,
// but only the first has a hint; the other gets the default.
const std::array<Advice, 28>& advice() {
  static const std::array<Advice, 28> table = {{
      {"The broker cannot accept another request yet. Wait and consult the owner.",
       {"busy", "too_many_items", "too_many_requests"}},
      {"The broker could not complete the request. Inspect Tovrel activity for details.",
       {"broker_error", "tls_failed", "bad_output", "proxy_failed", "missing_secret", "output_blocked",
        "destination_error", "destination_refused", "destination_not_found", "destination_unreachable",
        "unsupported_version"}},
      {"The broker refused the request parameters. Check the tool schema and catalog.",
       {"bad_request", "invalid_request", "unknown_folder", "env_name_taken"}},
      {"The broker denied permission for this request.", {"permission_denied"}},
      {"The broker could not save the owner's answer.", {"answer_failed"}},
      {"The credential is unavailable for this request. Ask the owner to review its access settings.",
       {"not_owner", "not_visible", "not_granted", "item_archived", "review_required"}},
      {"This request is unavailable to this agent.", {"not_found"}},
      {"The selected item has no one-time password detail. Check has_code in the catalog.", {"no_code"}},
      {"The item must have one unambiguous supported one-time password setting. Ask the owner to review it.",
       {"invalid_code"}},
      {"The command did not start. Check the program name and PATH.", {"start_failed"}},
      {"The credential capture was refused. Review the capture rules with the owner.", {"capture_refused"}},
      {"The Tovrel vault is locked.", {"vault_locked"}},
      {"The agent token is not valid for the Tovrel vault that is open now.", {"unauthenticated"}},
      {"The Tovrel agent token expired.", {"token_expired"}},
      {"The owner denied the request.", {"approval_denied"}},
      {"The owner dismissed the credential request.", {"dismissed"}},
      {"The owner approval timed out.", {"owner_timeout", "approval_timeout"}},
      {"The credential request is still waiting for the owner.", {"waiting"}},
      {"A different owner question is pending.", {"question_waiting"}},
      {"The authorization changed. Review the request with the owner.",
       {"authorization_changed", "approval_invalidated"}},
      {"The operation timed out; its outcome may be unknown.", {"timeout"}},
      {"The operation was cancelled before execution.", {"cancelled"}},
      {"The operation may already have run; retrieve its status before retrying.",
       {"unknown_outcome", "cancellation_requested"}},
      {"The key or operation ID was used with different arguments. Nothing was replayed.",
       {"idempotency_conflict", "operation_conflict"}},
      {"No retained operation was found. It may have expired, or the broker or vault session restarted. Verify the "
       "external target before retrying.",
       {"operation_not_found"}},
      {"Another scope is active for this agent. Query its access status or review on the computer.",
       {"access_request_waiting"}},
      {"This scoped use is unavailable or consumed. Query tovrel_access_request_status; never repeat an admitted use.",
       {"access_once_unavailable"}},
      {"This computer's conservative access-request budget is exhausted. Review on the computer.",
       {"access_request_rate_limited"}},
  }};
  return table;
}

bool listed(std::initializer_list<std::string_view> codes, std::string_view code) {
  for (const auto c : codes) {
    if (c == code) return true;
  }
  return false;
}

Json text_item(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

}  // namespace

// The view points at string literals and stays valid for the whole run. nullopt does not mean that
// the code is unknown: "busy" has advice but no hint.
std::optional<std::string_view> hint(std::string_view code) {
  for (const auto& row : hints()) {
    if (listed(row.codes, code)) return row.next_step;
  }
  return std::nullopt;
}

// The code is not checked against the tables, so one without any row passes unchanged. For
// "vault_locked" the hint follows on the second line of the text and is also the next_step; for
// "no_agent_token" the text is one line and next_step is the default.
Json tool_error(std::string_view code, std::string_view message) {
  const auto next_step = hint(code);
  std::string text = next_step ? fmt::format("{}: {}\n{}", code, message, *next_step) : fmt::format("{}: {}", code, message);
  return Json{
      {"content", Json::array({text_item(std::move(text))})},
      {"structuredContent",
       {{"code", code}, {"message", message}, {"next_step", next_step.value_or(kDefaultNextStep)}, {"retryable", false}}},
      {"isError", true},
  };
}

namespace {

const Advice* advice_of(std::string_view code) {
  for (const auto& row : advice()) {
    if (listed(row.codes, code)) return &row;
  }
  return nullptr;
}

}  // namespace

// Uses the same lookup as broker_error, so true means that broker_error keeps the code.
bool has_advice(std::string_view code) { return advice_of(code) != nullptr; }

// An unknown code is replaced along with its sentence, so whatever the broker put there does not
// reach the agent. "no_destination" comes out as "broker_error" with kUnrecognized, not with the
// sentence that the table has for "broker_error" itself.
Json broker_error(std::string_view code) {
  if (const Advice* row = advice_of(code)) return tool_error(code, row->message);
  return tool_error("broker_error", kUnrecognized);
}

Json tool_result(wire::WireResponse answer) {
  Json result;
  if (answer.ok) {
    // An ok answer without a result becomes JSON null, so the text reads "null" and the result
    // member is still there.
    Json value = answer.result ? std::move(*answer.result) : Json();
    // The text must be made before `value` is moved into the result below. The replace handler
    // puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
    std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    result = Json{
        {"content", Json::array({text_item(std::move(text))})},
        {"structuredContent", {{"result", std::move(value)}}},
        {"isError", false},
    };
  } else {
    // The broker's message is dropped: the agent gets the fixed advice of the code.
    result = broker_error(answer.error ? std::string_view(answer.error->code) : std::string_view("broker_error"));
  }
  return attach_operation(std::move(result), answer.operation_id);
}

}  // namespace tovrel::agent::mcp
