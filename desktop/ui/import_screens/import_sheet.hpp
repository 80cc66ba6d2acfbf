// The import sheet: choose a 1Password export, look at every item found and choose which
// to add, then read the report with its offer to delete the plain-text export. One kit
// sheet ("import") whose stage follows the import state; and the Settings group that opens
// it and the duplicates sheet. GUI thread only, once per frame while the sheet is open.
#pragma once

#include <chrono>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::import {

// How long one frame may spend adding items before it hands the rest to the next frame.
inline constexpr auto kAddSlice = std::chrono::milliseconds(30);

// Draws the stage that applies and acts on it; true when Escape asked to close it.
bool sheet(AppHost& app);
// The Settings page's "Import" group.
void section(AppHost& app);

}  // namespace tovrel::desktop::ui::import
