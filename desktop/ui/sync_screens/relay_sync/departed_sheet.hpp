// The two sheets about the copy that a device left on the relay before it left the account:
// taking that copy once, or uploading this computer's vault over it. Both ask for the owner check
// first; they keep nothing of their own and re-read the app every frame. GUI thread only.
#pragma once

#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Draws the use-departed sheet, or with `replace` the replace-departed sheet, of the vault;
// true when the kit reported it dismissed this frame.
bool departed_sheet(AppHost& app, const std::string& id, const std::string& name, bool replace);

}  // namespace tovrel::desktop::ui::sync::relay
