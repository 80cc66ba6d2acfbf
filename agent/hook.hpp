// The prompt hook's hand-over of the user's prompt to the broker, so that later runs can be
// compared with the user's own words. A slow or absent broker must not hold up the agent
// host, so the whole exchange has a short limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::agent::hook {

// The host's hook input may be at most this long.
inline constexpr std::size_t kMaxHookInput = 8 * 1024 * 1024;
// A longer prompt is cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMaxPromptBytes = 32768;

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

// What the hook input asks: nothing (another event, a blank prompt, a foreign source or a
// task notification) or one prompt to submit. An input that cannot be read gives one of
// "the hook input is too large", "the hook input is not valid JSON", "the hook input is not
// a JSON object" or "the hook input has no absolute cwd".
std::expected<std::optional<HookInput>, std::string> parse(std::string_view input);

// Sends the prompt as a submit_user_request. Failures are one line of English text for the
// caller to print: "the broker did not answer (...)" or "the broker refused the user request: CODE".
std::expected<void, std::string> submit(const std::filesystem::path& socket, const SecretText& token, HookInput input);

}  // namespace tovrel::agent::hook
