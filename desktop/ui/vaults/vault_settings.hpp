// The vault group of the settings page and the vault sheets: every registered vault with
// its state and short location, its actions (open, show the file's folder, rename, lock,
// remove from the list), and the rename and remove sheets. GUI thread only; the file tests
// answer from the last known state (see file_states).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/ui/vaults/vault_sheet.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::vaults {

struct OpenVault {
  std::string id;
};
struct OpenSheet {
  VaultSheet sheet;
};
struct ShowFile {
  std::filesystem::path path;
};
struct LockVault {};
struct StartPage {
  std::uint8_t page = 0;
};
struct Connect {};
using VaultAction = std::variant<OpenVault, OpenSheet, ShowFile, LockVault, StartPage, Connect>;

// Carries out what a vault row asked for.
void apply(AppHost& app, const VaultAction& action);
// The words for how a vault syncs (by registry id); empty while the window shows no sync.
using SyncWords = std::function<std::string(std::string_view id)>;
// The group, then its action. A vault that syncs names its sync method after its location.
void settings_section(AppHost& app, const SyncWords& sync_words);
// Draws the open vault sheet; true when Escape dismissed it (the caller closes it).
bool sheet(AppHost& app, const VaultSheet& vault_sheet);

}  // namespace tovrel::desktop::ui::vaults
