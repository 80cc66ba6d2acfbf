// The credentials list's toolbar controls and the inset above its rows: the new-credential
// button and the folder menu on the column toolbar; the search field, the folder scope
// switch, the duplicates button and the filter header; the bar of a multi-selection and
// the bar that undoes the last move. Everything acts in the frame of the click and changes
// only the window's state or opens sheets.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// What the column toolbar asks of the list column, acted on after the toolbar is drawn.
struct ToolbarRequests {
  bool new_credential = false;
  bool move_folder = false;
};

// The column toolbar's right-hand controls: the new-credential button and, with a folder
// chosen, the "More" folder menu.
void column_controls(AppHost& app, ToolbarRequests& requests);
// Opens what the toolbar asked for: the paste sheet in place of any sheet, or the move
// sheet of the folder that is still chosen.
void act_on(AppHost& app, const ToolbarRequests& requests);

// The search field, the scope switch, the duplicates button and the filter header.
void toolbar(AppHost& app, std::uint64_t duplicate_count);
// The inset of the list: `toolbar`, the selection bar and the undo bar.
void list_inset(AppHost& app, std::uint64_t duplicate_count);

// "Possible duplicates ({})".
std::string duplicates_text(std::uint64_t count);

}  // namespace tovrel::desktop::ui::items
