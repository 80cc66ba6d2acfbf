/*
 * Routes an open sheet to the function that draws it, if it is one of the relay device sheets. It
 * takes the vault id from the sheet, looks up the vault's row, and closes the sheet when there is
 * nothing left to show. The drawing functions report Escape, and the closing for it is done here.
 */
#include "desktop/ui/sync_screens/relay_sync/relay_sheets.hpp"

#include <algorithm>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_sync/add_device_sheet.hpp"
#include "desktop/ui/sync_screens/relay_sync/copy_sheets.hpp"
#include "desktop/ui/sync_screens/relay_sync/departed_sheet.hpp"
#include "desktop/ui/sync_screens/relay_sync/devices_sheet.hpp"
#include "desktop/ui/sync_screens/relay_sync/turn_off_sheet.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

// Returns a copy, because `rows` is local to this call and a pointer into it could dangle.
std::optional<VaultRow> row_of(const AppHost& app, const std::string& id) {
  auto rows = app.vault_rows();
  auto it = std::ranges::find(rows, id, &VaultRow::id);
  if (it == rows.end()) return std::nullopt;
  return *it;
}

// The three closing steps of a relay sheet.
void closed(AppHost& app) {
  app.relay_sheet_closed();
  app.sync_forget_secrets();
  close_sheet(app);
}

}  // namespace

// The two chains below go together: a kind added to the first without a branch in the second would
// be drawn as the turn-off sheet.
bool relay_sheet(AppHost& app, const Sheet& sheet) {
  const std::string* id = nullptr;
  if (const auto* add = std::get_if<sheets::RelayAddDevice>(&sheet)) id = &add->vault;
  else if (const auto* list = std::get_if<sheets::RelayDevices>(&sheet)) id = &list->vault;
  else if (const auto* off = std::get_if<sheets::RelayTurnOff>(&sheet)) id = &off->vault;
  else if (const auto* copy = std::get_if<sheets::RelayUseCopy>(&sheet)) id = &copy->vault;
  else if (const auto* use = std::get_if<sheets::RelayUseDeparted>(&sheet)) id = &use->vault;
  else if (const auto* over = std::get_if<sheets::RelayReplaceDeparted>(&sheet)) id = &over->vault;
  if (!id) return false;
  const auto row = row_of(app, *id);
  // Keeps the sheet open while a turn-off runs, even when the row no longer counts as synced
  // through a relay.
  const bool turning_off = app.relay_busy(*id, Job::TurnOff);
  // A vault that left the list or no longer syncs through a relay has nothing to show.
  if (!row || (!row->relay && !turning_off)) {
    closed(app);
    return true;
  }
  bool escaped = false;
  if (std::holds_alternative<sheets::RelayAddDevice>(sheet)) escaped = add_mac_sheet(app, *id, row->name);
  else if (std::holds_alternative<sheets::RelayDevices>(sheet)) escaped = devices_sheet(app, *id, row->name);
  else if (std::holds_alternative<sheets::RelayUseCopy>(sheet)) escaped = use_copy_sheet(app, *id, row->name);
  else if (std::holds_alternative<sheets::RelayUseDeparted>(sheet)) escaped = departed_sheet(app, *id, row->name, false);
  else if (std::holds_alternative<sheets::RelayReplaceDeparted>(sheet)) escaped = departed_sheet(app, *id, row->name, true);
  else escaped = turn_off_sheet(app, *id, row->name);
  // Escape does not close the sheet while an owner check runs.
  if (escaped && !app.owner_check_running()) closed(app);
  return true;
}

}  // namespace tovrel::desktop::ui::sync::relay
