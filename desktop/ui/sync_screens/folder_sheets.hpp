// The four folder sync sheets of a vault: choosing a folder to sync with, typing the
// passphrase the synced copy now has, replacing a damaged synced copy with this computer's vault,
// and turning folder sync off. Each draws one frame and reports whether the kit dismissed it.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <string>

#include "desktop/ui/sync_screens/screens_host.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

// The vault a sheet is about, as the dispatcher found it this frame.
struct SheetVault {
  std::string id;
  std::string name;
  std::optional<LinkView> link;  // only a link that is on
};

bool choose_folder_sheet(AppHost& app, const SheetVault& vault);
bool new_passphrase_sheet(AppHost& app, const SheetVault& vault);
bool replace_sheet(AppHost& app, const SheetVault& vault);
bool turn_off_sheet(AppHost& app, const SheetVault& vault);

// The closing steps of a sync sheet: the relay work of the sheet ends, the typed sync
// secrets are wiped and their fields forgotten, and the sheet closes.
void close_sync_sheet(AppHost& app);

}  // namespace tovrel::desktop::ui::sync
