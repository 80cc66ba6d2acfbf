// The sheet that turns relay sync of a vault off: it asks the relay whether this computer is the
// team's last, offers to delete the relay copy then, and shows the turn-off while it runs.
// GUI thread only.
#pragma once

#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Draws the sheet for the vault `id` named `name`; true when it was dismissed with Escape.
bool turn_off_sheet(AppHost& app, const std::string& id, const std::string& name);

}  // namespace tovrel::desktop::ui::sync::relay
