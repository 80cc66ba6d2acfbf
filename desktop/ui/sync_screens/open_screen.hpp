// The start screen's "Use a vault from another computer" screen: where the vault comes from (a
// synced folder, the relay or the hosted account), the vault files found in the sync folders, the chosen file,
// and the passphrase and local name with which this computer adopts it as a new vault that
// stays folder-synced with the file.
//
// Thread-safety: GUI thread only, inside a frame; the adopt runs on the app's task.
#pragma once

#include <string_view>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

// Resets the screen and switches the start screen to it.
void begin_open(AppHost& app);
// The start screen's link to the screen, and its words.
inline constexpr std::string_view kStartLink = "Use a vault from another computer\u2026";
void start_link(AppHost& app);
// Switches the start screen to the relay side of the screen, which follows the join in progress.
void follow_join(AppHost& app);
// Draws the screen for one frame.
void open_screen(AppHost& app);

}  // namespace tovrel::desktop::ui::sync
