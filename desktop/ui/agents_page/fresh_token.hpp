// The fresh-token sheet: the one place where a new agent token shows, once, with the manual
// MCP configuration for a host. The token and every text made from it live in wiped buffers
// and leave the window only through the code clipboard. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/agent_setup/agent_setup.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::agents {

// A copied token or configuration stays on the clipboard this long.
inline constexpr std::uint64_t kTokenCopySeconds = 60;

// "tovrel-mcp" beside the running program, or the bare word.
std::string mcp_command();
// "tovrel-sandbox" beside the running program (links not resolved), or the bare word.
std::string sandbox_beside_program();
// The host's MCP entry for the token: two-space indented JSON with sorted keys, built in a
// wiped buffer.
SecretText manual_config_text(std::string_view command, std::string_view token);
// Draws the manual configuration for the token, with its copy button and note.
void manual_config(AppHost& app, const SecretText& token);
// What the fresh-token sheet shows in one frame.
struct FreshTokenView {
  std::string_view agent_name;
  const SecretText& token;  // the frame's copy, wiped after it
  bool replaced = false;    // an older token of the agent stopped working
  agent_onboarding::ConnectHost host = agent_onboarding::ConnectHost::ClaudeCode;  // the sheet's host
  bool running = false;     // a one-click setup runs
  const std::optional<agent_setup::SetupResult>& outcome;  // the last run's, if any
};

// What the owner asked of the sheet in this frame.
enum class FreshTokenAction : std::uint8_t { None, Retry, Done };

// The content of the "fresh-token" sheet: the host's setup or the manual configuration,
// "Advanced setup", and the buttons. The setup host picker writes the app's setup host.
FreshTokenAction draw_fresh_token(AppHost& app, const FreshTokenView& view);

}  // namespace tovrel::desktop::ui::agents
