/*
 * Reads the process environment into the settings, treating a variable without usable text like
 * one that is unset.
 */
#include "agent/adapter_config.hpp"

#include <cstdlib>

#include "agent/client.hpp"
#include "common/text.hpp"

namespace tovrel::agent::mcp {

// The view points into the environment's own storage, so a caller must copy it before anything
// changes that variable.
std::optional<std::string_view> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text_value(value);
  if (!text::is_valid_utf8(text_value) || text::trim_white_space(text_value).empty()) return std::nullopt;
  return text_value;
}

AdapterConfig AdapterConfig::from_env() {
  AdapterConfig config;
  config.socket_path = client::default_socket_path();
  if (const auto token = usable_env("TOVREL_AGENT_TOKEN")) config.agent_token = SecretText(*token);
  if (const auto session = usable_env("CLAUDE_CODE_SESSION_ID")) config.host_session = std::string(*session);
  return config;
}

}  // namespace tovrel::agent::mcp
