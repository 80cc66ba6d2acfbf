// Draws the open relay device sheet (add a device, the team's devices, turning relay sync
// off). GUI thread only.
#pragma once

#include "desktop/ui/sheet.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// True when `sheet` is one of the relay device sheets (drawn this frame).
bool relay_sheet(AppHost& app, const Sheet& sheet);

}  // namespace tovrel::desktop::ui::sync::relay
