// The agent-token sheet: while the app holds a freshly made agent token, the window shows it
// in place of the sheet slot (whose sheet stays and shows again afterwards). This part keeps
// the token's bookkeeping, decides the host the sheet uses, starts and polls the one-click
// host setup, and closes the sheet; the agents screens draw its content.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::shell {

inline constexpr std::string_view kAgentConnected =
    "The agent is connected. The bouncer decides each use; a question shows in Decisions.";
inline constexpr std::string_view kTokenHidden = "The token is hidden. Tovrel cannot show it again.";

// One frame of the sheet; nothing while the app holds no fresh token.
void agent_token_sheet(AppHost& app);
// What the window forgets when no vault is unlocked: the token (wiped), the setup run and
// the sheet's memory of the token and its host.
void forget_agent_token(AppHost& app);

}  // namespace tovrel::desktop::ui::shell
