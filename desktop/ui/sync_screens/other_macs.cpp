/*
 * Tests the obstacles in order and returns at the first that applies, so each later check can rely
 * on the earlier ones: an open vault, a link that is on, then a relay that has not removed this
 * computer.
 */
#include "desktop/ui/sync_screens/other_macs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/section.hpp"
#include "desktop/ui/sync_screens/words.hpp"

namespace tovrel::desktop::ui::sync {

std::pair<std::string, std::optional<std::string>> other_macs(AppHost& app) {
  const auto id = app.current_vault_id();
  const auto rows = app.vault_rows();
  // A current id that no vault row carries counts as no open vault.
  if (!id || std::ranges::find(rows, *id, &VaultRow::id) == rows.end()) return {"No vault is open", std::nullopt};
  ScreensHost& host = app.sync_screens();
  const auto link = host.sync_link_of(*id);
  if (!link || !sync_is_on(link->state)) return {"Not synced", std::nullopt};
  // A link without a relay goes through a folder, so the words name that folder.
  if (!link->relay) return {fmt::format("Through {}", sidebar_folder_label(host.sync_folders(), link->folder)), std::nullopt};
  if (app.relay_removed(*id)) return {"Removed from the relay", std::nullopt};
  return {fmt::format("Through {}", link->connect ? "Tovrel Connect" : "Tovrel relay"), *id};
}

}  // namespace tovrel::desktop::ui::sync
