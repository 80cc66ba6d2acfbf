// The confirmations that act on the selected credential as a whole: the delete alert, the
// archive sheet, the passkey removal sheet and the share sheet. Each is a kit sheet drawn
// every frame while it is open. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "owner/store_session/item_views.hpp"

namespace tovrel::owner::owner_store::browser {
struct PasskeyItem;
}

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// While the delete-confirmation flag is set and a credential is selected.
void draw_delete_alert(AppHost& app);
// True when Escape asked to close the sheet.
bool archive_sheet(AppHost& app);
bool share_sheet(AppHost& app, std::uint64_t item);

// A passkey removal the owner asked for on a login's page, waiting for the warning to be
// confirmed; at most one, in the window's memory, never saved.
struct Removal {
  std::string title;
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
  bool delete_login = false;  // the login has no password, so it goes whole
  friend bool operator==(const Removal&, const Removal&) = default;
};
void remember_removal(const Removal& removal);
void forget_removal();
// Each frame of the shown credential's page: drops a removal asked for another state of
// the login (saying so when it was this login), else draws its warning and, on confirm,
// hands the removal to the owner check. `passkey` is the shown login's passkey, if any.
void removal_sheet(AppHost& app, const owner::owner_store::OwnerDetails& shown,
                   const std::optional<owner::owner_store::browser::PasskeyItem>& passkey);

}  // namespace tovrel::desktop::ui::items
