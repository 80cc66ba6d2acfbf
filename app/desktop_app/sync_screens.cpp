// The desktop app's side of the folder sync sheets, the open-a-synced-vault screen and the
// sync section: the sync folders of this computer, the vault files in them, adopting a synced file
// as a new local vault on a task, and the folder work of the new-passphrase and replace
// sheets, which holds the folder lock and then the vault slot, each taken with a try so that
// a running sync round never holds the window up.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/device_list_wait.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/start_screens/start.hpp"
#include "desktop/ui/sync_screens/section.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "sync/folder.hpp"
#include "sync/folder_sync.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop {

namespace fs = std::filesystem;
using tovrel::sync::FolderSync;
using tovrel::sync::SyncConfig;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;
using ui::sync::SheetOutcome;

namespace {

// A file that still downloads is looked at again this often.
constexpr auto kDownloadCheck = std::chrono::seconds(2);

SheetOutcome failed(std::string text) { return SheetOutcome{SheetOutcome::Kind::Failed, std::move(text)}; }
SheetOutcome done(std::string text) { return SheetOutcome{SheetOutcome::Kind::Done, std::move(text)}; }

// Removes the synced file's extension when the name ends with it; another name comes back whole.
std::string stem_of(std::string_view name) {
  constexpr std::string_view ext = tovrel::sync::folder::kExtension;
  if (name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

}  // namespace

std::vector<ui::sync::SyncFolder> DesktopApp::sync_folders() const {
  std::vector<ui::sync::SyncFolder> out;
  for (const auto& [label, path] : sync.folders) out.push_back({label, path});
  return out;
}

// A failed detection keeps the folders found earlier and records the error, which
// sync_refresh_open_files later shows. Only a successful one replaces the list.
void DesktopApp::sync_detect_folders() {
  auto found = tovrel::sync::try_detect_folders();
  if (!found) {
    sync_screens_state.detect_error = found.error();
    return;
  }
  sync_screens_state.detect_error.reset();
  sync.folders.clear();
  for (auto& folder : *found) sync.folders.emplace_back(std::move(folder.label), std::move(folder.path));
}

std::optional<ui::sync::NoticeView> DesktopApp::sync_notice() const {
  if (!sync.notice) return std::nullopt;
  return ui::sync::NoticeView{sync.notice->title, sync.notice->body, sync.notice->vault, sync.notice->warning};
}

std::optional<ui::sync::LinkView> DesktopApp::sync_link_of(std::string_view id) const {
  auto link = vaults.registry->sync_link(id);
  if (!link) return std::nullopt;
  // The screens name a vault of Tovrel Connect as such before its link records it.
  const bool connect = link->relay && (link->relay->connect || relay_shows_connect(id, link->relay->team_id));
  return ui::sync::LinkView{link->state, link->folder, link->file, link->relay.has_value(), connect};
}

// Answers from two sources: a relay object that uses the account key, or a store in the sharing
// status with the same team id. The relay map's mutex covers only the first lookup and is released
// before the sharing state is read.
bool DesktopApp::relay_shows_connect(std::string_view id, std::string_view team_id) const {
  {
    std::lock_guard lock(sync.relays->mutex);
    const auto& relays = sync.relays->relays;
    if (auto found = relays.find(std::string(id)); found != relays.end() && found->second.uses_account_key()) return true;
  }
  // An empty team id is refused here, so it cannot match a store whose own id is empty.
  if (!sharing || !sharing->status || team_id.empty()) return false;
  return std::ranges::any_of(sharing->status->stores, [&](const auto& store) { return store.team_id == team_id; });
}

std::pair<std::string, ui::kit::Tone> DesktopApp::vault_sync_word() { return ui::sync::sidebar_status(*this); }

// Starts a background read of the vault's receipts, at most once in 15 seconds for each vault.
// After a start at second 100, a call at 114 returns at once and a call at 115 may start again. A
// failed read replies with nothing.
void DesktopApp::relay_read_receipts(const std::string& id) {
  // The read is paced from its start, so a relay that fails is asked no more often.
  constexpr auto kEvery = std::chrono::seconds(15);
  const auto now = deps_.clocks->mono();
  if (auto last = sync.receipt_reads.find(id); last != sync.receipt_reads.end() && now - last->second < kEvery) return;
  if (relay_busy(id, ui::sync::relay::Job::ReadReceipts)) return;
  // Stamped after the busy check but before relay_ready, so a running job does not use up the
  // interval, while a relay that is not ready does.
  sync.receipt_reads.insert_or_assign(id, now);
  auto relay = relay_ready(id);
  if (!relay) return;
  // The task gets its own copy of the relay object and so does not need the shared map or its
  // mutex while it reads.
  relay_spawn_job(id, ui::sync::relay::Job::ReadReceipts, std::nullopt, [relay = *relay] {
    auto read = relay.receipts();
    if (!read) return ui::sync::relay::Reply{ui::sync::relay::Reply::Nothing{}};
    return ui::sync::relay::Reply{ui::sync::relay::Reply::Receipts{std::move(*read)}};
  });
}

// Timed from the frame that first showed the check's problem, as the row says how long it
// has shown it.
bool DesktopApp::relay_checks_list_long(std::string_view id) const {
  // A vault without an entry has no known start, which is passed on as an absent time.
  const auto since = sync.checks_since.find(std::string(id));
  return device_list_wait::waits_long(sync_status_of(id),
                                      since == sync.checks_since.end() ? std::nullopt : std::optional(since->second),
                                      deps_.clocks->mono());
}

// Clears what would hold back a fresh read of the lists before it asks for the sync round.
void DesktopApp::relay_sync_retry(const std::string& id) {
  // What the check waits for may be a newer list of the account or of a shared store: the
  // account view reads its account at the next frame, and the sharing screen its lists.
  if (account) {
    account->live.refreshed_at.reset();
    account->live.refresh_failure.reset();
  }
  if (sharing && share_reads_lists(id)) sharing->check_due = true;
  relay_sync_now(id);
}

bool DesktopApp::relay_keeps_passphrase(std::string_view id) {
  const auto relay = relay_of(id);
  return relay && relay->keeps_passphrase();
}

// Reads the window's own copy of the statuses, so no worker lock is needed; a vault without a
// status gives none.
std::optional<sync_worker::UiStatus> DesktopApp::sync_status_of(std::string_view id) const {
  auto found = sync.statuses.find(std::string(id));
  if (found == sync.statuses.end()) return std::nullopt;
  return found->second;
}

void DesktopApp::relay_switch_to_folder(const std::string& id, std::string folder) {
  ui::open_sheet(*this, ui::sheets::RelayTurnOff{id});
  sync.turn_off_folder = std::move(folder);  // after the open, which drops an older choice
}

// Gives the synced copy's new passphrase to the sync of the open vault. A relay copy is handed to
// a task and answers Started; a folder copy is worked on here and answers Done or Failed. The id
// serves only to find the name for the final message.
SheetOutcome DesktopApp::sync_take_passphrase(const std::string& id, SecretText passphrase) {
  const auto entry = vaults.registry->find(id);
  const std::string name = entry ? entry->name : std::string();
  auto current = sync_current();
  if (!current) return failed("Sync is off for this vault.");
  const auto* folder = current->second.folder();
  // A relay copy's passphrase is taken by a relay task, which the sheet shows until its reply.
  if (!folder && current->second.relay()) {
    relay_take_passphrase(current->first, std::move(passphrase));
    return SheetOutcome{SheetOutcome::Kind::Started, {}};
  }
  if (!folder) return failed(fmt::format("Nothing changed: {}.", SyncError(SyncErrorKind::NotEnabled).text()));
  // The preset error stands if the slot holds no vault, so that case is reported as a failure and
  // not as a finished round.
  RoundResult result = tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::NotFound));
  {
    // If either lock is taken, the method returns the busy text with nothing changed. Both locks
    // end with this block, before the result is passed on and the window's statuses are refreshed.
    std::unique_lock folder_lock(*sync.worker.shared()->folder_lock, std::try_to_lock);
    if (!folder_lock.owns_lock()) return failed(std::string(kBusyRound));
    const auto& slot = owner.session.slot();
    std::unique_lock vault_lock(slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock()) return failed(std::string(kBusyRound));
    // The call works on a local copy, as the pointer gives only const access to the object in the
    // current sync.
    FolderSync copy = *folder;
    if (slot->vault) result = copy.take_new_passphrase(*slot->vault, passphrase.view());
  }
  // The passphrase has served its purpose once the call returns, so it is wiped before the result
  // is examined, on success and failure alike.
  passphrase.clear();
  if (!result) {
    const SyncError error = result.error();
    if (error.kind() == SyncErrorKind::OtherVault) {
      return failed("The synced file holds another vault. Nothing changed. Choose another synced folder, or turn sync off.");
    }
    // This compares the whole error and not just its kind, so that other vault errors fall through
    // to the general text.
    if (error == SyncError::vault(vault::VaultErrorKind::WrongKeyOrCorrupt)) {
      return failed("This passphrase does not open the synced copy. Nothing changed.");
    }
    return failed(fmt::format("Nothing changed: {}.", error.text()));
  }
  sync_take_result(current->first, current->second, result);  // notes the merge too
  sync_refresh();
  return done(fmt::format("\u201c{}\u201d uses the new passphrase and is in sync.", name));
}

// Overwrites the synced file with the open vault under the same two try-locks as
// sync_take_passphrase. It works for folder copies only; a relay copy is refused before a lock is
// tried.
SheetOutcome DesktopApp::sync_replace(const std::string& id) {
  (void)id;  // the open vault's sync is the one replaced, as its sheet says
  auto current = sync_current();
  if (!current) return failed("Sync is off for this vault.");
  const auto* folder = current->second.folder();
  if (!folder) return failed("The relay copy is not a file in a folder. Nothing changed.");
  RoundResult result = tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::NotFound));
  {
    std::unique_lock folder_lock(*sync.worker.shared()->folder_lock, std::try_to_lock);
    if (!folder_lock.owns_lock()) return failed(std::string(kBusyRound));
    const auto& slot = owner.session.slot();
    std::unique_lock vault_lock(slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock()) return failed(std::string(kBusyRound));
    FolderSync copy = *folder;
    if (slot->vault) result = copy.replace_synced_file(*slot->vault);
    // A pass that read the damaged copy before this one took the folder left its finding for
    // the window's next look: it speaks of a copy that is gone.
    if (result) {
      // The erase runs while the folder lock is still held, so a new pass cannot add a finding in
      // between. Other events of this vault, and those of other vaults, stay queued.
      auto& shared = *sync.worker.shared();
      std::lock_guard lock(shared.output_mutex);
      std::erase_if(shared.output.events, [&](const sync_worker::SyncEvent& event) {
        return event.vault() == current->first && std::holds_alternative<sync_worker::SyncEvent::Damaged>(event.value);
      });
    }
  }
  if (!result) return failed(fmt::format("Tovrel did not replace the synced copy: {}.", result.error().text()));
  // The window may have taken the finding already, so a notice that names this vault is dropped as
  // well.
  if (sync.notice && sync.notice->vault == current->first) sync.notice.reset();
  sync_take_result(current->first, current->second, result);
  sync_refresh();
  return done("The synced copy has the vault of this computer now.");
}

// Lists the vault files of the known folders again and decides whether another look is due. A
// folder that cannot be listed is skipped while the others still appear; if several fail, the last
// error is kept.
void DesktopApp::sync_refresh_open_files() {
  auto& ui = sync_screens_state;
  // Starting from the detection error keeps that error visible when the folders themselves list
  // without trouble.
  ui.open_error = ui.detect_error;
  ui.adopt_failed = false;
  std::vector<ui::sync::OpenFile> files;
  for (const auto& [label, path] : sync.folders) {
    auto listed = tovrel::sync::folder::list_folder_vaults(path);
    if (!listed) {
      ui.open_error = listed.error();
      continue;
    }
    for (auto& entry : *listed) files.push_back({label, std::move(entry)});
  }
  // The wait ends only when the selected file is listed and downloaded. If its folder could not be
  // read, the file is absent, the wait goes on and the timer below is set again.
  if (ui.waiting_download && ui.selected_file) {
    const auto here = std::ranges::find_if(files, [&](const auto& f) {
      return tovrel::sync::same_path(f.entry.path, *ui.selected_file);
    });
    if (here != files.end() && here->entry.downloaded) ui.waiting_download = false;
  }
  ui.open_files = std::move(files);
  if (ui.waiting_download) ui.next_refresh = std::chrono::steady_clock::now() + kDownloadCheck;
  else ui.next_refresh.reset();
}

// Makes a file the selection and fills in the fields that depend on it. It is called again by
// sync_adopted when the adoption finds that the file is not downloaded yet.
void DesktopApp::sync_select_open_file(const fs::path& path, bool needs_download) {
  auto& ui = sync_screens_state;
  ui.selected_file = path;
  // The text field needs valid UTF-8, so it may differ from the real name; selected_file keeps the
  // exact path, and adoption uses that.
  ui.typed_path = text::to_valid_utf8(path.string());
  ui.waiting_download = needs_download;
  const std::string stem = stem_of(path.filename().string());
  start_fields.vault_name_input = stem.empty() ? std::string() : vaults.registry->free_name(stem);
  start_fields.focus_first_field = !needs_download;
  if (needs_download) {
    (void)tovrel::sync::folder::start_download(path);
    ui.next_refresh = std::chrono::steady_clock::now() + kDownloadCheck;
  }
}

// Checks the selection, collects what the adoption needs and starts it on a task; sync_adopt_step
// picks up the result. Nothing starts without a selection or while an earlier adoption is pending.
void DesktopApp::sync_adopt_selected() {
  auto& ui = sync_screens_state;
  if (!ui.selected_file || folder_adopt) return;
  const fs::path selected = *ui.selected_file;
  const fs::path folder = selected.parent_path();
  const std::string file = selected.filename().string();
  // A bare "Home.tovrel" has an empty parent and is refused as not absolute; a path that ends in a
  // separator has an empty file name.
  if (!folder.is_absolute() || file.empty() || !text::is_valid_utf8(file)) {
    set_err("Type the absolute path of a .tovrel file.");
    return;
  }
  auto target = new_vault_target("", stem_of(file));
  if (!target) {
    set_err(target.error());
    return;
  }
  if (auto made = ui::start::ensure_private_folder(target->second); !made) {
    set_err(made.error());
    return;
  }
  // Taken only after the path, name and folder checks, so a refusal by one of them leaves the
  // typed passphrase in its field.
  SecretText passphrase = ui::take_secret(start_fields.passphrase_input);
  // ImGui keeps its own state for the field, which can be reached only while a context exists.
  if (ImGui::GetCurrentContext()) ui::forget_secret_field("vault-passphrase");
  if (passphrase.view().empty()) {
    start_fields.focus_first_field = true;
    repaint();
    set_err("Type the passphrase of the vault.");
    return;
  }
  auto adopt = std::make_shared<FolderAdopt>();
  adopt->passphrase = std::move(passphrase);
  adopt->name = target->first;
  adopt->local = target->second;
  adopt->folder = folder;
  adopt->file = file;
  // This one id goes into the sync configuration of the task and later into the vault's link. They
  // must be equal, or the link would name another state than the one the adoption used.
  adopt->state_id = vaults::new_id();
  // The task captures the record, the data directory and the folder lock by value, so it does not
  // touch this object while the window goes on drawing.
  auto work = [adopt, data = vaults.data_dir, lock = sync.worker.shared()->folder_lock]() mutable {
    FolderSync folder_sync(SyncConfig::in_data_dir(data, adopt->local, adopt->folder, adopt->state_id));
    {
      // Waiting for the lock is acceptable here because it blocks the task and not the window's
      // thread, where only a try is used.
      std::lock_guard held(*lock);
      auto adopted = folder_sync.adopt(adopt->file, adopt->passphrase.view());
      if (!adopted) adopt->error = adopted.error();
    }  // the adopted vault closes here; the window opens the file anew
    return std::move(*adopt);
  };
  folder_adopt.emplace(owner_check::spawn<FolderAdopt>(std::move(work), wake()));
}

// Polls the pending adoption without blocking and returns while it still runs.
void DesktopApp::sync_adopt_step() {
  if (!folder_adopt) return;
  auto polled = folder_adopt->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  // Cleared before the result is handled, so that the owner can start another attempt after a
  // failure.
  folder_adopt.reset();
  if (auto* adopted = std::get_if<FolderAdopt>(&polled)) {
    sync_adopted(std::move(*adopted));
    return;
  }
  // Reached when the task ended without handing back a record.
  set_err("The synced vault could not be opened. Try again.");
}

// Finishes an adoption on the window's thread. On an error it prepares the screen for another try;
// otherwise it opens the local file, lists it, records its sync link, and only then unlocks it and
// starts the sync that follows an unlock.
void DesktopApp::sync_adopted(FolderAdopt adopted) {
  auto& ui = sync_screens_state;
  if (adopted.error) {
    const SyncError error = *adopted.error;
    adopted.passphrase.clear();
    ui.open_error = error;
    if (error.kind() == SyncErrorKind::NotDownloaded) {
      start_fields.focus_first_field = false;
      // Selecting the same file again with the download flag starts the download and the repeated
      // look at the file.
      if (ui.selected_file) sync_select_open_file(*ui.selected_file, true);
    } else {
      start_fields.focus_first_field = true;
      repaint();
      if (error.kind() == SyncErrorKind::TimedOut) ui.next_refresh.reset();
    }
    ui.adopt_failed = true;  // after the selection, which keeps the error
    set_err(ui::sync::adopt_error(error));
    return;
  }
  // If the file does not open, the method stops here, with the state of the vault that was open
  // before left as it is.
  if (!apply(owner.session.open_file(adopted.local.string()), "The synced vault is open.")) return;
  reset_vault_state();
  end_waiting_runs();
  stop_companion();
  list_open_vault(adopted.name);
  const auto entry = vaults.registry->find_path(adopted.local);
  if (!entry) return;  // list_open_vault said why
  // The link is set before the list is saved and sync tracking begins, as both work from the
  // registry. If it cannot be set, the vault still stays open and listed.
  if (!vaults.registry->set_sync_link(entry->id, vaults::SyncLink::make(adopted.state_id, adopted.folder, adopted.file))) {
    set_err("The vault is open, but Tovrel could not keep its sync link. Turn folder sync on again.");
  }
  (void)save_vault_list();
  sync_track_open_vault();
  // The passphrase that opened the synced file is used again, so the owner need not type it twice;
  // it is wiped right after.
  auto unlocked = owner.session.unlock_checked(adopted.passphrase.view(), false, 0, 2);
  adopted.passphrase.clear();
  ui.selected_file.reset();
  ui.typed_path.clear();
  start_fields.start_page = 0;
  start_fields.vault_name_input.clear();
  place() = CredentialList{};
  // Sync after unlock needs an open vault, so it is skipped when the unlock failed. The link stays
  // recorded in that case, and the line below reports the failure.
  if (unlocked) (void)sync_after_unlock();
  const std::string label = ui::sync::folder_label(sync_folders(), adopted.folder);
  (void)apply(unlocked, fmt::format("\u201c{}\u201d is on this computer. Folder sync is on for {}.", adopted.name, label));
}

}  // namespace tovrel::desktop
