// The "Sync" group of the vault settings: one row per listed vault with its sync picker,
// status tag, status sentence and the buttons that open the sync sheets; and the app's sync
// notice above it. Clicks are recorded while drawing and acted on after the group.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

void settings_section(AppHost& app);
// The pending sync notice with its buttons, when the app holds one.
void draw_notice(AppHost& app);
// The sync notes of the unlock page: the notice, and what the synced copy waits for.
void unlock_notices(AppHost& app);

}  // namespace tovrel::desktop::ui::sync
