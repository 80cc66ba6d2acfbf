/*
 * Draws sync in the settings, on the unlock page, above an open vault, in the create form and in
 * the sidebar, from links and statuses that ScreensHost hands out anew each frame. In
 * settings_section each vault goes through facts_of and then vault_row, which draws and merely
 * notes clicks in Requests; once the section is drawn, the clicks are acted on in a fixed order,
 * and most end in a sheet. The create form is split in two: create_option stores the choice in
 * SyncUi, and after_create uses it up once the vault exists.
 */
#include "desktop/ui/sync_screens/section.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/files/file_picker.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "desktop/ui/sync_screens/move_rows.hpp"
#include "desktop/ui/sync_screens/open_screen.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_screens.hpp"
#include "desktop/ui/sync_screens/relay_words.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/sync_sheet.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"
#include "sync/folder_sync.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

namespace rows = settings::rows;
using kit::ButtonRole;
using kit::Type;
using relay::Job;
using sync_worker::UiStatus;

constexpr ImU32 kOrange = kit::rgb(0xA65200);

// What one row shows, worked out each frame.
struct RowFacts {
  // Points into the list of rows that settings_section holds while drawing, so a RowFacts must not
  // be kept beyond the frame.
  const VaultRow* row = nullptr;
  bool open = false;
  std::optional<UiStatus> status;
  // Set just while sync is on; facts_of drops a link whose state says otherwise, so the drawing
  // code tests the link alone.
  std::optional<LinkView> link;
  bool relay = false;
  bool syncing = false;
  // A job that turns relay sync on or off runs for the vault; the picker is disabled meanwhile, so
  // that no second change starts.
  bool switching = false;
  bool hosted = false;  // the relay copy is a store of the owner's Tovrel Connect account
  // The account's store of this vault was deleted: by a recovery of the account (false) or of
  // the account that shares it (true).
  std::optional<bool> store_deleted;
  // The relay copy is deleted or no longer open to this computer, so the row leaves out the
  // buttons that need it.
  bool ended = false;
};

// The clicks of one frame; at most one of them is acted on.
struct Requests {
  // The vault's id with what was picked in its row.
  std::optional<std::pair<std::string, Pick>> pick;
  std::optional<Sheet> sheet;
  bool sync_now = false;
  bool open_synced = false;
  bool connect_settings = false;
  // The id of the vault whose owner asks to sync through Tovrel Connect again after its store was
  // deleted.
  std::optional<std::string> store_deleted_seen;
  std::optional<std::string> retry;
  MoveAsk move;
};

// The tag of a synced vault's status: the relay words for a relay link, else the folder's.
std::pair<std::string, kit::Tone> tag_for(const LinkView& link, const UiStatus& status) {
  return link.relay ? relay::tag_of(status, link.connect) : status_tag(status);
}

// True in the frame of the click. A disabled button is drawn faded and reports no click, whatever
// the kit returns for it.
bool small(std::string_view label, ButtonRole role, bool enabled = true) {
  if (!enabled) {
    kit::with_alpha_scope(0.45f, [&] {
      (void)kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small);
    });
    return false;
  }
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small).clicked;
}

// Gathers all that a row needs before it is drawn. Later fields build on earlier ones: relay needs
// the filtered link, and hosted, syncing and ended need relay.
RowFacts facts_of(AppHost& app, const VaultRow& row, bool unlocked) {
  ScreensHost& host = app.sync_screens();
  RowFacts f;
  f.row = &row;
  const auto open_id = app.current_vault_id();
  // The current vault counts as open when it is also unlocked; a locked one gets the reduced row
  // of a closed vault.
  f.open = unlocked && open_id && *open_id == row.id;
  f.status = host.sync_status_of(row.id);
  f.link = host.sync_link_of(row.id);
  if (f.link && !sync_is_on(f.link->state)) f.link.reset();
  f.relay = f.link && f.link->relay;
  f.syncing = f.relay && app.relay_busy(row.id, Job::SyncNow);
  // Not tied to f.relay, because while Enable runs the vault may not have a relay link yet.
  f.switching = app.relay_busy(row.id, Job::Enable) || app.relay_busy(row.id, Job::TurnOff);
  f.hosted = f.relay && f.link->connect;
  // The account pointer leads into f.status, so it is good for as long as that status is not
  // replaced. It is null for a folder link or a missing status.
  if (const auto* account = f.relay && f.status ? std::get_if<UiStatus::Account>(&f.status->value) : nullptr;
      account && account->state.kind == sync_worker::AccountState::Kind::CopyDeleted) {
    f.store_deleted = account->state.shared;
  }
  // store_deleted is tested for having a value, not for being true: false, a recovery of the
  // owner's own account, ends the copy just as well.
  f.ended = f.relay && (f.store_deleted || app.relay_removed(row.id));
  return f;
}

// The row's sentence; the first case that fits wins. The check for a link has to come first, since
// the lines after it read f.link.
std::string sentence(AppHost& app, const RowFacts& f) {
  ScreensHost& host = app.sync_screens();
  if (!f.link) return f.open ? "Sync is off." : "Sync is off. Open and unlock this vault to turn it on.";
  // A running sync hides the last status, which it is about to replace.
  if (f.syncing) return std::string(relay::progress_sentence(Job::SyncNow));
  const std::string folder = folder_label(host.sync_folders(), f.link->folder);
  // No status has been read yet, so the sentence says how the vault syncs and not how it stands.
  if (!f.status) {
    if (f.hosted) return "Syncs through Tovrel Connect.";
    if (f.relay) return "Syncs through the Tovrel relay.";
    return fmt::format("Syncs as {} in {}.", f.link->file, folder);
  }
  // The general sentence says that the passphrase changed on another computer. That does not fit
  // when this computer has not taken a relay copy yet, so this case is worded apart and comes
  // before words_of.
  if (f.relay && f.status->is<UiStatus::NeedsPassphrase>() && host.relay_keeps_passphrase(f.row->id)) {
    return "The copy on the relay uses another passphrase than this vault. It can be from before a passphrase change. "
           "Type the passphrase of that copy.";
  }
  const auto now = static_cast<std::int64_t>(app.unix_now());
  if (f.relay) return relay::words_of(*f.status, host.relay_receipt_of(f.row->id), f.link->connect, now);
  const auto icloud = host.icloud_folder();
  const bool in_icloud = icloud && ::tovrel::sync::same_path(f.link->folder, *icloud);
  return fmt::format("{} {} in {}.", sync_worker::words(*f.status, in_icloud, now), f.link->file, folder);
}

void top_line(AppHost& app, const RowFacts& f, Requests& asked) {
  ScreensHost& host = app.sync_screens();
  const VaultRow& row = *f.row;
  rows::one_line_widget(kit::text(row.name, Type::Body).color(kit::colour::text), kit::Styled{}, [&] {
    // The open vault gets the full picker. Any other vault can just be turned off, and with no
    // link it shows no control at all.
    if (f.open) {
      PickerCurrent current{Pick::Off{}};
      if (f.relay && f.link->connect) current.value = Pick::Connect{};
      else if (f.relay) current.value = Pick::Relay{};
      else if (f.link) current.value = Pick::Folder{f.link->folder};
      // The picker's id includes the vault's id, so that pickers of different rows do not share
      // state.
      auto pick = sync_picker(fmt::format("sync-picker-{}", row.id), host.sync_folders(), current, app.relay_host().relay_available(),
                              !f.switching, host.connect_available());
      if (pick) asked.pick.emplace(row.id, std::move(*pick));
    } else if (f.link) {
      if (small("Turn off\u2026", ButtonRole::Secondary)) {
        // Relay sync has its own sheet, because turning it off may also mean deleting the copy on
        // the relay.
        asked.sheet = f.relay ? Sheet(sheets::RelayTurnOff{row.id}) : Sheet(sheets::SyncTurnOff{row.id});
      }
    }
    if (f.link && f.status) {
      const auto [tag, tone] = tag_for(*f.link, *f.status);
      (void)kit::tag(tag, tone);
    }
  });
}

// Draws one row from the top: name and controls, the sentence, notes on sharing and the device
// list, then the buttons. It changes nothing itself; each click goes into asked.
void vault_row(AppHost& app, const RowFacts& f, Requests& asked) {
  const VaultRow& row = *f.row;
  top_line(app, f, asked);
  ScreensHost& host = app.sync_screens();
  const std::string said = sentence(app, f);
  if (f.store_deleted) {
    kit::label_wrapped(kit::text(*f.store_deleted ? "The copy of this vault at Tovrel Connect was deleted when the person "
                                                    "who shares it with you recovered their account."
                                                  : "The copy of this vault at Tovrel Connect was deleted when the "
                                                    "account was recovered.",
                                 Type::Callout)
                           .color(kGrey));
    // Setting up again works on the open vault, and not while a job is turning its relay sync on
    // or off.
    if (f.open && !f.switching && small("Sync Through Tovrel Connect Again\u2026", ButtonRole::Secondary)) {
      asked.store_deleted_seen = row.id;
    }
  } else if (f.status && f.status->is<UiStatus::Account>()) {
    // The account states that remain here, such as signed out, wait for the user to act, so they
    // get a warning icon instead of grey text.
    kit::tone_note_icon(said, kit::Tone::Warn, Type::Callout);
  } else {
    kit::label_wrapped(kit::text(said, Type::Callout).color(kGrey));
  }
  bool unverified = false;
  if (f.status) {
    const auto shared = host.share_sync_line(row.id, *f.status);
    const auto unlisted = host.share_unverified_line(row.id, *f.status);
    unverified = unlisted.has_value();
    for (const auto& line : {shared, unlisted})
      if (line) kit::label_wrapped(kit::text(*line, Type::Callout).color(kGrey));
  }
  // Left out when the line about unverified devices is shown, so the row does not explain the wait
  // twice.
  if (f.relay && f.open && !unverified && host.relay_checks_list_long(row.id)) {
    kit::paragraph("Tovrel Connect cannot be reached to check the device list. Tovrel keeps checking. The changes on "
                   "this computer stay on it until then; nothing is lost.",
                   Type::Caption, kOrange);
    if (small("Try Again", ButtonRole::Primary)) asked.retry = row.id;
  }
  const auto departed = f.relay && f.open ? app.relay_departed(row.id) : std::nullopt;
  if (departed) {
    const auto now = static_cast<std::int64_t>(app.unix_now());
    kit::described_paragraph(departed->words(now), Type::Callout, kGrey);
  }
  // Drawn ahead of the early return below, so the move's lines appear even in a row without
  // buttons. The result is needed again by move_button.
  const MoveFacts moves = move_lines(app, row.id, f.open, asked.move);

  const bool needs_passphrase = f.status && f.status->is<UiStatus::NeedsPassphrase>();
  // Goes on when sync is on and not ended, a passphrase is needed, or a departed device's copy
  // waits. A vault with sync off, for example, stops here, before any space for buttons is added.
  if (!(f.link && !f.ended) && !needs_passphrase && !departed) return;
  kit::space(2);
  bool first = true;
  // Call it right before each button: it puts all but the first on the same line, whichever button
  // turns out to be first.
  const auto next = [&] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  if (needs_passphrase) {
    next();
    if (small(passphrase_button(app, row.id), ButtonRole::Primary)) asked.sheet = sheets::SyncNewPassphrase{row.id};
  }
  // The last copy came from a device that left the account: the owner decides about it.
  if (departed) {
    next();
    if (small(departed->use_label(), ButtonRole::Primary)) asked.sheet = sheets::RelayUseDeparted{row.id};
    next();
    if (small("Replace It with This Computer's Copy\u2026", ButtonRole::Secondary)) {
      asked.sheet = sheets::RelayReplaceDeparted{row.id};
    }
  }
  if (f.link && !f.ended) {
    next();
    // The button stands before f.open in the condition so that it is drawn for closed vaults too.
    // A click counts just in the open vault's row, as sync_now() is not told which vault is meant.
    if (small("Sync now", ButtonRole::Secondary, !f.syncing) && f.open) asked.sync_now = true;
    if (f.relay) {
      // Offered while the relay's copy is being refused, as the way to take that copy after all.
      if (app.relay_refuses_copy(row.id)) {
        next();
        if (small("Use the relay copy\u2026", ButtonRole::Secondary)) asked.sheet = sheets::RelayUseCopy{row.id};
      }
      if (f.hosted) {
        // Every device of the account syncs a store of the account; the account's page lists them.
        next();
        if (small("Devices of the Account\u2026", ButtonRole::Secondary)) asked.connect_settings = true;
        // ImGui answers this for the item drawn last, so nothing may be drawn between the button
        // and this check.
        if (ImGui::IsItemHovered()) {
          kit::set_tooltip("%s", "Every device of your Tovrel Connect account syncs this vault. Add or remove devices "
                                  "in Settings \u203a Connect.");
        }
      } else {
        next();
        if (small("Add a device\u2026", ButtonRole::Secondary)) asked.sheet = sheets::RelayAddDevice{row.id};
        next();
        if (small("Devices\u2026", ButtonRole::Secondary)) asked.sheet = sheets::RelayDevices{row.id};
      }
      if (f.open) move_button(app, row.id, moves, asked.move, true);
    }
  }
}

// Carries out a pick from the open vault's picker. Some picks act at once; those that need an
// answer from the user fill in sheet, which the caller opens.
void act_on_pick(AppHost& app, const std::string& id, const Pick& pick, std::optional<Sheet>& sheet) {
  ScreensHost& host = app.sync_screens();
  const auto link = host.sync_link_of(id);
  const bool relay = link && sync_is_on(link->state) && link->relay;
  if (std::holds_alternative<Pick::Off>(pick.value)) {
    // Picking Off for a vault that has no link does nothing.
    if (link) sheet = relay ? Sheet(sheets::RelayTurnOff{id}) : Sheet(sheets::SyncTurnOff{id});
  } else if (const auto* folder = std::get_if<Pick::Folder>(&pick.value)) {
    if (relay) {
      // Relay sync has to be turned off first, so the folder is handed to the turn-off sheet
      // instead of being enabled here.
      host.relay_switch_to_folder(id, folder->path.string());
    } else if (auto enabled = host.sync_enable(id, folder->path)) {
      app.set_ok(*enabled);
    } else {
      app.set_err(enabled.error());
    }
  } else if (std::holds_alternative<Pick::Relay>(pick.value)) {
    relay::open_relay_setup(app, id);
  } else if (std::holds_alternative<Pick::Connect>(pick.value)) {
    // A message means that it could not start. After a start the status line reports the outcome,
    // so nothing is said here.
    if (auto problem = host.relay_enable_connect(id)) app.set_err(*problem);
  } else {
    // folder_text is shared with the create form. The text and the field's own state are both
    // cleared, so the sheet does not open with a folder typed elsewhere.
    host.sync_ui().folder_text.clear();
    kit::forget_text_field("sync-folder");
    sheet = sheets::SyncChooseFolder{id};
  }
}

}  // namespace

// Draws the pending notice, if there is one. The clicks are stored in locals and handled after the
// notice is drawn.
void draw_notice(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  const auto notice = host.sync_notice();
  if (!notice) return;
  const auto open = app.current_vault_id();
  const auto status = host.sync_status_of(notice->vault);
  // Replacing is offered just for the open vault, and while its status is still Damaged. The
  // status is read each frame, so the button goes away once the copy is good again, even if the
  // notice stays.
  const bool offer_replace = open && *open == notice->vault && status && status->is<UiStatus::Damaged>();
  bool replace = false, close = false;
  kit::notice(notice->warning ? kit::Tone::Warn : kit::Tone::Info, notice->title, std::string_view(notice->body), [&] {
    if (offer_replace) {
      replace = small("Replace with this computer's vault\u2026", ButtonRole::Secondary);
      ImGui::SameLine();
    }
    close = small("Close", ButtonRole::Link);
  });
  if (close) host.clear_sync_notice();
  // The notice stays while the replace sheet is open.
  if (replace) app.ui_state().sheet = sheets::SyncReplace{notice->vault};
  kit::space(8);
}

// The notes for a vault that is about to be unlocked: any pending notice, then whether its synced
// copy is out of reach or a change is still waiting.
void unlock_notices(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  const auto id = app.current_vault_id();
  if (!host.sync_screens_on() || !id || !app.session().vault_path()) return;
  draw_notice(app);
  const auto link = host.sync_link_of(*id);
  if (!link || !sync_is_on(link->state)) return;
  const auto status = host.sync_status_of(*id);
  if (!status) {
    // Without a status there is nothing to say yet; the refresh is asked for, and a later frame
    // can show the result.
    host.sync_refresh();
    return;
  }
  if (status->is<UiStatus::WaitingForFile>() || status->is<UiStatus::FolderMissing>()) {
    const auto icloud = host.icloud_folder();
    const bool in_icloud = icloud && ::tovrel::sync::same_path(link->folder, *icloud);
    kit::paragraph(fmt::format("{} You can unlock the vault on this computer now.",
                               sync_worker::words(*status, in_icloud, static_cast<std::int64_t>(app.unix_now()))),
                   Type::Caption, kit::colour::link);
    kit::space(10);
  } else if (status->is<UiStatus::Pending>()) {
    kit::paragraph("Tovrel syncs when you unlock.", Type::Caption, kit::colour::secondary);
    kit::space(10);
  }
}

// Shows the pending notice, and for a vault that needs a passphrase a second one with a button to
// type it.
void banner(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  const auto id = app.current_vault_id();
  if (!host.sync_screens_on() || !id || !app.session().vault_path()) return;
  draw_notice(app);
  const auto status = host.sync_status_of(*id);
  if (!status || !status->is<UiStatus::NeedsPassphrase>()) return;
  const auto link = host.sync_link_of(*id);
  const std::string name = app.current_vault_name().value_or("");
  // Decides whose passphrase is asked for: that of an older relay copy, where this vault keeps its
  // own, or the new one, which this computer then takes over.
  const bool relay_copy = link && link->relay && host.relay_keeps_passphrase(*id);
  const std::string title = relay_copy
                                ? fmt::format("The relay copy of \u201c{}\u201d uses another passphrase", name)
                                : fmt::format("The passphrase of \u201c{}\u201d changed on another computer", name);
  const std::string_view body =
      relay_copy ? "It can be from before a passphrase change. Type the passphrase of that copy to go on syncing. "
                   "This vault keeps its passphrase."
                 : "Type the new passphrase to go on syncing. Tovrel then uses it on this computer too.";
  bool clicked = false;
  kit::notice(kit::Tone::Warn, title, body, [&] { clicked = small(passphrase_button(app, *id), ButtonRole::Primary); });
  kit::space(8);
  if (!clicked) return;
  // Wipes the passphrase field before the sheet opens, so nothing typed earlier is still in it.
  app.sync_forget_secrets();
  app.ui_state().sheet = sheets::SyncNewPassphrase{*id};
}

// The sync row of the create form. No vault exists yet, so the choice is just remembered in SyncUi
// for after_create.
void create_option(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  if (!host.sync_screens_on()) return;
  SyncUi& ui = host.sync_ui();
  std::optional<Pick> picked;
  rows::section(std::nullopt,
                std::string_view("Sync keeps an encrypted copy in a folder that your other computers, or your team, keep in step."),
                [&](rows::Group& g) {
                  g.row([&] {
                    rows::one_line_widget(kit::text("Sync", Type::Body).color(kit::colour::text), kit::Styled{}, [&] {
                      PickerCurrent current{Pick::Off{}};
                      if (ui.create_folder && !ui.choose_pending) current.value = Pick::Folder{*ui.create_folder};
                      // The first false keeps the relay out of the choices; the branches below
                      // handle Off, a folder and Choose.
                      if (auto p = sync_picker("sync-create-picker", host.sync_folders(), current, false, true)) {
                        picked = std::move(p);
                      }
                    });
                  });
                  if (ui.choose_pending) {
                    (void)g.field("Folder", [&] {
                      return kit::text_input(ui.folder_text, "sync-create-folder", "~/Dropbox/Tovrel");
                    });
                  }
                });
  if (!picked) return;
  // The choice is applied after drawing, so the folder field appears or goes with the next frame.
  // Each branch sets both fields, which keeps a picked folder and a pending typed one from being
  // set together.
  if (std::holds_alternative<Pick::Off>(picked->value)) {
    ui.create_folder.reset();
    ui.choose_pending = false;
  } else if (const auto* folder = std::get_if<Pick::Folder>(&picked->value)) {
    ui.create_folder = folder->path;
    ui.choose_pending = false;
  } else if (std::holds_alternative<Pick::Choose>(picked->value)) {
    ui.create_folder.reset();
    ui.choose_pending = true;
  }
}

// Turns on what the create form chose, for the vault just made. The first value returned is true
// when sync failed to start, the second is the message; both are at their defaults when there is
// nothing to report.
AfterCreate after_create(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  SyncUi& ui = host.sync_ui();
  std::optional<fs::path> folder;
  if (ui.choose_pending) {
    const std::string typed(text::trim_white_space(ui.folder_text));
    // A blank field counts as no folder, and the vault then stays without sync. A typed
    // "~/Dropbox/Tovrel" is expanded to a path in the home folder.
    if (!typed.empty()) folder = files::expand_home(typed);
  } else if (ui.create_folder && !ui.create_folder->empty()) {
    folder = *ui.create_folder;
  }
  // The form's state is cleared ahead of the returns below, so a choice that could not be used
  // does not carry over to the next vault.
  ui.create_folder.reset();
  ui.choose_pending = false;
  ui.folder_text.clear();
  kit::forget_text_field("sync-create-folder");
  const auto id = app.current_vault_id();
  if (!folder || !host.sync_screens_on() || !app.session().vault_path() || !id) return {};
  const auto rows_now = app.vault_rows();
  // Sync is enabled just for a vault that is in the app's list.
  if (std::ranges::none_of(rows_now, [&](const VaultRow& r) { return r.id == *id; })) return {};
  auto enabled = host.sync_enable(*id, *folder);
  if (!enabled) {
    return {true, fmt::format("The vault is ready, but sync is off: {} Turn it on later in Settings > Vault > Sync.",
                              enabled.error())};
  }
  return {false, fmt::format(" Folder sync is on for {}.", folder_label(host.sync_folders(), *folder))};
}

std::string sidebar_folder_label(const std::vector<SyncFolder>& folders, const fs::path& folder) {
  for (const auto& detected : folders) {
    if (::tovrel::sync::same_path(detected.path, folder)) return detected.label;
  }
  // A path with a trailing slash has an empty filename, so "/data/Team/" takes "Team" from its
  // parent path. For "/" both are empty, and the whole path is used.
  const fs::path last = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  // A file name can hold bytes that are not UTF-8, so it is converted before it is shown.
  return text::to_valid_utf8(last.empty() ? folder.string() : last.string());
}

// The sidebar's short line about the current vault. It names where the vault syncs while all is
// well and the trouble when it is not.
std::pair<std::string, kit::Tone> sidebar_status(AppHost& app) {
  using kit::Tone;
  ScreensHost& host = app.sync_screens();
  const auto id = app.current_vault_id();
  const auto link = id ? host.sync_link_of(*id) : std::nullopt;
  if (!link || !sync_is_on(link->state)) return {"On this computer", Tone::Neutral};
  const std::string label = !link->relay     ? sidebar_folder_label(host.sync_folders(), link->folder)
                            : link->connect ? "Tovrel Connect"
                                            : "Tovrel relay";
  const auto status = host.sync_status_of(*id);
  // A status not read yet looks the same as a synced one, so the line does not change its form
  // while the first status is on its way.
  if (!status || status->is<UiStatus::Synced>()) return {label, Tone::Neutral};
  if (status->is<UiStatus::Pending>()) return {fmt::format("{} \u00b7 sync pending", label), Tone::Neutral};
  if (status->is<UiStatus::WaitingForFile>()) return {fmt::format("{} \u00b7 waiting for the file", label), Tone::Neutral};
  // The tag takes the place of the label, and its own tone is dropped: "Checking the device list"
  // is informational in the settings row but a warning here.
  return {tag_for(*link, *status).first, Tone::Warn};
}

// Uses the same test as the row's sentence, so the button asks for the passphrase that the text
// beside it speaks of.
std::string passphrase_button(AppHost& app, std::string_view id) {
  ScreensHost& host = app.sync_screens();
  const auto link = host.sync_link_of(id);
  if (link && sync_is_on(link->state) && link->relay && host.relay_keeps_passphrase(id)) {
    return "Type the passphrase of the copy\u2026";
  }
  return "Type the new passphrase\u2026";
}

std::string method_words(AppHost& app, std::string_view id) {
  ScreensHost& host = app.sync_screens();
  const auto link = host.sync_link_of(id);
  if (!link || !sync_is_on(link->state)) return "Not synced";
  if (!link->relay) return sidebar_folder_label(host.sync_folders(), link->folder);
  // connect refines relay, so it is read after folder links have been dealt with.
  return link->connect ? "Tovrel Connect" : "Tovrel relay";
}

void settings_section(AppHost& app) {
  ScreensHost& host = app.sync_screens();
  if (!host.sync_screens_on()) return;
  const bool unlocked = app.session().epoch().has_value() && !app.session().is_locked();
  const auto rows_now = app.vault_rows();
  for (const auto& row : rows_now) {
    const auto link = host.sync_link_of(row.id);
    if (link && sync_is_on(link->state) && !host.sync_status_of(row.id)) {
      // The refresh is not tied to one vault, so the first row without a status is reason enough
      // and the loop ends.
      host.sync_refresh();
      break;
    }
  }
  // The open vault's row names the device that last took its relay copy: read again every 15 s.
  if (const auto open = app.current_vault_id(); unlocked && open) {
    if (const auto link = host.sync_link_of(*open); link && sync_is_on(link->state) && link->relay) {
      // With no input there may be no new frame, so one is asked for in 15 seconds. The read may
      // be called in each frame because it limits itself to the same interval.
      app.repaint_after(std::chrono::seconds(15));
      host.relay_read_receipts(*open);
    }
  }
  draw_notice(app);
  // Clicks are collected while the rows are drawn and acted on below, so no row is drawn from
  // facts that an earlier row's click has changed.
  Requests asked;
  rows::section("Sync", std::string_view("An encrypted copy syncs. Agents and your answers stay on each computer."),
                [&](rows::Group& g) {
                  for (const auto& row : rows_now) {
                    const RowFacts f = facts_of(app, row, unlocked);
                    g.row([&] { vault_row(app, f, asked); });
                  }
                  if (g.link("Open a synced vault\u2026").clicked) asked.open_synced = true;
                });
  if (asked.connect_settings) {
    app.place() = Settings{};
    app.ui_state().settings.section = settings::SettingsSection::Connect;
  }
  // Syncing through Tovrel Connect again after its store was deleted: nothing else of the frame.
  if (asked.store_deleted_seen) {
    const std::string& id = *asked.store_deleted_seen;
    const auto open = app.current_vault_id();
    const auto status = host.sync_status_of(id);
    const auto* account = status ? std::get_if<UiStatus::Account>(&status->value) : nullptr;
    // The status is read once more and the setup opens just if the vault is still open and its
    // copy still deleted; otherwise the click is dropped.
    if (unlocked && open == id && account && account->state.kind == sync_worker::AccountState::Kind::CopyDeleted) {
      relay::open_relay_setup(app, id);
      // Set after the setup is opened, so that opening it cannot overwrite the mode.
      app.relay_host().relay_setup_mode() = relay::SetupMode::Connect;
    }
    return;
  }
  if (asked.retry) host.relay_sync_retry(*asked.retry);
  // A copy, because act_on_pick may fill in a sheet of its own below.
  std::optional<Sheet> sheet = asked.sheet;
  // One request of the frame is acted on, a move's first.
  if (act_on_move(app, asked.move)) {
    if (sheet) open_sheet(app, *sheet);
    return;
  }
  // Sync now comes before opening a synced vault, and that before a pick; a sheet asked for by a
  // button opens after the first and the last of them.
  if (asked.sync_now) {
    host.sync_now();
  } else if (asked.open_synced) {
    app.leave_vault();
    begin_open(app);
    // The vault has been left for the open screen, so a sheet of this frame is not opened over it.
    return;
  } else if (asked.pick) {
    act_on_pick(app, asked.pick->first, asked.pick->second, sheet);
  }
  if (sheet) open_sheet(app, *sheet);
}

}  // namespace tovrel::desktop::ui::sync
