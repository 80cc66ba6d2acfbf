#include "agent/hook.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/wire.hpp"

namespace tovrel::agent::hook {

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
  options.timeout = kSubmitTimeLimit;
  auto answer = client::send_with(socket, token, wire::Action(std::move(action)), options);
  if (!answer) return std::unexpected(fmt::format("the broker did not answer ({})", client::kind_text(answer.error().kind)));
  if (answer->ok) return {};
  return std::unexpected(
      fmt::format("the broker refused the user request: {}", answer->error ? answer->error->code : "broker_error"));
}

}  // namespace tovrel::agent::hook
