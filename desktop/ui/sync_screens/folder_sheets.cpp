/*
 * Draws the sheets that sync a vault with a folder, take a passphrase changed on another computer,
 * replace a damaged synced copy, and stop syncing. Each runs once per frame: it draws inside the
 * shared frame, records clicks in local flags, and acts on them afterwards. The result is the
 * kit's dismissal signal for the caller, or false when the sheet has just closed itself after a
 * success. Typed text stays in the host between frames, and results reach the user through the
 * app's ok and error messages.
 */
#include "desktop/ui/sync_screens/folder_sheets.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/files/file_picker.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

using kit::ButtonRole;
using kit::Type;

// When disabled, the button keeps its place but is faded to 45% and its click is discarded, so the
// code after the frame sees false.
bool button(std::string_view label, ButtonRole role, bool enabled = true) {
  if (!enabled) {
    kit::with_alpha_scope(0.45f, [&] {
      (void)kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
    });
    return false;
  }
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked;
}

// The sheet frame with the spacing all four share.
bool frame(std::string_view id, float width, const std::function<void()>& body) {
  return kit::sheet(id, width, [&] {
    // The push and the pop must stay paired around body, inside the sheet's callback. Otherwise
    // the tighter spacing would leak into widgets outside the sheet, or ImGui's style stack would
    // end up unbalanced.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    body();
    ImGui::PopStyleVar();
  });
}

// Done closes the sheet and shows the text. Failed leaves it open under the error, so the user can
// try again. Started says nothing, because the work is still running and the sheet shows it as
// busy.
void report(AppHost& app, const SheetOutcome& outcome) {
  switch (outcome.kind) {
    case SheetOutcome::Kind::Done:
      app.ui_state().sheet.reset();  // the typed text is already wiped
      app.set_ok(outcome.text);
      break;
    case SheetOutcome::Kind::Failed: app.set_err(outcome.text); break;
    case SheetOutcome::Kind::Started: break;
  }
}

}  // namespace

// The closing path for sheets that may hold secrets. The host's copies go first, then the widgets'
// own text under both ids, whichever sheet was open. The ids must stay equal to those passed to
// secure_input; the team code's field belongs to the relay setup sheet.
void close_sync_sheet(AppHost& app) {
  app.relay_sheet_closed();
  app.sync_forget_secrets();
  forget_secret_field("sync-passphrase");
  forget_secret_field("sync-relay-team-code");
  close_sheet(app);
}

bool choose_folder_sheet(AppHost& app, const SheetVault& vault) {
  ScreensHost& host = app.sync_screens();
  // A reference into the host's state, so the path survives from frame to frame and clearing it
  // below empties the field for the next opening.
  std::string& typed = host.sync_ui().folder_text;
  bool submit = false, cancel = false;
  const bool escaped = frame("sync-choose-folder", 500, [&] {
    kit::sheet_title(fmt::format("Sync \u201c{}\u201d with a folder", vault.name),
                     std::string_view("Type the path of a folder that a sync service keeps in step on each computer: "
                                      "Dropbox, Google Drive, OneDrive, Syncthing, or a network share. Tovrel puts the "
                                      "encrypted file <name>.tovrel there. A teammate who opens that file with the "
                                      "passphrase shares the whole vault."));
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      (void)s.field("Folder", [&] {
        kit::Response r = kit::text_input(typed, "sync-folder", "~/Dropbox/Tovrel");
        kit::claim_first_field(r);
        return r;
      });
    });
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      submit = button("Sync here", ButtonRole::Primary);
      cancel = button("Cancel", ButtonRole::Secondary);
    });
  });
  if (save_pressed(app)) submit = true;
  if (submit) {
    // Trimming comes before the expansion, so that "~" is the first character: " ~/Dropbox/Tovrel
    // " becomes "~/Dropbox/Tovrel" and then the full path under the home folder.
    const std::string folder = files::expand_home(text::trim_white_space(typed)).string();
    // A vault without a link is not synced yet, so the link is tested before its relay part. A
    // relay vault is handed over to the host to switch. The path is already copied into folder, so
    // clearing the typed text does not lose it.
    if (vault.link && vault.link->relay) {
      typed.clear();
      host.relay_switch_to_folder(vault.id, folder);
      return escaped;
    }
    auto enabled = host.sync_enable(vault.id, fs::path(folder));
    // On failure the sheet and the typed path both stay, so the user can correct the path and
    // submit again.
    if (!enabled) {
      app.set_err(enabled.error());
      return escaped;
    }
    app.ui_state().sheet.reset();
    typed.clear();
    kit::forget_text_field("sync-folder");
    app.set_ok(*enabled);
    // The sheet is already gone, so a dismissal in this same frame is not passed on to the caller.
    return false;
  }
  if (cancel) close_sync_sheet(app);
  return escaped;
}

bool new_passphrase_sheet(AppHost& app, const SheetVault& vault) {
  ScreensHost& host = app.sync_screens();
  // Read once before drawing, so the progress line, the button and the submit test below agree
  // within the frame.
  const bool busy = host.sync_passphrase_busy(vault.id);
  bool submit = false, later = false;
  const bool escaped = frame("sync-new-passphrase", 480, [&] {
    kit::sheet_title(fmt::format("The passphrase of \u201c{}\u201d changed on another computer", vault.name),
                     std::string_view("Type the new passphrase. Tovrel checks it with the synced copy, then uses it "
                                      "for the vault on this computer too, and syncs."));
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      (void)s.field("New passphrase", [&] {
        kit::Response r = kit::secure_input(host.sync_passphrase(), "sync-passphrase", "Required");
        kit::claim_first_field(r);
        return r;
      });
    });
    if (busy) kit::paragraph(relay::progress_sentence(relay::Job::TakePassphrase), Type::Caption, kBusy);
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      submit = button("Use this passphrase", ButtonRole::Primary, !busy);
      later = button("Later", ButtonRole::Secondary);
    });
  });
  if (save_pressed(app)) submit = true;
  // The save key can set submit even while a check is running; this test then ignores it.
  if (submit && !busy) {
    // The passphrase leaves the field before the host gets it, so report can drop the sheet
    // without wiping anything, and a failed attempt needs it typed again.
    SecretText passphrase = take_secret(host.sync_passphrase());
    forget_secret_field("sync-passphrase");
    report(app, host.sync_take_passphrase(vault.id, std::move(passphrase)));
    return escaped;
  }
  if (later) close_sync_sheet(app);
  return escaped;
}

bool replace_sheet(AppHost& app, const SheetVault& vault) {
  ScreensHost& host = app.sync_screens();
  // A vault without a link counts as a folder copy here, which selects both the wording and the
  // action below.
  const bool relay = vault.link && vault.link->relay;
  const bool busy = host.sync_replace_busy(vault.id);
  bool submit = false, cancel = false;
  const bool escaped = frame("sync-replace", 480, [&] {
    if (relay) {
      kit::sheet_title("Replace the damaged copy on the relay?",
                       fmt::format("The copy of \u201c{}\u201d on the relay fails a check, so no computer can merge it. "
                                   "Tovrel can upload the vault of this computer as a new version over it. Changes that "
                                   "only the damaged copy had are lost; a change that another computer still has comes "
                                   "back when that computer syncs.",
                                   vault.name));
    } else {
      kit::sheet_title("Replace the damaged synced copy?",
                       fmt::format("The synced copy of \u201c{}\u201d fails a check, so no computer can merge it. Tovrel "
                                   "can write the vault of this computer in its place. Changes that only the damaged copy "
                                   "had are lost; a change that another computer still has comes back when that computer syncs.",
                                   vault.name));
    }
    if (busy) kit::paragraph("Tovrel uploads the vault of this computer to the relay\u2026", Type::Caption, kBusy);
    kit::space(4);
    // Cancel is the default button, and unlike the two sheets above this one does not read the
    // save key, so that key cannot start the replacement.
    kit::sheet_buttons([&] { submit = button("Replace", ButtonRole::DangerLink, !busy); },
                       [&] { cancel = kit::alert_default_button("Cancel").clicked; });
  });
  // A relay copy is replaced by a relay task that the sheet shows busy until its reply.
  if (submit && relay) app.relay_replace(vault.id);
  else if (submit) report(app, host.sync_replace(vault.id));
  // Nothing was typed in this sheet, so the plain close is enough and no secrets need forgetting.
  if (cancel) close_sheet(app);
  return escaped;
}

bool turn_off_sheet(AppHost& app, const SheetVault& vault) {
  ScreensHost& host = app.sync_screens();
  // Copied before the sync is stopped, because the closing message still names the file and the
  // folder afterwards. Both stay empty for a vault without a link.
  std::string label, file;
  if (vault.link) {
    label = folder_label(host.sync_folders(), vault.link->folder);
    file = vault.link->file;
  }
  bool off = false, cancel = false;
  const bool escaped = frame("sync-turn-off", 460, [&] {
    kit::sheet_title(fmt::format("Stop syncing \u201c{}\u201d?", vault.name),
                     fmt::format("Tovrel stops merging this vault. The vault on this computer stays. The synced copy {} "
                                 "stays in {}, and your other computers keep it. Delete it there if you do not want it.",
                                 file, label));
    kit::space(4);
    kit::sheet_buttons([&] { off = button("Turn off", ButtonRole::DangerLink); },
                       [&] { cancel = kit::alert_default_button("Cancel").clicked; });
  });
  if (off) {
    // The sync is stopped before the sheet is dropped and the message set, and the false result
    // tells the caller that no dismissal is left to handle.
    host.sync_stop(vault.id);
    app.ui_state().sheet.reset();
    app.set_ok(fmt::format("Sync of \u201c{}\u201d is off. The synced copy {} stays in {}.", vault.name, file, label));
    return false;
  }
  if (cancel) close_sheet(app);
  return escaped;
}

}  // namespace tovrel::desktop::ui::sync
