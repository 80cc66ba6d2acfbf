// The guide an unlocked vault without credentials shows where the credentials overview
// would be: add a login or import, then paste a first credential and connect an agent.
// GUI thread only.
#pragma once

#include <cstdint>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::first_steps {

enum class Action : std::uint8_t { AddLogin = 0, Import = 1, Paste = 2, ConnectAgent = 3, None = 255 };

// Draws the guide when the vault is unlocked and empty; whether it was drawn.
bool draw(AppHost& app);
// Carries out a step's action (opening its sheet, replacing any open one).
void run(AppHost& app, Action action);
// The 16-point mark in front of a step.
void step_mark(bool done);

}  // namespace tovrel::desktop::ui::first_steps
