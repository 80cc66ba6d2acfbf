// The relay-devices sheet of a relay-synced vault: the team's Macs with when each was last
// seen, and removing one after a confirmation sheet. GUI thread only.
#pragma once

#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Draws the sheet for the vault `id` named `name`; true when it was dismissed with Escape.
bool devices_sheet(AppHost& app, const std::string& id, const std::string& name);

}  // namespace tovrel::desktop::ui::sync::relay
