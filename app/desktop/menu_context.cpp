/*
 * Gathers the window's state into a snapshot for the native menu and applies a chosen menu command
 * back to that state. The first method is const and only reads; the second changes the place, the
 * open sheet or the undo list. The two meet in ui_state: a command that sets a sheet makes the
 * next snapshot report that sheet and an open overlay.
 */
#include <algorithm>

#include "app/desktop/app.hpp"

namespace tovrel::desktop {

native_menu::Context DesktopApp::menu_context(const MenuFocus& focus) const {
  native_menu::Context c;
  c.owner_check = flows.cli_checks.empty() ? std::nullopt : std::optional<std::uint64_t>(flows.cli_checks.size());
  c.place = place;
  if (selected_item) {
    std::uint64_t id = 0;
    const auto& s = *selected_item;
    // Only one to 19 decimal digits count as an id. The largest such number, 9999999999999999999,
    // fits in 64 bits, so stoull cannot throw. A 20-digit text or "a7" leaves selected_ids empty,
    // while c.selected below still carries the text.
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
        s.size() < 20) {
      id = std::stoull(s);
      c.selected_ids.push_back(id);
    }
  }
  c.search = search;
  c.undo_moves = ui_state.folder_moves;
  if (auto path = owner.session.vault_path()) c.vault_path = path->string();
  c.selected = selected_item;
  c.sheet = ui_state.sheet;
  c.focused = focus.focused;
  c.epoch = owner.session.epoch();
  c.text_editing = focus.text_editing;
  c.list_focused = focus.list_focused && (is_credential_list(place) || std::holds_alternative<SharedVaultPlace>(place));
  c.modal_busy = !flows.cli_checks.empty();
  // Reads modal_busy, so that field must be set first.
  c.overlay_open = c.modal_busy || ui_state.sheet.has_value() || delete_alert_open || focus.popup_open;
  c.secret_field_focused = focus.secret_field_focused;
  // Folders and credential selections are read from the vault by the credential list;
  // until it is built, no folder or selection is known to exist.
  c.folder_exists = false;
  c.selection_exists = false;
  return c;
}

void DesktopApp::menu_command(native_menu::Command command, bool text_editing, WindowContext& ctx) {
  using native_menu::Command;
  using native_menu::SheetKind;
  (void)ctx;
  const auto* list = std::get_if<CredentialList>(&place);
  switch (command) {
    case Command::NewCredential:
      // A credential list keeps its open folder and a shared vault stays in view; from elsewhere
      // the window moves to a fresh list first.
      if (!list && !std::holds_alternative<SharedVaultPlace>(place)) place = CredentialList{};
      ui_state.sheet = SheetKind::NewCredential;
      break;
    case Command::NewFolder: ui_state.sheet = SheetKind::NewFolder; break;
    case Command::MoveToFolder: ui_state.sheet = SheetKind::MoveToFolder; break;
    case Command::RenameFolder:
      // Without an open folder the command does nothing, and a sheet already set stays.
      if (list && list->folder) ui_state.sheet = SheetKind::RenameFolder;
      break;
    case Command::MoveFolder:
      if (list && list->folder) ui_state.sheet = SheetKind::MoveFolder;
      break;
    case Command::DeleteFolder:
      if (list && list->folder) ui_state.sheet = SheetKind::DeleteFolder;
      break;
    case Command::Undo:
      if (!text_editing && !ui_state.folder_moves.empty()) ui_state.folder_moves.pop_back();
      break;
    default:
      // The text commands reach the focused field through the toolkit's own input.
      break;
  }
}

}  // namespace tovrel::desktop
