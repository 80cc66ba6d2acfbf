// The window's folder and iCloud sync operations, the per-frame sync poll and the hand-over
// of rounds that ran outside the sync thread. Everything here runs on the GUI thread and
// takes the shared locks (the folder lock, the vault slot) only with a try, so a round of
// the sync thread never holds the window up.
#include <array>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "common/paths.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "sync/folder.hpp"
#include "sync/relay_client/work.hpp"
#include "sync/state.hpp"
#include "sync/vault_digest.hpp"

namespace tovrel::desktop {

namespace fs = std::filesystem;
using sync_worker::UiStatus;
using tovrel::sync::FileStatus;
using tovrel::sync::FolderSync;
using tovrel::sync::SyncConfig;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;
using tovrel::sync::VaultSync;

namespace {


// The state id becomes a file name (state + ".json"), so a link counts only when that id has the
// valid form. For a link that fails this, vault_sync_of gives no target and sync_disable removes
// no state file.
bool usable(const vaults::SyncLink& link) { return vaults::is_valid_id(link.state); }

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// A merge report can exist and still hold nothing new. With no conflicts and all four counters at
// zero, sync_after_unlock says nothing and sync_now falls back to its plain "Saved" message.
bool counts_change(const vault::merge::MergeReport& r) {
  return !r.conflicts.empty() || r.added != 0 || r.updated != 0 || r.deleted != 0 || r.side_rows != 0;
}

// The message of a failed folder enable.
std::string enable_problem(SyncError error, std::string_view name) {
  using vault::VaultErrorKind;
  switch (error.kind()) {
    case SyncErrorKind::FolderUnavailable:
      return "The folder is not available. Choose a folder that exists, or the folder of a sync service.";
    case SyncErrorKind::NotDownloaded:
      return "A file with this name is in the sync folder but not on this computer yet. Try again when the sync service "
             "has downloaded it.";
    default: break;
  }
  // Errors that come from the vault are told apart by comparing the whole value, since the switch
  // above looks at the sync kinds alone.
  if (error == SyncError::vault(VaultErrorKind::Busy)) {
    return "Another program uses the vault file (a journal file is next to it). Sync stays off.";
  }
  if (error == SyncError::vault(VaultErrorKind::UnsupportedSchema)) {
    return "A file with this name in the folder is from another Tovrel version. Update Tovrel, then try again.";
  }
  return fmt::format("Sync of \u201c{}\u201d stays off: {}.", name, error.text());
}

// The lock hook's words for a push at lock time that failed.
std::string hook_message(SyncError error) {
  // The text is read after the lock, not during it: push_at_lock stores it and
  // sync_take_hook_results shows it later. So each one says what becomes of the changes, or what
  // to do after the next unlock.
  switch (error.kind()) {
    case SyncErrorKind::FolderUnavailable:
      return "Sync: the synced folder is not available. The changes stay on this computer and sync when it is back.";
    case SyncErrorKind::NotDownloaded:
      return "Sync: the sync service has not downloaded the synced file yet. The changes stay on this computer.";
    case SyncErrorKind::NeedsPassphrase:
      return "Sync: the passphrase changed on another computer. Unlock the vault, then type the new passphrase.";
    default: return fmt::format("Sync: {}. The changes stay on this computer.", error.text());
  }
}

// The push of the last change right before the session locks a vault and lets it go.
void push_at_lock(HookShared& hook, const std::atomic<bool>& relay_failing, vault::Vault& vault) {
  // Held for the whole push, so sync_track_open_vault cannot swap the target in the middle of it.
  std::lock_guard lock(hook.mutex);
  if (!hook.sync) return;
  std::optional<DesktopApp::RoundResult> result;
  if (const auto* relay = hook.sync->relay()) {
    // With the relay already marked as failing, locking the vault does not spend up to ten seconds
    // on the round below.
    if (relay_failing.load()) return;
    auto state = tovrel::sync::state::read(relay->config().state_path);
    auto digest = tovrel::sync::vault_record_digest(vault);
    // No round without a readable state, an existing state and a digest. A digest equal to
    // last_content means that nothing changed since that content was recorded. A state without
    // last_content does not stop the push.
    if (!state || !*state || !digest || ((*state)->last_content && *(*state)->last_content == *digest)) return;
    tovrel::sync::DirectAccess access(vault);
    auto round = relay->sync_within(access, std::chrono::seconds(10));
    // A round that is already running is not a failure to tell the owner about, so the message and
    // outcome stored earlier stay as they are.
    if (!round && round.error().kind() == SyncErrorKind::Running) return;
    result = std::move(round);
  } else {
    FolderSync folder = *hook.sync->folder();
    result = folder.sync(vault);
  }
  // A success drops a message that was not shown yet. A failure leaves an outcome that was not
  // collected yet, because its merge still has to be reported.
  if (*result) {
    hook.message.reset();
    hook.outcome = std::move(**result);
  } else {
    hook.message = hook_message(result->error());
  }
}

}  // namespace

// Everything the sync thread reads (log path, notifier, plan, account sync) is in place before
// worker.start. The open vault is tracked last, when the worker runs.
void DesktopApp::start_sync(const SharedContext& ctx) {
  // Before any sync thread runs: work files of a vault whose relay sync is off are nobody's.
  tovrel::sync::relay::clear_relay_work(vaults.data_dir);
  if (auto home = paths::home_dir()) {
    const fs::path icloud = tovrel::sync::folder::icloud_drive(*home);
    std::error_code ec;
    // The error code form does not throw: a folder that cannot be checked counts as absent,
    // sync.icloud stays empty and is_icloud then answers false for every vault.
    if (fs::is_directory(icloud, ec)) {
      sync.icloud = icloud;
      sync.folders.emplace_back("iCloud Drive", icloud);
    }
  }
  {
    auto& shared = *sync.worker.shared();
    std::lock_guard lock(shared.health_mutex);
    shared.health.log_path = sync_health::sync_log_path(vaults.data_dir);
  }
  if (notifications) {
    std::lock_guard lock(sync.worker.shared()->notifier_mutex);
    // The function keeps its own copy of the notifier callable and does not capture this, so a
    // call from another thread does not touch the window's members.
    sync.worker.shared()->notifier = [tell = notifications->sync_notifier()](const std::string& id,
                                                                             const std::string& name, std::uint8_t kind) {
      static constexpr std::array reasons{notify::SyncStuckReason::WaitingForIcloud, notify::SyncStuckReason::NeedsPassphrase,
                                          notify::SyncStuckReason::Damaged, notify::SyncStuckReason::Error};
      // The kind is an index into the array, so the order of the reasons matters. A number past
      // the end becomes the last one: kind 7 gives min(7, 3) = 3, which is Error.
      tell(id, name, reasons[std::min<std::size_t>(kind, reasons.size() - 1)]);
    };
  }
  sync_detect_folders();
  install_account_sync();
  // The callback holds its own copy of the context. The repaint gives the window a frame, in which
  // poll_sync collects what the sync thread left.
  sync.worker.start([c = ctx] {
    if (c) c->repaint();
  });
  sync.on = true;
  sync_track_open_vault();
}

void DesktopApp::stop_sync() {
  if (!sync.on) return;
  sync.on = false;
  // Without this reset, sync_send_list would skip its work after a new start when the vault list
  // had not changed in between.
  sync.planned_revision.reset();
  sync.running.clear();  // the tasks end on their own; their replies are dropped
  sync.worker.stop();
  sync_forget_secrets();
}

bool DesktopApp::sync_vault_unlocked(std::string_view id) const {
  return vaults.current && *vaults.current == id && !owner.session.is_locked();
}

// Builds the target anew from the registry at each call, so a changed link takes effect at the
// next one. A relay link without a relay gives nothing; it does not fall back to a folder.
std::optional<VaultSync> DesktopApp::vault_sync_of(std::string_view id) {
  auto entry = vaults.registry->find(id);
  auto link = vaults.registry->sync_link(id);
  if (!entry || !link || !usable(*link)) return std::nullopt;
  if (link->relay) {
    if (auto relay = relay_of(id)) return VaultSync(std::move(*relay));
    return std::nullopt;
  }
  if (!link->file_path()) return std::nullopt;
  return VaultSync(FolderSync(SyncConfig::in_data_dir(vaults.data_dir, entry->path, link->folder, link->state)));
}

// The vault may still be locked here. A caller that needs its content checks that itself, as
// sync_quietly does.
std::optional<DesktopApp::SyncTarget> DesktopApp::sync_current() {
  if (!owner.session.path() || !vaults.current) return std::nullopt;
  auto target = vault_sync_of(*vaults.current);
  if (!target) return std::nullopt;
  return SyncTarget{*vaults.current, std::move(*target)};
}

// Two filters keep this cheap enough for each frame: an unchanged registry revision ends it at
// once, and an equal plan does not wake the sync thread.
void DesktopApp::sync_send_list() {
  const auto revision = vaults.registry->revision();
  // An absent revision does not count as a match, so the list is then built again at each call.
  if (revision && revision == sync.planned_revision) return;
  sync.planned_revision = revision;
  std::vector<SyncTarget> list;
  std::map<std::string, std::string> names;
  for (const auto& entry : vaults.registry->entries()) {
    names[entry.id] = entry.name;
    if (auto target = vault_sync_of(entry.id)) list.emplace_back(entry.id, std::move(*target));
  }
  auto& shared = *sync.worker.shared();
  bool changed = false;
  {
    std::lock_guard lock(shared.plan_mutex);
    auto& plan = shared.plan.vaults;
    // The sizes are compared first because this form of std::equal reads as many elements from the
    // second list as the first one has. The order counts too: the same targets in another order
    // are a new plan.
    const bool same = plan.size() == list.size() && std::equal(plan.begin(), plan.end(), list.begin(), [](const auto& a, const auto& b) {
                        return a.first == b.first && a.second.same_as(b.second);
                      });
    if (!same) {
      plan = std::move(list);
      changed = true;
    }
    // A new name alone is stored without a wake, since it gives the sync thread no new work.
    if (shared.plan.names != names) shared.plan.names = std::move(names);
  }
  // Raised after the plan lock is released, so that the woken thread does not run straight into
  // it.
  if (changed) shared.wake.raise();
}

void DesktopApp::sync_refresh() {
  sync_send_list();
  auto& shared = *sync.worker.shared();
  shared.refresh(sync_worker::Clock::now());
  std::lock_guard lock(shared.output_mutex);
  sync.statuses = shared.output.statuses;
}

// Writes the shared map first and then copies all of it back. A status set in the window's copy
// alone would be lost when poll_sync next overwrites that copy.
void DesktopApp::sync_set_status(const std::string& id, UiStatus status) {
  auto& shared = *sync.worker.shared();
  std::lock_guard lock(shared.output_mutex);
  shared.output.statuses[id] = std::move(status);
  sync.statuses = shared.output.statuses;
}

// Points the lock hook, the plan and the sync thread at the vault that is open now. Call it after
// a change of the open vault or of its link, since all three work from what they were last given.
void DesktopApp::sync_track_open_vault() {
  // One installation is enough: the function reads hook->sync at lock time, so a later change of
  // target reaches it through the shared hook.
  if (!sync.hook_installed) {
    sync.hook_installed = true;
    owner.session.set_before_lock([hook = sync.hook, failing = sync.worker.shared()->relay_failing](vault::Vault& v) {
      push_at_lock(*hook, *failing, v);
    });
  }
  auto current = sync_current();
  // Clears the flag that sync_disable sets to end a running round early; left set, it would cut
  // the next rounds short too.
  if (current && current->second.relay()) current->second.relay()->set_stopped(false);
  {
    std::lock_guard lock(sync.hook->mutex);
    // The hook gets a copy because current is moved into the worker below.
    sync.hook->sync = current ? std::optional(current->second) : std::nullopt;
  }
  sync_send_list();
  sync.worker.track_sync(std::move(current), owner.session.slot());
}

// Returns the sentence to show, as a success or as a problem. The checks on the entry, the lock,
// the path and the relay jobs come before the first change, so a refusal there leaves the current
// sync as it was.
std::expected<std::string, std::string> DesktopApp::sync_enable(const std::string& id, const fs::path& folder) {
  auto entry = vaults.registry->find(id);
  if (!entry) return std::unexpected(std::string("This vault is not in the list any more."));
  if (!sync_vault_unlocked(id)) return std::unexpected(std::string("Unlock the vault first."));
  if (!folder.is_absolute()) return std::unexpected(std::string("Type the absolute path of a folder."));
  if (relay_busy(id, ui::sync::relay::Job::Enable) || relay_busy(id, ui::sync::relay::Job::TurnOff)) {
    return std::unexpected(std::string("Relay sync of this vault is turning on or off. Try again when it is done."));
  }
  const auto& shared = *sync.worker.shared();
  // A first try before the old sync is turned off: when a round holds the lock, the call ends here
  // and the old link survives.
  std::unique_lock folder_lock(*shared.folder_lock, std::try_to_lock);
  if (!folder_lock.owns_lock()) return std::unexpected(std::string(kBusyRound));
  folder_lock.unlock();  // sync_disable takes it again
  if (vault_sync_of(id)) (void)sync_disable(id);

  // The state is named by the vault's id, and the link made below carries the same id as its
  // state, so vault_sync_of finds the state file that this enable writes.
  FolderSync target(SyncConfig::in_data_dir(vaults.data_dir, entry->path, folder, id));
  // Starts as an error, which remains the answer when the slot turns out to hold no vault.
  tovrel::sync::SyncResult<tovrel::sync::EnableReport> report = tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::NotFound));
  {
    // The lock was let go above, so it has to be tried again. The folder lock comes before the
    // vault slot, the same order as in sync_quietly, and the old state is removed while no folder
    // round can hold the lock.
    std::unique_lock held(*shared.folder_lock, std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(std::string(kBusyRound));
    (void)tovrel::sync::state::remove(target.config().state_path);
    const auto& slot = owner.session.slot();
    std::unique_lock vault_lock(slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock()) return std::unexpected(std::string(kBusyRound));
    if (slot->vault) report = target.enable(*slot->vault, entry->name);
  }
  if (!report) return std::unexpected(enable_problem(report.error(), entry->name));

  // The link is stored after the enable succeeded, with the file name that the enable reports. A
  // failed enable therefore leaves no link behind.
  if (auto set = vaults.registry->set_sync_link(id, vaults::SyncLink::make(id, folder, report->file_name)); !set) {
    return std::unexpected(set.error().message);
  }
  (void)save_vault_list();
  // Must follow set_sync_link, because the target is built from the link in the registry.
  sync_track_open_vault();
  sync_note_merge(id, report->outcome.merge);
  sync_refresh();
  std::string label = folder.string();
  // A known folder is shown by its name, such as "iCloud Drive", instead of its long path.
  for (const auto& [known, path] : sync.folders) {
    if (tovrel::sync::same_path(path, folder)) label = known;
  }
  // A merge with an existing file means that the vault was in the folder already, so the hint
  // about the other computer is left out.
  if (report->merged_existing) {
    return fmt::format("\u201c{}\u201d syncs with {} and merged with its file {}.", entry->name, label, report->file_name);
  }
  return fmt::format("\u201c{}\u201d syncs with {} as {}. On your other computer, select \u201cUse a vault from another computer\u201d.",
                     entry->name, label, report->file_name);
}

// Removes the link, the state and the status, and returns the folder and file name of the old
// link, or nothing when there was none. The synced file itself is not touched.
std::optional<std::pair<fs::path, std::string>> DesktopApp::sync_disable(const std::string& id, bool drop_seat) {
  auto link = vaults.registry->sync_link(id);
  if (!link) return std::nullopt;
  auto& shared = *sync.worker.shared();
  if (usable(*link) && link->relay) {
    if (auto relay = relay_of(id)) {
      relay->set_stopped(true);  // a running round stops early
      relay->forget();
      // The seat is removed through the vault itself, so this needs the open, unlocked vault and
      // its slot lock.
      if (drop_seat && sync_vault_unlocked(id)) {
        const auto& slot = owner.session.slot();
        std::unique_lock vault_lock(slot->mutex, std::try_to_lock);
        // A seat left behind (the vault was busy) is replaced when relay sync turns on again.
        if (vault_lock.owns_lock() && slot->usable()) (void)slot->vault->remove_relay_device();
      }
      (void)tovrel::sync::state::remove(relay->config().state_path);
      relay->forget();
      {
        std::lock_guard lock(sync.relays->mutex);
        sync.relays->relays.erase(id);
      }
      sync.receipts.erase(id);
      sync.receipt_reads.erase(id);
    }
  }
  // For a folder link this is the one place that removes the state. A relay link for which
  // relay_of gives nothing gets here as well.
  if (usable(*link)) (void)tovrel::sync::state::remove(tovrel::sync::state::folder(vaults.data_dir) / (link->state + ".json"));
  (void)vaults.registry->set_sync_link(id, std::nullopt);
  (void)save_vault_list();
  if (auto entry = vaults.registry->find(id)) {
    // A relay that ended its copies of this vault says nothing about the vault's next sync.
    std::lock_guard lock(shared.ended_mutex);
    // The ended list is keyed by the vault's path and not by its id, hence the lookup of the
    // entry.
    std::erase_if(shared.ended, [&](const auto& e) { return tovrel::sync::same_path(e.first, entry->path); });
  }
  {
    std::lock_guard lock(shared.output_mutex);
    shared.output.statuses.erase(id);
    sync.statuses = shared.output.statuses;
  }
  // The open vault also has to leave the lock hook and the sync thread; sync_track_open_vault
  // sends the list as part of that. For another vault the list is enough.
  if (vaults.current && *vaults.current == id) sync_track_open_vault();
  else sync_send_list();
  return std::pair{link->folder, link->file};
}

// Runs one folder round on the spot. An empty result means that no round ran (no target, locked, a
// relay, or a lock in use); a result with an error means that it ran and failed.
std::optional<DesktopApp::RoundResult> DesktopApp::sync_quietly() {
  auto current = sync_current();
  if (!current || owner.session.is_locked()) return std::nullopt;
  // A relay round talks to the network: it runs on the sync thread or in a relay task.
  const auto* folder = current->second.folder();
  if (folder == nullptr) return std::nullopt;
  std::optional<RoundResult> result;
  {
    std::unique_lock folder_lock(*sync.worker.shared()->folder_lock, std::try_to_lock);
    if (!folder_lock.owns_lock()) return std::nullopt;
    const auto& slot = owner.session.slot();
    std::unique_lock vault_lock(slot->mutex, std::try_to_lock);
    if (!vault_lock.owns_lock() || !slot->vault) return std::nullopt;
    FolderSync copy = *folder;
    result = copy.sync(*slot->vault);
  }
  // Called after the block has released both locks, so the sync thread is not kept waiting while
  // the result is shown.
  sync_take_result(current->first, current->second, *result);
  return result;
}

// Returns a sentence for the owner, or nothing when there is no news. The result of the push at
// the last lock is collected first, before this unlock starts a round of its own.
std::optional<std::string> DesktopApp::sync_after_unlock() {
  if (!sync.on) return std::nullopt;
  sync_take_hook_results();
  sync_track_open_vault();
  if (vaults.current) {
    // A relay vault gets its round from the sync thread, which was given the vault by
    // sync_track_open_vault.
    if (is_relay(*vaults.current)) return std::nullopt;
  }
  auto round = sync_quietly();
  if (!round) return std::nullopt;
  if (!*round) {
    if (round->error().kind() == SyncErrorKind::NeedsPassphrase) {
      return std::string("The passphrase changed on another computer: type the new one to sync.");
    }
    // Other errors need no sentence here: sync_take_result has already set the status and, where
    // due, a note.
    return std::nullopt;
  }
  const auto& merge = (*round)->merge;
  if (!merge || !counts_change(*merge)) return std::nullopt;
  // Deletions get their own sentence. With 2 added, 1 updated and 1 deleted by "Laptop" the text
  // is "Sync brought 3 changed credentials from Laptop. 1 deleted there."
  const std::uint64_t n = merge->added + merge->updated;
  const std::string source = merge->other.pushed_by.empty() ? "the synced folder" : merge->other.pushed_by;
  std::string out = fmt::format("Sync brought {} changed credential{} from {}.", n, plural(n), source);
  if (merge->deleted != 0) out += fmt::format(" {} deleted there.", merge->deleted);
  return out;
}

void DesktopApp::sync_now() {
  auto current = sync_current();
  if (!current) return;
  if (current->second.relay()) {
    relay_sync_now(current->first);
    return;
  }
  FolderSync folder = *current->second.folder();
  // Asks for the missing file and goes on. The round below still runs, and its error tells the
  // owner how things stand.
  if (auto status = folder.status(); status && status->status == FileStatus::NotDownloaded) {
    (void)folder.request_download();
  }
  auto round = sync_quietly();
  if (!round) return;
  if (!*round) {
    set_note(sync_worker::words(UiStatus::from_error(round->error()), is_icloud(current->first), unix_now()));
    return;
  }
  const auto& merge = (*round)->merge;
  if (merge && counts_change(*merge)) {
    // Deletions are part of the sum here, unlike in sync_after_unlock: 2 added, 1 updated and 1
    // deleted give 4.
    const std::uint64_t n = merge->added + merge->updated + merge->deleted;
    set_ok(fmt::format("Folder sync: {} credential{} changed on this computer.", n, plural(n)));
    return;
  }
  set_ok("Saved to the sync folder on this computer.");
}

bool DesktopApp::is_icloud(std::string_view id) const {
  auto link = vaults.registry->sync_link(id);
  return link && sync.icloud && tovrel::sync::same_path(link->folder, *sync.icloud);
}

// There is room for one notice, and a later one replaces it. Conflicts go before taken variables,
// so a report with both shows the conflicts alone.
void DesktopApp::sync_note_merge(const std::string& id, const std::optional<vault::merge::MergeReport>& report) {
  if (!report) return;
  const auto entry = vaults.registry->find(id);
  const std::string name = entry ? entry->name : std::string();
  if (!report->conflicts.empty()) {
    std::string titles;
    for (const auto& copy : report->conflicts) {
      if (!titles.empty()) titles += ", ";
      titles += fmt::format("\u201c{}\u201d", copy.original_title);
    }
    sync.notice = SyncNotice{
        fmt::format("Sync kept both versions in \u201c{}\u201d", name),
        fmt::format("{} changed on this computer and on {} at the same time. Tovrel kept the later change, and the other "
                    "version as an archived credential \u201c\u2026 (conflict copy, <device>)\u201d. Open Credentials > "
                    "Archived to compare, and delete the copy when you are done.",
                    titles, report->conflicts.front().other_device_name),
        id, false};
    return;
  }
  if (!report->taken_variables.empty()) {
    std::string names;
    for (const auto& v : report->taken_variables) names += (names.empty() ? "" : ", ") + v;
    sync.notice = SyncNotice{fmt::format("A variable of \u201c{}\u201d is taken on this computer", name),
                             fmt::format("Another credential on this computer has the variable {}. The credential from the "
                                         "other device came without it. Rename one of the variables.",
                                         names),
                             id, true};
  }
}

// The name is that of the current vault, so id has to be the open vault. poll_sync filters its
// events for this, and sync_quietly passes the id from sync_current.
void DesktopApp::sync_note_damaged(const std::string& id) {
  const std::string name = current_vault_name().value_or("");
  if (is_relay(id)) {
    sync.notice = SyncNotice{
        fmt::format("The copy of \u201c{}\u201d on the relay fails a check", name),
        "Tovrel did not merge it, and the vault on this computer did not change. Tovrel does not download that copy again "
        "until it changes. If no other computer can repair it, replace it with this computer's vault. Also look at the computers in "
        "Settings > Vault > Sync > Devices\u2026, and remove a computer that you do not know.",
        id, true};
    return;
  }
  sync.notice = SyncNotice{fmt::format("The synced copy of \u201c{}\u201d is damaged", name),
                           "The file in the synced folder fails a check, so Tovrel did not merge it. The vault on this "
                           "computer did not change. If no other computer can repair it, replace it with this computer's vault in "
                           "Settings > Vault > Sync.",
                           id, true};
}

// Remembers just the last text: the same failure twice in a row shows once, but A, B, A shows
// three times. A successful round clears the memory.
void DesktopApp::sync_failure_once(std::string_view text) {
  if (sync.last_failure && *sync.last_failure == text) return;
  set_note(text);
  sync.last_failure = std::string(text);
}

// Wipes what the owner typed and lets the relays forget their secrets, except for the vault that
// is open and unlocked, whose rounds go on.
void DesktopApp::sync_forget_secrets() {
  ui::wipe_secret(sync.team_code);
  ui::wipe_secret(sync.joining.link);
  ui::wipe_secret(sync.passphrase);
  ui::wipe_secret(sync.pairing_link);
  sync.setup_error.reset();
  const auto open = vaults.current;
  const bool unlocked = !owner.session.is_locked();
  std::lock_guard lock(sync.relays->mutex);
  for (auto& [id, relay] : sync.relays->relays) {
    if (!(open && *open == id && unlocked)) relay.forget();
  }
  // A running task holds its own pointer to a relay, which may be gone from the map since
  // sync_disable erased it, so the tasks are visited as well.
  for (auto& running : sync.running) {
    if (running.relay && !(open && *open == running.vault && unlocked)) running.relay->forget();
  }
}

// Collects, in order, finished relay tasks, the results of the lock hook, list changes and the
// events of the sync thread. The statuses are copied after that, so sync_note_checks sees the
// newest ones.
void DesktopApp::poll_sync() {
  if (!sync.on) return;
  using ui::sync::relay::Job;
  using ui::sync::relay::Reply;
  struct Finished {
    std::string vault;
    Job job;
    std::optional<Reply> reply;  // none: the task ended without one
  };
  std::vector<Finished> finished;
  // Finished tasks are moved out first and applied after the loop, so that handling a reply cannot
  // upset the iterator by changing sync.running.
  for (auto it = sync.running.begin(); it != sync.running.end();) {
    auto polled = it->task.poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) {
      ++it;
      continue;
    }
    std::optional<Reply> reply;
    // A poll that is neither Waiting nor a Reply leaves this empty, which is handled below as a
    // task that ended without an answer.
    if (auto* got = std::get_if<Reply>(&polled)) reply = std::move(*got);
    finished.push_back(Finished{it->vault, it->job, std::move(reply)});
    it = sync.running.erase(it);
  }
  constexpr std::string_view kEnded = "The relay call ended without an answer. Try again.";
  for (auto& done : finished) {
    if (done.reply) {
      relay_apply(done.vault, std::move(*done.reply));
      continue;
    }
    switch (done.job) {
      case Job::ReadReceipts:
      case Job::ShareConnect:  // background work that the owner did not ask for
      case Job::EndJoin: break;
      case Job::TurnOff:
        // The turn-off did not report back, so a link still in the registry is tracked again,
        // which also clears the relay's stop flag.
        sync_track_open_vault();
        set_err(kEnded);
        break;
      default: set_err(kEnded); break;
    }
  }

  sync_take_hook_results();
  relay_take_join_names();
  relay_undo_step();
  sync_send_list();

  auto& shared = *sync.worker.shared();
  std::vector<sync_worker::SyncEvent> events;
  {
    std::lock_guard lock(shared.output_mutex);
    // Takes all events in one step and handles them without the lock, so the sync thread can go on
    // writing.
    events = std::exchange(shared.output.events, {});
  }
  for (auto& event : events) {
    const std::string& id = event.vault();
    // Events of other vaults are dropped, as notes and notices speak of the open vault. Their
    // state still shows through the statuses copied below.
    if (!vaults.current || *vaults.current != id) continue;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          // The branches are chosen at compile time, because just the matching event type has the
          // member that the branch reads.
          if constexpr (std::is_same_v<E, sync_worker::SyncEvent::Synced>) {
            sync.last_failure.reset();
            if (e.outcome.pushed) sync.receipts.erase(id);
            sync_note_merge(id, e.outcome.merge);
          } else if constexpr (std::is_same_v<E, sync_worker::SyncEvent::Notice>) {
            sync_failure_once(e.text);
          } else if constexpr (std::is_same_v<E, sync_worker::SyncEvent::Damaged>) {
            sync_note_damaged(id);
          }
          // The new-passphrase sheet opens here with the sync screens.
        },
        event.value);
  }
  {
    std::lock_guard lock(shared.output_mutex);
    sync.statuses = shared.output.statuses;
  }
  sync_note_checks();
}

// Remembers since when a vault has shown the device list problem. try_emplace keeps the first
// time: seen at second 10 and still there at 25, the entry says 10. Another status erases it.
void DesktopApp::sync_note_checks() {
  const std::string checking = SyncError(SyncErrorKind::ChecksDeviceList).text();
  const auto now = deps_.clocks->mono();
  for (const auto& [id, status] : sync.statuses) {
    const auto* problem = std::get_if<UiStatus::Problem>(&status.value);
    // A Problem is recognised by its text here, so the comparison depends on the same SyncError
    // producing the same words.
    if (problem && problem->text == checking) sync.checks_since.try_emplace(id, now);
    else sync.checks_since.erase(id);
  }
  // Entries of vaults without a status, for example after sync_disable, are not reached by the
  // loop above.
  std::erase_if(sync.checks_since, [&](const auto& entry) { return !sync.statuses.contains(entry.first); });
}

void DesktopApp::sync_take_result(const std::string& id, const VaultSync& /*target*/, const RoundResult& result) {
  // A vault that got locked in the meantime is no sync failure, so status, notes and the worker's
  // plan stay untouched.
  if (!result && result.error() == SyncError::vault(vault::VaultErrorKind::Locked)) return;
  sync.worker.reset();  // the sync thread plans its next round from this one
  if (!result) {
    const SyncError error = result.error();
    sync_set_status(id, UiStatus::from_error(error));
    switch (error.kind()) {
      // These conditions show in the status alone; no note interrupts the owner.
      case SyncErrorKind::FolderUnavailable:
      case SyncErrorKind::NotDownloaded:
      case SyncErrorKind::RelayBusy:
      case SyncErrorKind::RelayUnreachable: return;
      case SyncErrorKind::NeedsPassphrase: return;  // the new-passphrase sheet opens here with the sync screens
      case SyncErrorKind::Damaged: sync_note_damaged(id); return;
      default: sync_failure_once(sync_worker::failure_words(error.text())); return;
    }
  }
  sync.last_failure.reset();
  if (result->pushed) sync.receipts.erase(id);
  sync_note_merge(id, result->merge);
  // The time comes from the state file on disk. When that cannot be read, the status is still
  // Synced, without a time.
  std::optional<std::int64_t> at;
  if (auto target = vault_sync_of(id)) {
    if (auto state = tovrel::sync::state::read(sync_worker::state_path(*target)); state && *state) at = (*state)->last_sync_at;
  }
  sync_set_status(id, UiStatus{UiStatus::Synced{at}});
}

// The exchange empties the hook, so a result is reported once.
void DesktopApp::sync_take_hook_results() {
  std::optional<tovrel::sync::SyncOutcome> outcome;
  std::optional<std::string> message;
  {
    std::lock_guard lock(sync.hook->mutex);
    outcome = std::exchange(sync.hook->outcome, std::nullopt);
    message = std::exchange(sync.hook->message, std::nullopt);
  }
  // The outcome goes first because it clears last_failure. The other way round, the memory of a
  // message just shown would be lost and the same text could show again.
  if (outcome) {
    sync.last_failure.reset();
    sync.worker.reset();
    if (vaults.current) sync_note_merge(*vaults.current, outcome->merge);
  }
  if (message) sync_failure_once(*message);
}

}  // namespace tovrel::desktop
