// The settings of the MCP server: where the broker listens, the agent token and the agent
// host's own session id. The MCP program fills them from its environment; the doctor check
// builds its own. Move-only, since the token is a secret; read-only once built, so tool
// calls on several threads may share one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::agent::mcp {

struct AdapterConfig {
  std::filesystem::path socket_path;
  std::optional<SecretText> agent_token;    // TOVREL_AGENT_TOKEN when set and not blank
  std::optional<std::string> host_session;  // CLAUDE_CODE_SESSION_ID when set and not blank

  // The broker socket (TOVREL_BROKER_SOCKET, else "broker.sock" in the data directory), and
  // the token and session id from the environment. A value that is not UTF-8 or only white
  // space counts as absent; a usable value is kept as it was written, untrimmed.
  static AdapterConfig from_env();
};

// The value of the variable `name` by the rule above, or nothing.
std::optional<std::string_view> usable_env(const char* name);

}  // namespace tovrel::agent::mcp
