/*
 * Moves the app from one vault to another and keeps the vault list in step. switch_vault() looks
 * the id up and, if the file is there, calls leave_vault() to lock the session and clear per-vault
 * state, opens the file, and lets vault_opened() record the new current vault and save the list.
 * Failures to save, find or open end up on the status line.
 */
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "desktop/ui/draw.hpp"

namespace tovrel::desktop {

bool DesktopApp::save_vault_list() {
  // With no list loaded there is nothing to write, so this counts as success and shows no error.
  if (!vaults.loaded) return true;
  if (auto saved = vaults.registry->save(vaults.data_dir); !saved) {
    set_err(fmt::format("Tovrel could not save the vault list: {}.", saved.error().message));
    return false;
  }
  return true;
}

std::optional<vault_list::VaultEntry> DesktopApp::current_vault() const {
  // The id alone is not enough: the session must have a vault open too. An id that is no longer
  // listed also gives nullopt.
  if (!vault_open() || !vaults.current) return std::nullopt;
  return vaults.registry->find(*vaults.current);
}

void DesktopApp::vault_opened(std::string_view id, WindowContext& ctx) {
  (void)ctx;
  (void)vaults.registry->mark_opened(id, deps_.clocks->unix_seconds());  // an unlisted id is ignored
  vaults.current = std::string(id);
  // Only this vault's own missing mark is cleared; a mark on another vault stays.
  if (vaults.missing == vaults.current) vaults.missing.reset();
  if (const auto& path = owner.session.path()) owner.path_text = path->string();
  (void)save_vault_list();  // a failure is on the status line already
  // Touch ID starts by itself once per vault: a vault other than the last one checked may again.
  if (flows.unlock_setting_for != owner.session.path()) flows.touch_id_autostarted = false;
  flows.refresh_unlock_setting(owner.session.path(), wake());
  if (sync.on) sync_track_open_vault();
}

// Drops what belongs to the vault being left: selection, search, drafts, sheets, typed secrets and
// a pending Touch ID unlock. It does not lock the session; leave_vault() does that first.
void DesktopApp::reset_vault_state(WindowContext& ctx) {
  (void)ctx;
  ++notifications_generation;
  ui::invalidate_notifications(*this);
  ui_state_.folder_moves.clear();
  file_picker_state.drop();
  ui_state_.discard_pending = false;
  ui_state_.discard_then_change_kind = false;
  ui_state_.sheet.reset();
  ui_state_.multi_selection.clear();
  start_fields.start_page = 0;
  place_ = CredentialList{};
  search.clear();
  new_item = {};
  edit_item = {};
  selected_item_.reset();
  delete_alert_open = false;
  erase_typed_secrets();
  flows.touch_id_unlock.reset();
  if (notifications) notifications->forget_activity();
  // The flag is raised before the pointer is dropped, because afterwards the app could no longer
  // signal whoever watches it.
  if (learning_stop) learning_stop->store(true, std::memory_order_release);
  learning_stop.reset();
  vaults.name_input.clear();
}

void DesktopApp::leave_vault(WindowContext& ctx) {
  auto* queue = approval_queue();
  (void)owner.session.lock_ending_runs(queue, owner::owner_store::kSwitchReason);  // not reported here
  if (queue) queue->invalidate_all();
  reset_vault_state(ctx);
}

void DesktopApp::switch_vault(std::string_view id, WindowContext& ctx) {
  const auto entry = vaults.registry->find(id);
  if (!entry) {
    set_err("This vault is not in the list any more.");
    return;
  }
  // Picking the vault that is already open only returns to the first start page, so an unlocked
  // vault is not locked by it.
  if (vaults.current == entry->id && vault_open()) {
    start_fields.start_page = 0;
    return;
  }
  std::error_code ec;
  // With the error code overload a failed check gives false instead of throwing, and a folder at
  // that path counts as missing too. The test comes before leave_vault(), so a missing file leaves
  // the current vault as it was.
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
  // The sheet for removing the entry opens only over an unlocked vault; otherwise the message is
  // all that is shown.
  if (!owner.session.is_locked()) ui_state_.sheet = ui::sheets::Vaults{ui::vaults::RemoveMissing{entry->id}};
  set_err(fmt::format(
      "Tovrel cannot find the file of \u201c{}\u201d at {}. Move the file back, or remove the vault from the list. "
      "Tovrel does not delete a file.",
      entry->name, entry->path.string()));
}

}  // namespace tovrel::desktop
