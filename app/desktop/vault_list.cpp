/*
 * Moves the app between the vaults of its registry and saves that registry. A switch looks up the
 * id, checks the file, leaves the present vault, opens the new one in the owner session and then
 * records it as current. The order matters: the file is checked before the present vault is given
 * up, and waiting runs are ended before the screen state is cleared.
 */
#include <fmt/format.h>

#include "app/desktop/app.hpp"

namespace tovrel::desktop {

bool DesktopApp::save_vault_list() {
  // A list that is not loaded is not written, and this counts as success.
  if (!vaults.loaded) return true;
  if (auto saved = vaults.registry->save(vaults.data_dir); !saved) {
    set_err(fmt::format("Tovrel could not save the vault list: {}.", saved.error().message));
    return false;
  }
  return true;
}

// Empty when no vault is open, when no id is recorded, or when the registry does not list that id.
std::optional<vault_list::VaultEntry> DesktopApp::current_vault() const {
  if (!vault_open() || !vaults.current) return std::nullopt;
  return vaults.registry->find(*vaults.current);
}

void DesktopApp::vault_opened(std::string_view id, WindowContext& ctx) {
  (void)ctx;
  (void)vaults.registry->mark_opened(id, deps_.clocks->unix_seconds());  // an unlisted id is ignored
  vaults.current = std::string(id);
  // A vault reported missing earlier has now opened, so its mark goes; another vault's mark stays.
  if (vaults.missing == vaults.current) vaults.missing.reset();
  if (const auto& path = owner.session.path()) owner.path_text = path->string();
  (void)save_vault_list();  // a failure is on the status line already
  flows.refresh_unlock_setting(owner.session.path(), wake());
  // Sync tracking of the open vault joins here with the sync controller.
}

void DesktopApp::reset_vault_state(WindowContext& ctx) {
  (void)ctx;
  ++ui_state.notifications_generation;
  ui_state.folder_moves.clear();
  ui_state.file_panel_open = false;
  ui_state.item_close_requested = false;
  ui_state.sheet.reset();
  ui_state.start_view = 0;
  place = CredentialList{};
  search.clear();
  new_item = {};
  edit_item = {};
  selected_item.reset();
  delete_alert_open = false;
  erase_typed_secrets();
  flows.touch_id_unlock.reset();
  if (notifications) notifications->forget_activity();
  // The stop is signalled before the handle is dropped, as it could not be raised through this
  // member afterwards.
  if (learning_stop) learning_stop->store(true, std::memory_order_release);
  learning_stop.reset();
  vaults.name_input.clear();
}

void DesktopApp::leave_vault(WindowContext& ctx) {
  auto* queue = approval_queue();
  (void)owner.session.lock_ending_runs(queue, owner::owner_store::kSwitchReason);  // not reported here
  // The queue can be null, hence the test.
  if (queue) queue->invalidate_all();
  reset_vault_state(ctx);
}

void DesktopApp::switch_vault(std::string_view id, WindowContext& ctx) {
  const auto entry = vaults.registry->find(id);
  if (!entry) {
    set_err("This vault is not in the list any more.");
    return;
  }
  // Choosing the vault that is already open only returns to the first view; it is not locked or
  // reopened.
  if (vaults.current == entry->id && vault_open()) {
    ui_state.start_view = 0;
    return;
  }
  // With an error code the check does not throw, and a failed check is handled like a missing
  // file.
  std::error_code ec;
  if (std::filesystem::is_regular_file(entry->path, ec)) {
    leave_vault(ctx);
    auto opened = owner.session.open_file(entry->path.string());
    if (opened) {
      vault_opened(entry->id, ctx);
      set_ok(fmt::format("\u201c{}\u201d is open. Unlock it.", entry->name));
    } else {
      set_err(fmt::format("Tovrel cannot open \u201c{}\u201d. {}", entry->name, opened.error().message));
    }
    return;
  }
  vaults.missing = entry->id;
  if (!owner.session.is_locked()) ui_state.sheet = native_menu::SheetKind::Other;  // the remove sheet, file missing
  set_err(fmt::format(
      "Tovrel cannot find the file of \u201c{}\u201d at {}. Move the file back, or remove the vault from the list. "
      "Tovrel does not delete a file.",
      entry->name, entry->path.string()));
}

}  // namespace tovrel::desktop
