// The "Sync" group of the vault settings: one row per listed vault with its sync picker,
// status tag, status sentence and the buttons that open the sync sheets; and the app's sync
// notice above it. Clicks are recorded while drawing and acted on after the group.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/kit/theme.hpp"
#include "sync/folder.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

void settings_section(AppHost& app);
// The pending sync notice with its buttons, when the app holds one.
void draw_notice(AppHost& app);
// The sync notes of the unlock page: the notice, and what the synced copy waits for.
void unlock_notices(AppHost& app);
// Above the item detail: the notice, and the open vault's need of a new passphrase.
void banner(AppHost& app);

// The sync choice of the create-a-vault form.
void create_option(AppHost& app);
// Applies the create form's folder choice to the vault just created and opened: whether it
// failed, and the note to add to the creation's message.
struct AfterCreate {
  bool failed = false;
  std::optional<std::string> note;
};
AfterCreate after_create(AppHost& app);

// The short sync word under the vault name in the sidebar, and its tone.
std::pair<std::string, kit::Tone> sidebar_status(AppHost& app);
// The name of the detected folder at `folder`, else the folder's last component.
std::string sidebar_folder_label(const std::vector<::tovrel::sync::folder::SyncFolder>& folders,
                                 const std::filesystem::path& folder);
// The label of the button that opens the vault's new-passphrase sheet.
std::string passphrase_button(AppHost& app, std::string_view id);

// How the listed vault `id` syncs: "Not synced", its folder's short label, "Tovrel relay" or
// "Tovrel Connect".
std::string method_words(AppHost& app, std::string_view id);

}  // namespace tovrel::desktop::ui::sync
