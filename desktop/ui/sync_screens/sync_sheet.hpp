// The folder sync sheets' dispatcher and the sync picker, the menu of the ways a vault can
// sync that the settings rows show.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/ui/sheet.hpp"
#include "desktop/ui/sync_screens/words.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

// Draws the open sheet when it is a folder sync sheet (closing it when its vault left the
// list); false for any other sheet.
bool sheet(AppHost& app, const Sheet& sheet);

// A menu button showing `current`; the row clicked this frame, if any. A click on the row
// already chosen gives nothing, except "Off".
// Tovrel Connect is offered with `connect` unless the relay is chosen, and shown while chosen.
std::optional<Pick> sync_picker(std::string_view id, const std::vector<SyncFolder>& folders,
                                const PickerCurrent& current, bool relay, bool enabled, bool connect = false);

}  // namespace tovrel::desktop::ui::sync
