// The panels that the Settings place draws, one file each: security (Touch ID, owner
// checks, locking, the passphrase sheet), backup and restore, the command-line tools and
// shortcuts, the bouncer brain's model server rows, updates, and notifications. Each draws
// its rows and applies its one action after drawing.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "desktop/ui/sheet.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::settings {

// Draws the open sheet when it is one of the Settings place's; false for any other.
bool settings_sheet(AppHost& app, const Sheet& sheet);

// ---- security ----
// The Touch ID setup's error on a computer without Touch ID; the section shows its own note for it.
inline constexpr std::string_view kNoTouchIdUnlock =
    "This computer has no Touch ID, so there is no Touch ID unlock. Unlock with the passphrase.";
void security_section(AppHost& app);
// Draws the passphrase sheet and carries out its submit and cancel.
void passphrase_sheet(AppHost& app);
// Reports a finished re-key; called every frame.
void poll_passphrase_change(AppHost& app);

// ---- backup and restore ----
// The rows of "Backup"; the sheet to open, if any.
std::optional<Sheet> backup_section(rows::Group& group);
void backup_sheet(AppHost& app);
void restore_sheet(AppHost& app);

// ---- tools ----
void command_line_section(AppHost& app);
void shortcuts_section();

// ---- bouncer brain ----
void bouncer_section(AppHost& app);

// ---- notifications (the "This computer" group of Devices) ----
enum class NotifyStep : std::uint8_t { Allow = 0, OpenSettings = 1, CheckAgain = 2 };
std::optional<NotifyStep> notification_rows(AppHost& app, rows::Group& group);
void notify(AppHost& app, NotifyStep step);

}  // namespace tovrel::desktop::ui::settings

namespace tovrel::desktop::ui::browser_settings {
void section(AppHost& app);
}  // namespace tovrel::desktop::ui::browser_settings

namespace tovrel::desktop::ui::updates {
void section(AppHost& app);
void banner(AppHost& app);
void act(AppHost& app, settings::UpdateAction action);
}  // namespace tovrel::desktop::ui::updates
