// The prompt hook's hand-over of the user's prompt to the broker, so that later runs can be
// compared with the user's own words. A slow or absent broker must not hold up the agent
// host, so the whole exchange has a short limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace tovrel::agent::hook {

// The whole answer must arrive within this limit.
inline constexpr std::chrono::seconds kSubmitTimeLimit{2};

// What the agent host reported about one user prompt.
struct HookInput {
  std::string host;  // "claude-code", or "codex" when the host's input had a turn ID
  std::string cwd;   // absolute working directory
  std::string prompt;  // at most 32,768 bytes, cut at a character boundary
  bool truncated = false;
  std::optional<std::string> session_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> source;
};

// Sends the prompt as a submit_user_request. Failures are one line of English text for the
// caller to print: "the broker did not answer (...)" or "the broker refused the user request: CODE".
std::expected<void, std::string> submit(const std::filesystem::path& socket, const SecretText& token, HookInput input);

}  // namespace tovrel::agent::hook
