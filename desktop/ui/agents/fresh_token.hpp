// The fresh-token sheet: the one place where a new agent token shows, once, with the manual
// MCP configuration for a host. The token and every text made from it live in wiped buffers
// and leave the window only through the code clipboard. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"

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
// Draws the sheet while the app holds a fresh token; closing it wipes the token.
void draw_fresh_token(AppHost& app);

}  // namespace tovrel::desktop::ui::agents
