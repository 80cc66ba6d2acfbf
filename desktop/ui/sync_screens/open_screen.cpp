/*
 * Runs the start screen's page for using a vault that another computer keeps in a synced folder,
 * on a relay or in Tovrel Connect. begin_open resets the state and selects the page; open_screen
 * then draws it each frame, first letting a running adopt advance, and hands the body to the
 * chosen source. The folder source is drawn here: it gathers a clicked file, a chosen or typed
 * path and a submit during the frame, and passes them to the screens host, which owns the
 * selection and the adopt. leave ends the page and wipes what was typed.
 */
#include "desktop/ui/sync_screens/open_screen.hpp"

#include <imgui.h>

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/files/path_field.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/hosted_open.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_screens.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "sync/folder_sync.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

using kit::ButtonRole;
using kit::Type;

// The start screen's page of this screen.
constexpr std::uint8_t kOpenPage = 4;

constexpr ImU32 kSubtitle = kit::rgb(0x636368);
constexpr ImU32 kSelected = kit::rgb(0x0066D6);

constexpr std::array<std::pair<OpenSource, std::string_view>, 3> kSources = {{
    {OpenSource::Folder, "Synced folder"},
    {OpenSource::Relay, "Tovrel relay"},
    {OpenSource::Connect, "Tovrel Connect"},
}};

void grey(std::string_view text) { kit::paragraph(text, Type::Callout, kit::colour::secondary); }

// Whether the field `id` had the focus last frame and lost it this frame.
bool left_field(std::string_view id, const kit::Response& r) {
  // The last focus state is kept in the kit's memory under a key made from the field's id, and a
  // field not seen before counts as unfocused. Focus in one frame and none in the next gives true
  // once; the stored value is then false. Each call overwrites that value, so call it once per
  // field and frame.
  const auto key = kit::id_of(fmt::format("{}-was-focused", id));
  const bool was = kit::memory_get<bool>(key).value_or(false);
  kit::memory_set(key, r.has_focus);
  return was && !r.has_focus;
}

// The caller reads focused_before before drawing the field. Without focus the test stops there, so
// Enter is not consumed and stays available to others.
bool returned(bool focused_before) {
  return focused_before &&
         (kit::consume_key(kit::Key::Enter, kit::no_mods) || kit::consume_key(kit::Key::KeypadEnter, kit::no_mods));
}

// The open state lives in the UI state under key and is written only when it changes. Two calls
// with the same key share it: "Details" stays open when a file becomes selected, although its
// content differs.
bool disclosure(AppHost& app, std::string_view key, std::string_view label) {
  bool open = app.ui_state().is_expanded(key);
  const bool was = open;
  (void)kit::disclosure(open, label);
  if (open != was) app.ui_state().set_expanded(key, open);
  return open;
}

// Leaves the screen: its selection and any relay join end, and the typed secrets go.
void leave(AppHost& app) {
  // Undoes what an open page may have running or typed. The file list and the typed path are left
  // alone, as begin_open clears them on the next visit.
  SyncUi& ui = app.sync_screens().sync_ui();
  app.file_picker().drop();
  ui.selected_file.reset();
  ui.waiting_download = false;
  ui.next_refresh.reset();
  relay::RelayHost& relay = app.relay_host();
  relay.relay_join_cancel();
  // The string is wiped and the field forgotten as a pair, here and for the passphrase, because
  // the field has state of its own under its id.
  wipe_secret(relay.joining().link);
  forget_secret_field("sync-relay-link");
  wipe_secret(app.start().passphrase_input);
  forget_secret_field("vault-passphrase");
  // Moves off this page; open_screen draws only while the start page is kOpenPage.
  app.start().start_page = 0;
  if (auto* account = app.account_screen()) {
    account->live.start_shown = false;
    account->live.relay_join.reset();  // its join would start on a page gone
  }
  app.start().focus_first_field = false;
  app.ui_state().focus.page_start = true;
}

std::string subtitle(const OpenFile& file) {
  // A missing download is named before a duplicate, as the file cannot be used until it is there.
  // A duplicate in the folder "Work" that is not downloaded reads "Work · file download required".
  if (!file.entry.downloaded) return fmt::format("{} \u00b7 file download required", file.folder_label);
  if (file.entry.duplicate_of) return fmt::format("{} \u00b7 a duplicate of {}", file.folder_label, *file.entry.duplicate_of);
  return file.folder_label;
}

bool same(const std::optional<fs::path>& a, const fs::path& b) { return a && ::tovrel::sync::same_path(*a, b); }

// The found files; the one clicked this frame with whether it needs a download.
std::optional<std::pair<fs::path, bool>> file_list(AppHost& app) {
  // Only reports the click. The caller selects the file after the loop, not while the list is
  // being walked.
  SyncUi& ui = app.sync_screens().sync_ui();
  std::optional<std::pair<fs::path, bool>> picked;
  if (ui.open_files && !ui.open_files->empty()) {
    kit::section("Vaults in your synced folders", std::nullopt, [&](kit::Section& s) {
      for (const auto& file : *ui.open_files) {
        std::optional<kit::Styled> tag;
        if (same(ui.selected_file, file.entry.path)) tag = kit::text("Selected", Type::Caption).color(kSelected);
        const std::string note = subtitle(file);
        if (s.nav(file.entry.name, std::string_view(note), std::nullopt, tag).clicked) {
          picked.emplace(file.entry.path, !file.entry.downloaded);
        }
      }
    });
  } else if (!ui.open_error) {
    grey("No vault files were found. Select a file from your synced folder.");
  }
  // The error stands below a list that has files, and takes the place of the "No vault files" line
  // when there are none.
  if (ui.open_error) {
    // Tested before the error kind, so an adopt that timed out gets the adopt wording and not the
    // one about a folder that did not respond.
    if (ui.adopt_failed) {
      grey(adopt_error(*ui.open_error));
    } else if (ui.open_error->kind() == ::tovrel::sync::SyncErrorKind::TimedOut) {
      grey("The synced folder did not respond in time. The cause is not known. Your selected file and name stay in "
           "this form. Check the sync service for a permission request or a file download. Then try again.");
    } else {
      grey(fmt::format("Tovrel could not read the synced file or folder: {}.", ui.open_error->text()));
    }
  }
  return picked;
}


// Draws the folder source from top to bottom: list, file choice, then the form for the selected
// file. A click in the list is passed on at once, while a path or a submit waits until the end, so
// that at most one of those reaches the host per frame.
void folder_body(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  SyncUi& ui = host.sync_ui();
  grey("Select your vault file. Use the same vault passphrase as on the other computer. Tovrel keeps a local copy on this "
       "computer.");
  grey("A cloud-drive client may need to download the file into the sync folder before Tovrel can read it.");
  kit::space(14);
  const auto now = std::chrono::steady_clock::now();
  // Lists the files on the first frame, as begin_open leaves no list, and again whenever a planned
  // refresh is due.
  if (!ui.open_files || (ui.next_refresh && *ui.next_refresh <= now)) host.sync_refresh_open_files();
  // Asks for a frame when the refresh is due, so it happens without any input. The time is read
  // again, since the refresh above may have taken a while and may have set a new due time. Due in
  // 2 seconds gives a wait of 2 seconds; due 50 ms ago gives zero instead of a negative wait.
  if (ui.next_refresh) app.repaint_after(std::max(*ui.next_refresh - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));

  auto picked = file_list(app);
  if (picked) host.sync_select_open_file(picked->first, picked->second);

  bool refresh = false;
  std::optional<std::string> typed;
  // The file chooser reports a choice only by changing typed_path, so the old text is kept for
  // comparison.
  const std::string before = ui.typed_path;
  const files::Waker waker{app.any_thread_waker(), [&app](std::chrono::nanoseconds d) { app.repaint_after(d); }};
  refresh = kit::button_named(std::nullopt, ui.open_error ? "Retry" : "Refresh", std::nullopt, ButtonRole::Secondary, 0,
                              kit::ButtonSize::Regular)
                .clicked;
  ImGui::SameLine();
  (void)files::choose_file(waker, app.file_picker(), ui.typed_path, "sync-open-path", "Choose another file\u2026",
                           files::PanelKind::PickSyncedVault);
  // Looks at the chooser's change alone. Edits in the "Full path" field below come later and are
  // collected in from_field.
  if (ui.typed_path != before) typed = std::string(text::trim_white_space(ui.typed_path));
  // Unlike the timed refresh above, the button also looks for the folders again, before the files
  // are listed.
  if (refresh) {
    host.sync_detect_folders();
    host.sync_refresh_open_files();
  }
  if (disclosure(app, "sync-open-help", "Help with the Sync Folder")) {
    grey("In the file manager, open the sync folder and find the vault file. If the file is not downloaded yet, let "
         "the cloud-drive client download it. Then select Refresh or Retry.");
  }

  bool submit = false;
  std::optional<std::string> from_field;
  if (!ui.selected_file) {
    if (disclosure(app, "sync-open-details", "Details")) {
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
        (void)s.field("Full path", [&] {
          const kit::Response r =
              kit::text_input(ui.typed_path, "sync-open-manual-path", "Absolute path of a .tovrel file");
          // The path is taken when the field loses focus, so a half-typed path is not selected at
          // each key. Blank text is ignored.
          if (left_field("sync-open-manual-path", r)) {
            std::string text(text::trim_white_space(ui.typed_path));
            if (!text.empty()) from_field = std::move(text);
          }
          return r;
        });
      });
    }
  } else {
    const fs::path selected = *ui.selected_file;
    // A path can lack a filename, and a filename can hold bytes that are not valid UTF-8; both are
    // settled here, before the text is drawn.
    const std::string file_word =
        selected.has_filename() ? text::to_valid_utf8(selected.filename().string()) : std::string("Vault file");
    std::string folder_word = "Selected folder";
    // The label is found by the file's direct parent folder. A file in a subfolder of a synced
    // folder keeps the general wording.
    for (const auto& folder : host.sync_folders()) {
      if (::tovrel::sync::same_path(folder.path, selected.parent_path())) folder_word = folder.label;
    }
    kit::space(10);
    kit::paragraph(fmt::format("Selected: {} \u00b7 {}", file_word, folder_word), Type::Body, kit::colour::text);
    // Until the download is complete there is no passphrase field and no button, so nothing can be
    // submitted.
    if (ui.waiting_download) {
      grey("The file download is not complete. Tovrel keeps this selection and checks the file again.");
    } else {
      kit::section(std::nullopt, std::string_view("Use the existing passphrase. After an open error, type the passphrase "
                                                  "again."),
                   [&](kit::Section& s) {
                     (void)s.field("Existing vault passphrase", [&] {
                       // Return ends the edit inside the field, so its focus is read before.
                       const bool focused = kit::has_focus(kit::secret_field_id("vault-passphrase"));
                       const kit::Response r =
                           kit::secure_input(app.start().passphrase_input, "vault-passphrase", "Vault passphrase");
                       // claim_start_focus may clear the flag, so its value is noted first; a
                       // change from set to cleared is what asks for the extra frame.
                       const bool claiming = app.start().focus_first_field;
                       kit::claim_start_focus(app.start().focus_first_field, r);
                       // The field takes the focus in the next frame; drawn now, so that the
                       // first key typed is not spent on it.
                       if (claiming && !app.start().focus_first_field) app.repaint();
                       submit = returned(focused);
                       return r;
                     });
                   });
    }
    if (disclosure(app, "sync-open-details", "Details")) {
      kit::section(std::nullopt, std::string_view("The local name comes from the filename. You can change the local name."),
                   [&](kit::Section& s) {
                     (void)s.field("Full path", [&] {
                       const kit::Response r = kit::text_input(ui.typed_path, "sync-open-manual-path",
                                                               "Absolute path of a .tovrel file");
                       if (left_field("sync-open-manual-path", r)) {
                         std::string text(text::trim_white_space(ui.typed_path));
                         // Leaving the field unchanged must not select the same file anew, so only
                         // a path that differs from the current selection counts.
                         if (!::tovrel::sync::same_path(fs::path(text), selected)) from_field = std::move(text);
                       }
                       return r;
                     });
                     (void)s.field("Name", [&] {
                       return kit::text_input(app.start().vault_name_input, "vault-sync-name", "Name on this computer");
                     });
                   });
    }
    // Read once, so the progress line and the dimmed button agree within the frame.
    const bool adopting = host.sync_adopting();
    if (adopting) {
      kit::paragraph(fmt::format("Tovrel opens \u201c{}\u201d with the passphrase\u2026", file_word), Type::Caption,
                     kBlue);
    }
    // Left out in a frame with a click in the list or a chosen path, because the form was drawn
    // for a selection that is about to change.
    if (!picked && !typed && !ui.waiting_download) {
      kit::space(8);
      if (adopting) {
        kit::with_alpha_scope(0.45f, [&] {
          (void)kit::wide_button("Use this vault", ButtonRole::Primary, kit::available_width());
        });
        // Return in the passphrase field may have set this; clearing it keeps a second adopt from
        // starting while one runs.
        submit = false;
      } else if (kit::wide_button("Use this vault", ButtonRole::Primary, kit::available_width()).clicked) {
        submit = true;
      }
    }
  }
  // One of the three at most, in this order. A new path wins over a submit, so the passphrase is
  // not tried on a file the owner has just replaced. A path given by hand is passed as needing no
  // download, since there is no list entry to say otherwise.
  if (typed) host.sync_select_open_file(*typed, false);
  else if (from_field) host.sync_select_open_file(*from_field, false);
  else if (submit && !host.sync_adopting()) host.sync_adopt_selected();
}

}  // namespace

// Starts the page from a blank state, whatever an earlier visit left behind. The chosen source is
// not reset, so the page opens on the one used last.
void begin_open(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  app.file_picker().drop();
  app.start().vault_name_input.clear();
  wipe_secret(app.start().passphrase_input);
  forget_secret_field("vault-passphrase");
  SyncUi& ui = host.sync_ui();
  ui.selected_file.reset();
  // The text and the field's own state go together, otherwise the field could show an old path.
  ui.typed_path.clear();
  kit::forget_text_field("sync-open-manual-path");
  // No list, as opposed to an empty one, is what makes the first folder frame look for files.
  ui.open_files.reset();
  ui.open_error.reset();
  ui.adopt_failed = false;
  ui.waiting_download = false;
  ui.next_refresh.reset();
  app.relay_host().relay_join_cancel();
  app.relay_host().relay_fill_fields();
  app.start().start_page = kOpenPage;
  app.start().focus_first_field = true;
  app.ui_state().focus.page_start = true;
}

// Shows the page on its relay source without going through begin_open, which would cancel the join
// that is to be followed.
void follow_join(AppHost& app) {
  app.sync_screens().sync_ui().open_source = OpenSource::Relay;
  app.start().start_page = kOpenPage;
  app.start().focus_first_field = true;
  app.ui_state().focus.page_start = true;
}

// Draws nothing while the sync screens are off.
void start_link(AppHost& app) {
  if (!app.sync_screens().sync_screens_on()) return;
  if (kit::button_named(std::nullopt, kStartLink, std::nullopt, ButtonRole::Link, 0, kit::ButtonSize::Small).clicked) {
    begin_open(app);
  }
}

void open_screen(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  // Goes first because a finished adopt may leave this page, and nothing of it should be drawn
  // after that.
  host.sync_adopt_step();
  if (app.start().start_page != kOpenPage) return;  // the adopt just opened the vault
  // The way back is hidden while an adopt runs. After leave the frame ends, as the rest would draw
  // a page whose state is gone.
  if (!host.sync_adopting() && kit::back_link("Back")) {
    leave(app);
    return;
  }
  kit::space(8);
  kit::label(kit::text("Use a vault from another computer", Type::Title).color(kit::colour::text));
  kit::space(6);
  SyncUi& ui = host.sync_ui();
  // The control writes the new source straight into the state, so the old one is kept to see a
  // switch and to end what belonged to it. The body below already draws the new source in the same
  // frame.
  const OpenSource was = ui.open_source;
  (void)kit::segmented(kit::id_of("sync-open-source"), ui.open_source,
                       std::span<const std::pair<OpenSource, std::string_view>>(kSources));
  if (ui.open_source != was) {
    app.start().focus_first_field = true;
    // A join of the account's store belongs to its page, as the account's sign-in does.
    auto* account = app.account_screen();
    // Leaving Connect cancels its join and stops the page from starting sign-ins.
    if (was == OpenSource::Connect) {
      app.relay_host().relay_join_cancel();
      if (account) account->live.start_shown = false;
    }
    // Leaving the relay source drops the join still waiting on the account screens, so it does not
    // start behind another source.
    if (was == OpenSource::Relay && account) account->live.relay_join.reset();
  }
  kit::space(8);
  if (ui.open_source == OpenSource::Relay) {
    relay::open_screen(app);
    return;
  }
  if (ui.open_source == OpenSource::Connect) {
    connect_open_screen(app);
    return;
  }
  folder_body(app);
}

}  // namespace tovrel::desktop::ui::sync
