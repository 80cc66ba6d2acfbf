// Filing credentials into folders from the window, moving folders, and taking the last
// move of credentials back. Moving changes only which folder files a credential; its
// sharing, rules and history stay. Writes go through the owner session; the last move is
// kept (`UiState::folder_moves`) so that one undo can put it back. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::folders {

using Destination = std::pair<std::optional<std::string>, std::string>;

// The one writer of credential moves: files `ids` in `destination` (none: no folder);
// whether it succeeded. The status line says what moved.
bool move_items(AppHost& app, std::span<const std::int64_t> ids, const std::optional<std::string>& destination);

// Presets the destination to the credential's present folder and opens its move sheet.
void open_move(AppHost& app, std::uint64_t id);
// The multi-selection, else the selected credential; nothing when there is neither.
void open_move_many(AppHost& app);
void open_move_folder(AppHost& app, std::string_view uuid);

// Each draws its sheet for one frame and acts on it; true when Escape asked to close it.
bool move_sheet(AppHost& app, std::uint64_t id);
bool move_many_sheet(AppHost& app, const std::vector<std::uint64_t>& ids);
bool move_folder_sheet(AppHost& app, const std::string& uuid);

// What the destination picker reports.
struct PickerResult {
  bool move = false;
  bool cancel = false;
  bool escaped = false;
};
// The picker of the move-many and move-folder sheets; `choice` is edited in place.
PickerResult destination_sheet(std::string_view title, std::span<const Destination> choices,
                               const std::set<std::string>& excluded, std::string_view none_label,
                               std::optional<std::string>& choice);

// Takes the last move of credentials back; nothing when there is none.
void undo_move(AppHost& app);

}  // namespace tovrel::desktop::ui::folders
