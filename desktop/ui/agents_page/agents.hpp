// The Agents place: the list of environments with their agents, one agent's page, and the
// credential choice and revoke sheets. Each frame's controls give at most one action, which
// `apply` carries out after drawing. GUI thread only.
#pragma once

#include <functional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/agents_page/agents_page.hpp"
#include "desktop/ui/agents_page/agents_state.hpp"

namespace tovrel::desktop::ui::agents {

// The whole place; `banners` draws the window's banners at the top of the body.
void wide_pane(AppHost& app, const std::function<void()>& banners);
void apply(AppHost& app, const agents_page::Action& action);
// Opens an https address in the browser; any other text does nothing.
void open_link(AppHost& app, std::string_view address);
// Starts a choice for the agent and opens its sheet.
void open_choose(AppHost& app, std::int64_t agent);
// (to add, to remove), each ascending.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> choose_changes(const Choosing& choosing);
// The sheets, drawn while they are in the window's sheet slot.
void choose_sheet(AppHost& app, std::int64_t agent, std::string_view name);
void revoke_sheet(AppHost& app, std::int64_t agent, std::string_view name);

}  // namespace tovrel::desktop::ui::agents
