// The "Backup" rows of the Vault section, the backup sheet (its write waits for an owner
// check) and the restore sheet (the start screen's restore step into a new vault file).
#include <imgui.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/files/file_picker.hpp"
#include "desktop/ui/files/path_field.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/start_screens/start.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::settings {
namespace {

using kit::Type;

// Returns whether the button was clicked in this frame. IsItemHovered asks about the last drawn
// item, so nothing may be drawn between the button and the hover test. The tooltip is given an
// explicit length because a string_view need not end in a null byte.
bool button(std::string_view label, kit::ButtonRole role, std::optional<std::string_view> hover = std::nullopt,
            kit::ButtonSize size = kit::ButtonSize::Regular) {
  const bool clicked = kit::button_named(std::nullopt, label, std::nullopt, role, 0, size).clicked;
  if (hover && ImGui::IsItemHovered()) kit::set_tooltip("%.*s", static_cast<int>(hover->size()), hover->data());
  return clicked;
}

// Reports the primary click as the result and the cancel click through the reference, so the
// caller can act on both after its sheet is drawn.
bool primary_and_cancel(std::string_view primary, bool& cancel) {
  bool pressed = false;
  kit::sheet_buttons([] {}, [&] {
    pressed = button(primary, kit::ButtonRole::Primary, std::string_view("Ctrl+S"));
    cancel = button("Cancel", kit::ButtonRole::Secondary);
  });
  return pressed;
}

// The repaint callback holds the app by reference, so the app must outlive the returned waker.
files::Waker waker_of(AppHost& app) {
  return files::Waker{app.any_thread_waker(), [&app](std::chrono::nanoseconds d) { app.repaint_after(d); }};
}

}  // namespace

// Opens nothing itself: the sheet to open is handed back to the caller, and stays empty in a frame
// without a click.
std::optional<Sheet> backup_section(rows::Group& g) {
  std::optional<Sheet> out;
  g.line("Encrypted copy of the vault", std::nullopt, [&] {
    if (button("Back up now\u2026", kit::ButtonRole::Secondary, std::string_view("The vault locks after the backup."),
               kit::ButtonSize::Small)) {
      out = sheets::Backup{};
    }
  });
  g.line("Restore from a backup", std::nullopt, [&] {
    if (button("Restore\u2026", kit::ButtonRole::Secondary,
               std::string_view("Agents are revoked, and each credential waits for your review."), kit::ButtonSize::Small)) {
      out = sheets::Restore{};
    }
  });
  return out;
}

// The drawing lambda only collects flags; the sheet is closed or submitted after kit::sheet has
// returned, so it is not destroyed while being drawn.
void backup_sheet(AppHost& app) {
  std::string& path = app.ui_state().settings.backup_path;
  bool submit = false, cancel = false;
  const bool escaped = kit::sheet("backup", 500, [&] {
    kit::sheet_title("Back up the vault",
                     std::string_view("Tovrel writes an encrypted copy. A restore needs the passphrase that the vault has "
                                      "now. The vault locks after the backup."));
    rows::section(std::nullopt, std::string_view("Keep the backup in a safe place, for example on an external disk."),
                  [&](rows::Group& g) {
                    g.field("Backup file", [&] {
                      // Focus is sampled before the field handles this frame's input, so an Enter
                      // that ends the edit still counts as pressed in the field. Without focus the
                      // test below short-circuits and leaves the key unconsumed.
                      const bool before = kit::has_focus(kit::text_field_id("vault-backup-path"));
                      const kit::Response r = files::path_input(waker_of(app), app.file_picker(), path,
                                                                "vault-backup-path", "~/Backups/tovrel.backup",
                                                                files::PanelKind::SaveBackup);
                      kit::claim_first_field(r);
                      if (before && kit::consume_key(kit::Key::Enter, kit::no_mods)) submit = true;
                      return r;
                    });
                  });
    kit::space(4);
    // The compound assignment keeps a submit already set by Enter and still evaluates its right
    // side, so the buttons are drawn in that frame too.
    submit |= primary_and_cancel("Back up", cancel);
  });
  submit |= save_pressed(app);
  if (submit) {
    const std::string trimmed(text::trim_white_space(path));
    // The sheet is removed before the owner check is prepared. close_sheet has no branch for
    // Backup, so dropping the picker by hand covers the cleanup of its own that matters here.
    app.ui_state().sheet.reset();
    app.file_picker().drop();
    app.prepare_owner(owner_check::req::Backup{files::expand_home(trimmed)}, true);
    return;
  }
  // Reached only without a submit: when both arrive in one frame, the submit wins.
  if (escaped || cancel) close_sheet(app);
}

// Edits the start screen's own state, not a copy, which is why restore_now needs no arguments
// beyond the app. On cancel, close_sheet wipes the passphrase buffer and forgets
// "vault-passphrase", so that name must stay the same in both places.
void restore_sheet(AppHost& app) {
  auto& f = app.start();
  bool submit = false, cancel = false;
  const bool escaped = kit::sheet("restore", 520, [&] {
    kit::sheet_title("Restore from a backup",
                     std::string_view("Tovrel copies the backup to a new vault file and opens it locked. Agents are "
                                      "revoked, and each credential waits for your review before agents can use it."));
    rows::section(std::nullopt, std::nullopt, [&](rows::Group& g) {
      g.field("Backup file", [&] {
        const kit::Response r = files::path_input(waker_of(app), app.file_picker(), f.restore_source_input,
                                                  "vault-restore-source", "~/Backups/tovrel.backup",
                                                  files::PanelKind::PickBackup);
        kit::claim_first_field(r);
        return r;
      });
      g.field("New vault file", [&] {
        return files::path_input(waker_of(app), app.file_picker(), f.restore_dest_input, "vault-restore-dest",
                                 "", files::PanelKind::SaveNewVault);
      });
      g.field("Passphrase", [&]() -> kit::Response {
        return kit::secure_input(f.passphrase_input, "vault-passphrase", "Passphrase of the backup");
      });
    });
    kit::paragraph("The passphrase is the one of the backup. The restored vault is a new vault in your list. Leave the "
                   "file empty for the default folder.",
                   Type::Caption, kit::colour::secondary);
    kit::space(4);
    submit |= primary_and_cancel("Restore", cancel);
  });
  submit |= save_pressed(app);
  if (submit) {
    // The outcome is read from the app's status right afterwards, so nothing that sets a status
    // may come between the two.
    start::restore_now(app);
    // A failure keeps the sheet and its paths; the passphrase field is empty either way.
    const bool failed = app.status().kind == StatusKind::Error;
    // The restore may already have closed or replaced the sheet. Testing for Restore keeps
    // close_sheet from closing a different one.
    if (!failed && app.ui_state().sheet && std::holds_alternative<sheets::Restore>(*app.ui_state().sheet)) close_sheet(app);
    return;
  }
  if (escaped || cancel) close_sheet(app);
}

}  // namespace tovrel::desktop::ui::settings
