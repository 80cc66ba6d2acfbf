// The sheet that removes one device from the vault's questions team on the relay, and the
// words that explain what that does. The removal itself waits for the owner check.
//
// Thread-safety: GUI thread only, inside a frame. The vault slot is only tried, never waited for.
#pragma once

#include <string>

#include "desktop/ui/devices_page/model.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::devices::approvals {

inline constexpr float kRemoveSheetWidth = 440;

// What removing a device of that kind does; a folder-synced vault adds where its copy stays.
std::string removal_words(Kind kind, bool folder_synced);
// Draws the sheet for the device; closes it when the vault or the device is gone.
void remove_sheet(AppHost& app, const sheet::RemoveDevice& sheet);

}  // namespace tovrel::desktop::ui::devices::approvals
