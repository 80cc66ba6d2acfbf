/*
 * Turns the agent host's JSON report of a prompt into a HookInput and hands it to the broker as
 * one request. parse tells apart input it cannot read, input to be passed over in silence, and a
 * prompt to submit. submit takes over the last of these and folds a failed exchange and a refusal
 * into one line of text.
 */
#include "agent/hook.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/tool_args.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "agent/wire.hpp"

namespace tovrel::agent::hook {
namespace {

using Json = json::Json;

// The pointer leads into `object` and lasts no longer than it does.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

// A non-empty text member, or nothing.
std::optional<std::string> filled_text(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::expected<std::optional<HookInput>, std::string> parse(std::string_view input) {
  // Comes before parsing, so an oversized input costs no parse.
  if (input.size() > kMaxHookInput) return std::unexpected(std::string("the hook input is too large"));
  Json parsed = json::parse_or_discarded(input);
  if (parsed.is_discarded()) return std::unexpected(std::string("the hook input is not valid JSON"));
  // The prompt may quote a secret the user pasted; the parsed copy is wiped as well.
  const mcp::WipedJson wiped(std::move(parsed));
  const Json& value = wiped.get();
  if (!value.is_object()) return std::unexpected(std::string("the hook input is not a JSON object"));

  const Json* event = member(value, "hook_event_name");
  if (event == nullptr || !event->is_string() || *event != "UserPromptSubmit") return std::nullopt;
  const Json* prompt = member(value, "prompt");
  if (prompt == nullptr || !prompt->is_string()) return std::nullopt;
  // A view into the parsed copy, which is wiped when this method ends; the result therefore gets
  // its own string below.
  const std::string_view text_prompt = prompt->get_ref<const std::string&>();
  if (text::trim_white_space(text_prompt).empty()) return std::nullopt;

  std::optional<std::string> source;
  // A null source counts as none. A source of "user" or "sdk" skips the tag test in the other
  // branch, so such a prompt is kept even if it begins with the tag.
  if (const Json* given = member(value, "source"); given != nullptr && !given->is_null()) {
    if (!given->is_string() || (*given != "user" && *given != "sdk")) return std::nullopt;
    source = given->get<std::string>();
  } else if (text::trim_white_space(text_prompt).starts_with("<task-notification>")) {
    // The host's own report of a background task, not something the user typed.
    return std::nullopt;
  }

  // Looked at only now, so input that is to be passed over gives nothing, not an error, even when
  // its cwd is missing.
  const Json* cwd = member(value, "cwd");
  if (cwd == nullptr || !cwd->is_string() || !cwd->get_ref<const std::string&>().starts_with("/")) {
    return std::unexpected(std::string("the hook input has no absolute cwd"));
  }

  HookInput result;
  result.host = value.contains("turn_id") ? "codex" : "claude-code";
  result.cwd = cwd->get<std::string>();
  // The cut may fall below the limit: a long prompt made up of three-byte characters keeps 32766
  // bytes, as 32768 would split one.
  const std::size_t kept = text::boundary_at_most(text_prompt, kMaxPromptBytes);
  result.prompt = std::string(text_prompt.substr(0, kept));
  result.truncated = kept < text_prompt.size();
  result.session_id = filled_text(value, "session_id");
  result.transcript_path = filled_text(value, "transcript_path");
  result.source = std::move(source);
  return result;
}

std::expected<void, std::string> submit(const std::filesystem::path& socket, const SecretText& token, HookInput input) {
  wire::SubmitUserRequest action;
  action.host = std::move(input.host);
  action.cwd = std::move(input.cwd);
  action.prompt = std::move(input.prompt);
  action.transcript_path = std::move(input.transcript_path);
  action.truncated = input.truncated;
  action.source = std::move(input.source);

  client::SendOptions options;
  options.host_session = std::move(input.session_id);
  // Without this the default of 30 s would hold for this kind, and the host could be kept waiting
  // that long.
  options.timeout = kSubmitTimeLimit;
  auto answer = client::send_with(socket, token, wire::Action(std::move(action)), options);
  if (!answer) return std::unexpected(fmt::format("the broker did not answer ({})", client::kind_text(answer.error().kind)));
  if (answer->ok) return {};
  return std::unexpected(
      fmt::format("the broker refused the user request: {}", answer->error ? answer->error->code : "broker_error"));
}

}  // namespace tovrel::agent::hook
