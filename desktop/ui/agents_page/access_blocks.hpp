// This computer's two remote-access blocks on the agents list: Remote Access (the Tailscale
// Funnel route: its switch, a problem with its fix, the MCP address) and Tovrel Connect (the
// relay route: its switch, status, address and certificate problem). They only read their
// view models and give an action; `agents::apply` carries it out. GUI thread only.
#pragma once

#include <optional>

#include "desktop/ui/agents_page/agents_page.hpp"

namespace tovrel::desktop::ui::agents_page {

// `lists_cloud`: this computer's section lists a cloud agent.
void access_block(const AccessView& view, bool lists_cloud, std::optional<Action>& action);
void connect_block(const ConnectState& state, std::optional<Action>& action);

}  // namespace tovrel::desktop::ui::agents_page
