// The sheet that lets the owner take the relay's copy of a vault that this Mac refused: it
// explains why, and starts the merge as a relay task. It keeps nothing of its own and
// re-reads the app every frame. GUI thread only.
#pragma once

#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync::relay {

// Draws the use-copy sheet of the vault; true when the kit reported it dismissed this frame.
bool use_copy_sheet(AppHost& app, const std::string& id, const std::string& name);

}  // namespace tovrel::desktop::ui::sync::relay
