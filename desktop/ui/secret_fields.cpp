/*
 * Moves typed secrets out of their field buffers and clears what a sheet leaves behind when it
 * goes away. A typed secret can sit both in an app buffer and in the toolkit's state for the
 * field, so closing a sheet usually has to clear the two together. Opening a sheet runs the same
 * closing path first.
 */
#include "desktop/ui/secret_fields.hpp"

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/new_credential/paste_sheet.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"

namespace tovrel::desktop::ui {

void forget_secret_field(std::string_view name) { kit::forget_secret_field(name); }

// The names are built as form, dash, part, such as "add-token" or "edit-detail-9", and must match
// the names the form draws its fields with.
void forget_secret_form(std::string_view form) {
  for (std::string_view part : {"token", "password", "private", "phrase", "custom"}) {
    forget_secret_field(fmt::format("{}-{}", form, part));
  }
  for (int i = 0; i < 10; ++i) forget_secret_field(fmt::format("{}-detail-{}", form, i));
}

// The copy has to be made before the wipe, which zeroes the same bytes.
SecretText take_secret(SecretBytes& field) {
  SecretText copy(kit::secret_field_text(field));
  wipe_secret(field);
  return copy;
}

void wipe_secret(SecretBytes& field) {
  if (field.size() > 0) wipe(field.data(), field.size());
}

// The three inputs are read into locals first, so Ctrl+S does not short-circuit past taking the
// sheet's Enter.
bool save_pressed(AppHost& app) {
  if (app.owner_check_running()) return false;
  const bool s = kit::shortcut(kit::ctrl_mod, kit::Key::S);
  const bool ret = kit::shortcut(kit::ctrl_mod, kit::Key::Enter);
  const bool enter = kit::take_sheet_enter();
  return s || ret || enter;
}

void close_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  ui.discard_pending = false;
  ui.discard_then_change_kind = false;
  app.file_picker().drop();
  // The sheet is moved out before the cleanup, so the app already has no open sheet while the
  // branches run, and a second call stops at the next line.
  std::optional<Sheet> taken = std::exchange(ui.sheet, std::nullopt);
  if (!taken) return;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // A sheet type without a branch gets no further cleanup. One that gains a secret field
        // needs a branch here that clears its buffer and forgets the field under its drawn name.
        if constexpr (std::is_same_v<T, sheets::AddItem>) {
          app.clear_add_form();
          forget_secret_form("add");
        } else if constexpr (std::is_same_v<T, sheets::EditItem>) {
          app.clear_edit_form();
          forget_secret_form("edit");
        } else if constexpr (std::is_same_v<T, sheets::ChangePassphrase>) {
          app.wipe_change_passphrase();
          forget_secret_field("passphrase-current");
          forget_secret_field("passphrase-new");
          forget_secret_field("passphrase-repeat");
        } else if constexpr (std::is_same_v<T, sheets::Restore>) {
          wipe_secret(app.start().restore_passphrase);
          wipe_secret(app.start().passphrase_input);  // the restore sheet's passphrase field
          forget_secret_field("vault-passphrase");
        } else if constexpr (std::is_same_v<T, sheets::NewCredential>) {
          new_credential::forget(app);
        } else if constexpr (std::is_same_v<T, sheets::NewFolder> || std::is_same_v<T, sheets::RenameFolder>) {
          // The next opener sets the name; the edit must not bring the old text back.
          kit::forget_text_field("folder-name");
        } else if constexpr (std::is_same_v<T, sheets::Import>) {
          app.forget_import();
          kit::forget_text_field("import-path");
        } else if constexpr (std::is_same_v<T, sheets::Duplicates>) {
          app.reset_duplicates();
          app.forget_import();
        } else if constexpr (std::is_same_v<T, sheets::BrainHosting>) {
          app.drop_hosting_draft();
          forget_secret_field("brain-host-token");
        } else if constexpr (std::is_same_v<T, sheets::RelaySetup>) {
          // A join the sheet started ends with it; the typed codes, links and passphrase are wiped.
          app.relay_host().relay_sheet_closed();
          app.relay_host().sync_forget_secrets();
          forget_secret_field("sync-relay-team-code");
          forget_secret_field("sync-relay-link");
          forget_secret_field("sync-relay-pair");
          forget_secret_field("sync-passphrase");
        } else if constexpr (std::is_same_v<T, sheets::SyncNewPassphrase> || std::is_same_v<T, sheets::SyncChooseFolder> ||
                             std::is_same_v<T, sheets::SyncReplace> || std::is_same_v<T, sheets::SyncTurnOff>) {
          // The typed passphrase never outlives its sheet, however the sheet closes.
          app.sync_forget_secrets();
          forget_secret_field("sync-passphrase");
        }
      },
      *taken);
}

// Closing must come first: after the assignment, close_sheet would take away the new sheet instead
// of the old one.
void open_sheet(AppHost& app, Sheet sheet) {
  close_sheet(app);
  app.ui_state().sheet = std::move(sheet);
}

}  // namespace tovrel::desktop::ui
