// The sheets that make, rename and delete folders of the open vault. Each reads a fresh
// folder tree every frame, so it follows changes made elsewhere: a folder that vanishes
// closes its rename or delete sheet on the next frame. Writes go through the owner
// session's vault. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vault/types.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::folders {

// The message of a failed folder write.
std::string folder_error(vault::VaultError error);

// Fills the folder name with the folder's present name (empty when it is gone) and opens
// the rename sheet.
void open_rename(AppHost& app, std::string_view uuid);
void open_delete(AppHost& app, std::string_view uuid);

// Each draws its sheet for one frame and acts on it; true when Escape asked to close it.
bool new_folder_sheet(AppHost& app, const std::optional<std::string>& parent);
bool rename_sheet(AppHost& app, const std::string& uuid);
bool delete_sheet(AppHost& app, const std::string& uuid);

}  // namespace tovrel::desktop::ui::folders
