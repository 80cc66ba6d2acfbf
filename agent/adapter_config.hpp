// The settings of the MCP server: where the broker listens, the agent token and the agent
// host's own session id. The MCP program fills them from its environment; the doctor check
// builds its own. Move-only, since the token is a secret; read-only once built, so tool
// calls on several threads may share one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace tovrel::agent::mcp {

struct AdapterConfig {
  std::filesystem::path socket_path;
  std::optional<SecretText> agent_token;    // TOVREL_AGENT_TOKEN when set and not blank
  std::optional<std::string> host_session;  // CLAUDE_CODE_SESSION_ID when set and not blank
};

}  // namespace tovrel::agent::mcp
