// The confirmations that act on the selected credential as a whole: the delete alert, the
// archive sheet and the share sheet. Each is a kit sheet drawn every frame while it is
// open. GUI thread only.
#pragma once

#include <cstdint>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// While the delete-confirmation flag is set and a credential is selected.
void draw_delete_alert(AppHost& app);
// True when Escape asked to close the sheet.
bool archive_sheet(AppHost& app);
bool share_sheet(AppHost& app, std::uint64_t item);

}  // namespace tovrel::desktop::ui::items
