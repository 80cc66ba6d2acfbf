// The guide an unlocked vault without credentials shows where the credentials overview
// would be: add a login or import, then paste a first credential and connect an agent.
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::first_steps {

enum class Action : std::uint8_t { AddLogin = 0, Import = 1, Paste = 2, ConnectAgent = 3, None = 255 };

// Draws the guide when the vault is unlocked and empty: none when it was not drawn, else
// the action clicked in this frame (None without a click). The forms the actions open
// are drawn by higher screens, so the credentials overview carries the action out.
std::optional<Action> draw(AppHost& app);
// The 16-point mark in front of a step.
void step_mark(bool done);

}  // namespace tovrel::desktop::ui::first_steps
