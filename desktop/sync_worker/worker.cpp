/*
 * Keeps the open vault in step with its folder or relay on two threads. run() is the scheduler: it
 * does the sync rounds, refreshes the statuses and sleeps until the next instant that matters.
 * wait_for_relay() polls the relay and passes news on through `remote_changed` and a wake. Both
 * work on one Shared record whose parts have a mutex each; they copy what they need under it and
 * do slow work after letting go. SyncWorker starts and stops the threads and changes the plan,
 * whose generation number tells the scheduler to begin its schedule anew.
 */
#include "desktop/sync_worker/worker.hpp"

#include <algorithm>
#include <ctime>

#include "common/thread.hpp"
#include "sync/state.hpp"
#include "sync/vault_digest.hpp"

namespace tovrel::desktop::sync_worker {

namespace fs = std::filesystem;
using ::tovrel::sync::FileStatus;
using ::tovrel::sync::FolderSync;
using ::tovrel::sync::RelayRefusal;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;
using ::tovrel::sync::SyncOutcome;
using ::tovrel::sync::SyncResult;

inline constexpr std::string_view kSyncThread = "tovrel-sync";
inline constexpr std::string_view kRelayThread = "tovrel-sync-relay";

// The queue is bounded: at kMaxEvents the oldest event gives way, so a window that does not
// collect events costs no growing memory. Callers hold output_mutex.
void Output::push(SyncEvent event) {
  while (events.size() >= kMaxEvents) events.erase(events.begin());
  events.push_back(std::move(event));
}

// The flag outlives the call, so a raise that comes before the other thread waits is not lost.
void Wake::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

// Returns at `until` or on a raise, whichever is first. Several raises before one wait count as
// one, so a woken thread must look at everything that may have changed.
void Wake::wait_until(Instant until) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, until, [&] { return raised_; });
  raised_ = false;
}

// Waits of 5, 10, 20 and 40 seconds for 0 to 3 earlier failures, then 60: the fifth would be 5 *
// 16 = 80 and is capped. Limiting the shift to 4 also keeps a high count from overflowing it. A
// rate limit takes the longest wait at once.
Clock::duration relay_backoff(std::uint32_t failures_before, SyncError error) {
  constexpr auto kFirst = std::chrono::seconds(5);
  constexpr auto kMost = std::chrono::seconds(60);
  if (error == SyncError::relay(RelayRefusal::RateLimited)) return kMost;
  if (failures_before == 0) return kFirst;
  const auto doubled = kFirst * (1 << std::min<std::uint32_t>(failures_before, 4));
  return std::min<Clock::duration>(doubled, kMost);
}

// Clamping before doubling keeps the result at 60 seconds or less: 20 becomes 40, and 40 becomes
// 60.
Clock::duration next_relay_backoff(Clock::duration now) {
  return 2 * std::min<Clock::duration>(now, std::chrono::seconds(30));
}

// Part seconds are cut off and the comparison is strict, so a change is settled only once a full
// second more than kSettledAfterSeconds has passed.
bool settled(Instant seen, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() > kSettledAfterSeconds;
}

// An instant already past gives a negative difference, which kShortestSleep replaces, so overdue
// work cannot make the loop spin.
Clock::duration sleep_for(Instant now, std::optional<Instant> earliest) {
  if (!earliest) return kRefreshEvery;
  return std::max<Clock::duration>(*earliest - now, kShortestSleep);
}

// A target without a folder must have a relay; the pointer is not checked.
const fs::path& state_path(const VaultSync& target) {
  if (const auto* folder = target.folder()) return folder->config().state_path;
  return target.relay()->config().state_path;
}

namespace {

const fs::path& vault_path_of(const VaultSync& target) {
  if (const auto* folder = target.folder()) return folder->config().vault_path;
  return target.relay()->config().vault_path;
}

// Resolves links and dot parts even when the end of the path does not exist. On an error the path
// stays as given, so a comparison still takes place.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

// None when the state cannot be read, when there is none, and when it records no sync yet.
std::optional<std::int64_t> last_sync_time(const VaultSync& target) {
  auto read = ::tovrel::sync::state::read(state_path(target));
  if (!read || !*read) return std::nullopt;
  return (*read)->last_sync_at;
}

// Tells a vault that locked in mid-round from a real failure; sync_open only postpones the round
// for it.
bool locked_error(const SyncError& error) {
  return error == SyncError::vault(vault::VaultErrorKind::Locked);
}

}  // namespace

// Both sides are resolved first, so one file reached through a link and directly counts as the
// same vault.
bool same_vault(const vault::Vault& vault, const VaultSync& target) {
  return ::tovrel::sync::same_path(canonical_or_same(vault.path()), canonical_or_same(vault_path_of(target)));
}

::tovrel::sync::SameVault same_vault_check(const VaultSync& target) {
  // The target's path is resolved once and captured by value, so the check does not refer to
  // `target` later.
  return [path = canonical_or_same(vault_path_of(target))](const vault::Vault& vault) {
    return ::tovrel::sync::same_path(canonical_or_same(vault.path()), path);
  };
}

// The answer holds only for the moment of the look, as the lock is released on return. A round
// must still expect a Locked error.
bool is_unlocked(vault::VaultSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.vault && !slot.vault->is_locked();
}

// Gathers the file hashes for the health log. A folder target is read live and falls back to the
// stored state when that fails; a relay target has just the last stored hash.
sync_health::LogDetails log_details(const VaultSync& target) {
  if (const auto* folder = target.folder()) {
    FolderSync copy = *folder;
    if (auto report = copy.status()) return {report->file_sha256, report->last_file_sha256, report->status};
  }
  auto state = ::tovrel::sync::state::read(state_path(target));
  if (!state || !*state) return {};
  return {std::nullopt, (*state)->last_file_sha256, std::nullopt};
}

std::int64_t Shared::unix_now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

// The callback is copied out and called without ctx_mutex, so it may call start() again without a
// deadlock.
void Shared::repaint() {
  std::function<void()> ask;
  {
    std::lock_guard lock(ctx_mutex);
    ask = ctx;
  }
  if (ask) ask();
}

// Works in three steps: copy plan and statuses, read the files without a lock, then merge under
// output_mutex. The new map replaces the old one, so a vault that left the plan loses its status.
void Shared::refresh(Instant /*now*/) {
  std::vector<Target> vaults;
  std::optional<std::string> open_id;
  {
    std::lock_guard lock(plan_mutex);
    vaults = plan.vaults;
    if (plan.open) open_id = plan.open->first;
  }
  std::map<std::string, UiStatus> old;
  {
    std::lock_guard lock(output_mutex);
    old = output.statuses;
  }
  std::map<std::string, UiStatus> fresh;
  for (const auto& [id, target] : vaults) {
    std::optional<UiStatus> prev;
    // Only a sticky status is carried over, and only where the files give no stronger word: an
    // error, a missing or undownloaded file or a missing folder replaces it.
    if (auto found = old.find(id); found != old.end() && found->second.sticky()) prev = found->second;
    if (const auto* folder = target.folder()) {
      FolderSync copy = *folder;  // status() reads; the copy shares the cloud probe
      auto report = copy.status();
      if (!report) {
        fresh[id] = UiStatus::from_error(report.error());
        continue;
      }
      switch (report->status) {
        case FileStatus::UpToDate: fresh[id] = prev ? *prev : UiStatus{UiStatus::Synced{report->last_sync_at}}; break;
        // A damaged copy or one that waits for its passphrase is still one after it changed,
        // until a pass says otherwise.
        case FileStatus::Changed: fresh[id] = prev ? *prev : UiStatus{UiStatus::Pending{}}; break;
        case FileStatus::Missing: fresh[id] = UiStatus{UiStatus::Pending{}}; break;
        case FileStatus::NotDownloaded: fresh[id] = UiStatus{UiStatus::WaitingForFile{}}; break;
        case FileStatus::FolderUnavailable: fresh[id] = UiStatus{UiStatus::FolderMissing{}}; break;
      }
      continue;
    }
    // For a relay vault just the stored state is read; a refresh asks the relay nothing.
    auto state = ::tovrel::sync::state::read(state_path(target));
    if (!state) {
      fresh[id] = UiStatus::from_error(state.error());
    } else if (!*state) {
      fresh[id] = UiStatus{UiStatus::Problem{SyncError(SyncErrorKind::NotEnabled).text()}};
    } else {
      fresh[id] = prev ? *prev : UiStatus{UiStatus::Synced{(*state)->last_sync_at}};
    }
  }
  bool changed = false;
  {
    std::lock_guard lock(output_mutex);
    // A pass that recorded its result while this refresh read the files is newer than it.
    for (auto& [id, status] : fresh) {
      const auto current = output.statuses.find(id);
      if (current == output.statuses.end()) continue;
      const auto before = old.find(id);
      // If the copy taken at the start said Synced and the output now says Damaged, a pass wrote
      // that in between, and it wins over what the files said. A status that was not there at the
      // start wins likewise.
      if (before == old.end() || before->second != current->second) status = current->second;
    }
    // Local changes not yet synced turn Synced into Pending. Other statuses stay, so a problem is
    // not hidden behind a pending change.
    if (open_id && output.dirty) {
      if (auto found = fresh.find(*open_id); found != fresh.end() && found->second.is<UiStatus::Synced>()) {
        found->second = UiStatus{UiStatus::Pending{}};
      }
    }
    // Compared before the move, which leaves `fresh` unusable.
    changed = fresh != output.statuses;
    output.statuses = std::move(fresh);
  }
  if (changed) repaint();
}

// Runs one round and spreads its result over health, schedule, statuses and events. run() calls it
// with schedule_mutex held, as `s` is changed here. A failed relay round sets its own retry time;
// a failed folder round sets none.
void Shared::sync_open(Instant now, Schedule& s, const std::string& vault_id, const VaultSync& target,
                       vault::VaultSlot& slot) {
  const bool relay = target.relay() != nullptr;
  // A folder pass records its result and hands its findings to the window before it lets go
  // of the folder (at its end): a replace of the synced copy that takes the folder next must
  // not be followed by this pass's word on the old file.
  std::unique_lock<std::mutex> folder;
  if (!relay) folder = std::unique_lock(*folder_lock);
  SyncResult<SyncOutcome> result = target.sync_shared(slot, same_vault_check(target));
  // Leaves before anything is recorded: the status, the health record and the marks of an unsynced
  // local change stay as they were.
  if (!result && locked_error(result.error())) {
    // The vault locked while the round ran: try again at the next change check, not at once.
    s.next_round = now + kChangeCheckEvery;
    return;
  }
  record(now, vault_id, target, result);
  if (!result && relay) {
    if (auto how = ended_by(result.error())) {
      show_ended(vault_id, target.relay()->config().vault_path, *how);
      // An unset next_round counts as due in run(). What stops further rounds is the entry made by
      // show_ended, which run() looks up through ended_of.
      s.next_round.reset();
      return;
    }
  }
  std::optional<std::int64_t> last_sync;
  if (result) {
    if (relay) {
      s.failures = 0;
      s.retry_at.reset();
      s.next_round = now + kRelayRoundEvery;
      relay_failing->store(false);
    }
    // Read back from the stored state, so the window shows the time the state file holds.
    last_sync = last_sync_time(target);
  } else if (!relay) {
    // A folder round comes again with the next local change or changed folder file.
  } else if (result.error().kind() == SyncErrorKind::RemovedFromRelay) {
    // Removal holds back sign-ins on its own; rounds wait for the owner to act.
    relay_failing->store(true);
    s.failures = 0;
    s.retry_at.reset();
    s.next_round.reset();
  } else {
    relay_failing->store(true);
    // The count goes in before it is raised, so a first failure waits 5 seconds.
    const auto wait = relay_backoff(s.failures, result.error());
    // Stops at the largest value; wrapping to 0 would bring back the shortest wait.
    if (s.failures != UINT32_MAX) ++s.failures;
    // Both instants are needed: next_round makes the round due, while retry_at also holds back
    // rounds that a local or remote change would start earlier.
    s.retry_at = now + wait;
    s.next_round = now + wait;
  }
  // The next iteration checks the vault again. If a failed round left a local change unsynced, it
  // is seen anew and has to settle once more before the next try.
  s.change_check_at.reset();
  s.change_seen_at.reset();
  {
    std::lock_guard lock(output_mutex);
    output.dirty = false;
    if (!result) {
      const SyncError error = result.error();
      UiStatus status = UiStatus::from_error(error);
      auto prev = output.statuses.find(vault_id);
      // Relay rounds repeat on a timer, so the same failure would queue the same event each time.
      // A folder failure is reported each time.
      const bool repeated = relay && prev != output.statuses.end() && prev->second == status;
      output.statuses[vault_id] = status;
      if (!repeated) {
        switch (error.kind()) {
          // These five change the status only; no event is queued for them.
          case SyncErrorKind::FolderUnavailable:
          case SyncErrorKind::NotDownloaded:
          case SyncErrorKind::RelayBusy:
          case SyncErrorKind::RelayUnreachable:
          case SyncErrorKind::ChecksDeviceList: break;
          case SyncErrorKind::NeedsPassphrase: output.push({SyncEvent::PassphraseChanged{vault_id}}); break;
          case SyncErrorKind::Damaged: output.push({SyncEvent::Damaged{vault_id}}); break;
          default: output.push({SyncEvent::Notice{vault_id, failure_words(error.text())}}); break;
        }
      }
    } else {
      output.statuses[vault_id] = UiStatus{UiStatus::Synced{last_sync}};
      // The outcome is moved out here, so `result` must not be read for it afterwards.
      output.push({SyncEvent::Synced{std::move(*result), vault_id}});
    }
  }
  repaint();
}

// The log details go in as a function, so files are read only if the health record asks for them.
// An alert is announced after health_mutex is released.
void Shared::record(Instant now, const std::string& vault_id, const VaultSync& target,
                    const SyncResult<SyncOutcome>& result) {
  std::optional<sync_health::Alert> alert;
  {
    std::lock_guard lock(health_mutex);
    if (result) {
      health.success(vault_id);
    } else {
      const auto kind = target.relay() ? sync_health::SyncKind::Relay : sync_health::SyncKind::Folder;
      alert = health.failure(now, vault_id, kind, result.error(), [&] { return log_details(target); });
    }
  }
  if (alert) announce(alert->first, alert->second);
}

// The notifier and the vault's name are fetched under separate locks, and the call is made with
// neither held. A vault missing from the plan is announced with an empty name.
void Shared::announce(const std::string& vault_id, std::uint8_t kind) {
  Announce tell;
  {
    std::lock_guard lock(notifier_mutex);
    tell = notifier;
  }
  if (!tell) return;
  std::string name;
  {
    std::lock_guard lock(plan_mutex);
    if (auto found = plan.names.find(vault_id); found != plan.names.end()) name = found->second;
  }
  tell(vault_id, name, kind);
}

// Both threads call this, and the scheduler does so in each iteration while a removal stands. The
// notice and the repaint therefore depend on the status having changed.
void Shared::show_removed(const std::string& vault_id) {
  relay_failing->store(true);
  const UiStatus status{UiStatus::Problem{SyncError(SyncErrorKind::RemovedFromRelay).text()}};
  bool changed = false;
  {
    std::lock_guard lock(output_mutex);
    auto prev = output.statuses.find(vault_id);
    changed = prev == output.statuses.end() || prev->second != status;
    output.statuses[vault_id] = status;
    // A Problem's words use neither the iCloud flag nor the time, so both are filled with fixed
    // values.
    if (changed) output.push({SyncEvent::Notice{vault_id, words(status, false, 0)}});
  }
  if (changed) repaint();
}

// Sets the status and queues no event. Calling it again with the same status does nothing visible.
void Shared::show_deleted(const std::string& vault_id) {
  const UiStatus status = UiStatus::from_error(SyncError(SyncErrorKind::StoreDeleted));
  bool changed = false;
  {
    std::lock_guard lock(output_mutex);
    auto prev = output.statuses.find(vault_id);
    changed = prev == output.statuses.end() || prev->second != status;
    output.statuses[vault_id] = status;
  }
  if (changed) repaint();
}

// Covers each relay vault of the plan, not just the open one. With no callback set, or after one
// vault failed, the next try comes after kRegisterRetry instead of kRegisterEvery.
void Shared::register_devices(Instant now, Schedule& s) {
  if (s.next_registration && now < *s.next_registration) return;
  std::function<bool(const ::tovrel::sync::RelaySync&)> work;
  {
    std::lock_guard lock(account_mutex);
    work = account.register_devices;
  }
  std::vector<Target> vaults;
  {
    std::lock_guard lock(plan_mutex);
    vaults = plan.vaults;
  }
  bool done = true;
  for (const auto& [id, target] : vaults) {
    // Returning here leaves next_registration as it was, so the unfinished round is still due if
    // the worker starts again.
    if (stop.load()) return;
    // A failure is noted but does not end the loop; the other vaults still get their turn.
    if (const auto* relay = target.relay(); relay != nullptr && work && !work(*relay)) done = false;
  }
  s.next_registration = now + (work && done ? kRegisterEvery : kRegisterRetry);
}

// The entry is kept by vault path and apart from the schedule, so a new plan does not clear it. It
// must be in place before the wake, because the scheduler looks it up to stop the rounds.
void Shared::show_ended(const std::string& vault_id, const fs::path& vault_path, PathEnded how) {
  {
    std::lock_guard lock(ended_mutex);
    ended[vault_path] = how;
  }
  relay_failing->store(true);
  AccountState state;
  state.kind = AccountState::Kind::CopyEnded;
  state.ended = how;
  const UiStatus status{UiStatus::Account{state}};
  bool changed = false;
  {
    std::lock_guard lock(output_mutex);
    auto prev = output.statuses.find(vault_id);
    changed = prev == output.statuses.end() || prev->second != status;
    output.statuses[vault_id] = status;
  }
  if (changed) {
    wake.raise();  // the scheduler stops the relay's rounds
    repaint();
  }
}

std::optional<PathEnded> ended_of(Shared& shared, const ::tovrel::sync::RelaySync& relay) {
  std::lock_guard lock(shared.ended_mutex);
  // Walks the entries instead of looking the key up, since two spellings of a path can mean the
  // same file.
  for (const auto& [path, how] : shared.ended) {
    if (::tovrel::sync::same_path(path, relay.config().vault_path)) return how;
  }
  return std::nullopt;
}

std::optional<PathEnded> ended_by(SyncError error) {
  if (error == SyncError::relay(RelayRefusal::HostedRetired)) return PathEnded::ConnectOnly;
  return std::nullopt;
}

// Asks again for files of folder vaults that still wait for their download, at most once per
// kAskAgainAfter each. `except` is the open vault, which run() handles itself.
void Shared::ask_icloud_for_others(Instant now, Schedule& s, const std::optional<std::string>& except) {
  std::vector<Target> vaults;
  {
    std::lock_guard lock(plan_mutex);
    vaults = plan.vaults;
  }
  std::map<std::string, UiStatus> statuses;
  {
    std::lock_guard lock(output_mutex);
    statuses = output.statuses;
  }
  for (const auto& [id, target] : vaults) {
    if (!target.folder() || (except && *except == id)) continue;
    auto status = statuses.find(id);
    if (status == statuses.end() || !status->second.is<UiStatus::WaitingForFile>()) {
      // Forgetting the time of the last ask lets a later wait be answered with a request at once.
      s.asked.erase(id);
      continue;
    }
    if (auto asked = s.asked.find(id); asked != s.asked.end() && now - asked->second < kAskAgainAfter) continue;
    s.asked[id] = now;
    FolderSync copy = *target.folder();
    (void)copy.request_download();  // the next refresh shows whether it came
  }
}

namespace {

// Whether the open vault changed since its last round; none when it cannot be told now.
std::optional<bool> local_change(const VaultSync& target, vault::VaultSlot& slot) {
  // Held to the end, because `vault` points into the slot and its content is read below.
  std::lock_guard lock(slot.mutex);
  vault::Vault* vault = slot.usable();
  // The slot can hold another vault than the target, and comparing that one would report a false
  // change.
  if (vault == nullptr || !same_vault(*vault, target)) return std::nullopt;
  if (const auto* folder = target.folder()) {
    FolderSync copy = *folder;
    auto changed = copy.local_changed(*vault);
    return changed ? std::optional(*changed) : std::nullopt;
  }
  auto state = ::tovrel::sync::state::read(state_path(target));
  if (!state || !*state) return std::nullopt;
  auto digest = ::tovrel::sync::vault_record_digest(*vault);
  if (!digest) return std::nullopt;
  // With no synced file to compare, the digest of the records is set against the last synced one.
  // A vault that has not synced yet counts as changed.
  return !(*state)->last_content || *(*state)->last_content != *digest;
}

// The earliest set instant; on a tie the first in the list.
std::optional<Instant> earliest(std::initializer_list<std::optional<Instant>> times) {
  std::optional<Instant> soonest;
  for (const auto& t : times) {
    if (t && (!soonest || *t < *soonest)) soonest = t;
  }
  return soonest;
}

// The status the output shows for a vault.
std::optional<UiStatus> shown_status(Shared& sh, const std::string& id) {
  std::lock_guard lock(sh.output_mutex);
  auto found = sh.output.statuses.find(id);
  if (found == sh.output.statuses.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// The order in an iteration matters: take the plan, settle whether the relay may be used, do a due
// relay round, look for local changes, sync a settled one, then refresh, register and sleep. `now`
// is read once, so times set after a long round still count from the start of the iteration.
void run(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  while (!sh.stop.load()) {
    const Instant now = Clock::now();
    // The schedule is held for the whole iteration, rounds included; only this thread takes it.
    std::unique_lock schedule_lock(sh.schedule_mutex);
    Schedule& s = sh.schedule;
    std::uint64_t generation = 0;
    std::optional<Target> open;
    vault::SharedVaultSlot slot;
    {
      std::lock_guard lock(sh.plan_mutex);
      generation = sh.plan.generation;
      open = sh.plan.open;
      slot = sh.plan.vault_slot;
    }
    if (generation != s.generation_seen) {
      // A new plan: everything is due again except the device registration and the cloud
      // drive asks, which belong to the vaults rather than to the plan.
      Schedule fresh;
      fresh.generation_seen = generation;
      fresh.asked = std::move(s.asked);
      fresh.next_registration = s.next_registration;
      s = std::move(fresh);
      sh.relay_failing->store(false);
      std::lock_guard lock(sh.output_mutex);
      sh.output.dirty = false;
    }
    {
      std::lock_guard lock(sh.health_mutex);
      // Only the open vault's health record is kept; with none open, none is.
      sh.health.retain(open ? std::optional(open->first) : std::nullopt);
    }
    const bool unlocked = slot && is_unlocked(*slot);
    // Points into the local copy `open`, so it is valid for this iteration only.
    const ::tovrel::sync::RelaySync* relay = open ? open->second.relay() : nullptr;
    const auto backoff_over = [&] { return !s.retry_at || *s.retry_at <= now; };

    bool relay_stopped = false;
    std::optional<Instant> removal;
    // The callback is asked at the pace of the refresh, not at each wake-up. Its answer is passed
    // on either way, including a plain no.
    if (relay != nullptr && (!s.next_refresh || *s.next_refresh <= now)) {
      std::function<bool(const ::tovrel::sync::RelaySync&)> deleted;
      {
        std::lock_guard lock(sh.account_mutex);
        deleted = sh.account.store_deleted;
      }
      if (deleted) relay->set_removed(deleted(*relay));
      if (relay->store_deleted()) sh.show_deleted(open->first);
    }
    if (relay != nullptr) {
      // While the vault is locked no round can run, so waiting news is dropped; ready_relay stops
      // the polling for the same reason.
      if (!unlocked) {
        relay->forget();
        sh.remote_changed.store(false);
      }
      removal = relay->removed_until();
      if (removal) sh.show_removed(open->first);
      relay_stopped = (removal && now < *removal) || relay->store_deleted() || ended_of(sh, *relay);
      if (relay_stopped) {
        sh.remote_changed.store(false);
      } else if (unlocked && backoff_over()) {
        // The flag is cleared before the round, so news that arrives during it leads to another
        // one. During a back-off this is not reached and the flag stays set.
        const bool changed = sh.remote_changed.exchange(false);
        if (changed || !s.next_round || *s.next_round <= now) sh.sync_open(now, s, open->first, open->second, *slot);
      }
    }

    if (unlocked && open && (!s.change_check_at || *s.change_check_at <= now)) {
      s.change_check_at = now + kChangeCheckEvery;
      // A vault that cannot be judged now counts as unchanged, which also restarts the settling
      // time.
      const bool changed = local_change(open->second, *slot).value_or(false);
      if (!changed) s.change_seen_at.reset();
      else if (!s.change_seen_at) s.change_seen_at = now;
      bool flipped = false;
      {
        std::lock_guard lock(sh.output_mutex);
        flipped = sh.output.dirty != changed;
        sh.output.dirty = changed;
      }
      if (flipped) sh.repaint();
    }

    // `held` stops only this round for local changes; the relay round above and the folder round
    // below do not look at it. A relay must also be usable and past its back-off, while a folder
    // has no such wait.
    if (unlocked && open && !s.held && s.change_seen_at && settled(*s.change_seen_at, now) &&
        (relay == nullptr || (!relay_stopped && backoff_over()))) {
      sh.sync_open(now, s, open->first, open->second, *slot);
    }

    if (!s.next_refresh || *s.next_refresh <= now) {
      sh.refresh(now);  // asks for a frame itself when a status changed; an idle window stays idle
      const auto status = open ? shown_status(sh, open->first) : std::nullopt;
      const bool waiting = status && status->is<UiStatus::WaitingForFile>();
      s.next_refresh = now + (waiting ? kWaitingRefreshEvery : kRefreshEvery);
      sh.ask_icloud_for_others(now, s, open ? std::optional(open->first) : std::nullopt);
      if (open && slot && open->second.folder()) {
        FolderSync folder = *open->second.folder();
        if (waiting) {
          // The open vault follows the same ask-again rule as the others, using the same `asked`
          // map.
          auto asked = s.asked.find(open->first);
          if (asked == s.asked.end() || now - asked->second >= kAskAgainAfter) {
            s.asked[open->first] = now;
            (void)folder.request_download();  // the next refresh shows whether it came
          }
        } else {
          s.asked.erase(open->first);
        }
        // Another Mac changed the synced file: a round takes it in.
        auto report = folder.status();
        // A missing file gets a round as well as a changed one. This needs no settling time,
        // unlike a local change.
        if (report && (report->status == FileStatus::Changed || report->status == FileStatus::Missing) && unlocked) {
          sh.sync_open(now, s, open->first, open->second, *slot);
        }
      }
    }

    sh.register_devices(now, s);

    // The next wake-up: only instants that something waits for, so an idle thread sleeps.
    const auto future = [&](const std::optional<Instant>& t) -> std::optional<Instant> {
      // A past instant would hold the loop at its shortest sleep. next_refresh and change_check_at
      // need no filter, since when set they lie after `now` by this point.
      return t && *t > now ? t : std::nullopt;
    };
    const bool relay_live = relay != nullptr && unlocked && !relay_stopped;
    const auto soonest = earliest({
        s.next_refresh,
        future(s.next_registration),
        unlocked && open ? s.change_check_at : std::nullopt,
        relay_live ? future(s.next_round) : std::nullopt,
        relay != nullptr && unlocked ? future(removal) : std::nullopt,
        relay != nullptr && relay->signed_in() ? std::optional(now + kSignedInLook) : std::nullopt,
    });
    // Released before the sleep, so other threads can take the schedule while this one waits.
    schedule_lock.unlock();
    if (sh.stop.load()) break;
    // The clock is read again because the rounds above may have taken long. Measuring from `now`
    // would make the sleep too long by that time.
    const Instant woke = Clock::now();
    sh.wake.wait_until(woke + sleep_for(woke, soonest));
  }
}

namespace {

// Whether the relay thread may poll: the open vault syncs through a signed-in relay session
// that is not held back, and the vault is unlocked.
std::optional<std::pair<std::string, ::tovrel::sync::RelaySync>> ready_relay(Shared& sh) {
  std::optional<Target> open;
  vault::SharedVaultSlot slot;
  {
    std::lock_guard lock(sh.plan_mutex);
    open = sh.plan.open;
    slot = sh.plan.vault_slot;
  }
  if (!open || !open->second.relay() || !slot) return std::nullopt;
  const auto& relay = *open->second.relay();
  if (!relay.signed_in() || relay.removed_until() || relay.store_deleted() || ended_of(sh, relay) ||
      !is_unlocked(*slot)) {
    return std::nullopt;
  }
  // Returned as a copy, so the long poll runs without plan_mutex even while the plan changes.
  return std::pair{open->first, relay};
}

}  // namespace

// Polls for a pair of head numbers; unequal numbers mean the relay has something new. The thread
// does no round itself but sets `remote_changed` and wakes the scheduler.
void wait_for_relay(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  Clock::duration backoff = kRelayFirstBackoff;
  // The heads last announced. Only two different heads are news, so two equal ones stand for none.
  std::pair<std::uint64_t, std::uint64_t> announced{};
  bool idled = false;
  // Waits on relay_wake, so stop() and track_sync() can cut a pause short.
  const auto pause = [&](Clock::duration wait) { sh.relay_wake.wait_until(Clock::now() + wait); };
  // Pauses first and doubles afterwards, so the first wait is kRelayFirstBackoff.
  const auto back_off = [&] {
    pause(backoff);
    backoff = next_relay_backoff(backoff);
  };
  while (!sh.stop.load()) {
    auto ready = ready_relay(sh);
    if (!ready) {
      idled = true;
      pause(kRelayIdle);
      continue;
    }
    if (idled) announced = {};  // after a gap the relay's heads are news again
    idled = false;
    const Instant asked = Clock::now();
    auto heads = ready->second.poll(kRelayPoll);
    // Checked again after the poll, so an error from a poll that ended during a stop is not shown.
    if (sh.stop.load()) break;
    if (!heads) {
      if (auto how = ended_by(heads.error())) sh.show_ended(ready->first, ready->second.config().vault_path, *how);
      // The window is told, and the scheduler is woken to take the removal into account.
      if (heads.error().kind() == SyncErrorKind::RemovedFromRelay && ready->second.removed_until()) {
        sh.show_removed(ready->first);
        sh.wake.raise();
      }
      back_off();
      continue;
    }
    if (heads->first == heads->second) {
      announced = {};
      // The length of the poll tells a relay that held the request, which resets the back-off,
      // from one that answered at once.
      if (Clock::now() - asked >= kRelayHeldPoll) {
        pause(kRelayPause);
        backoff = kRelayFirstBackoff;
      } else {
        back_off();  // a relay that answers at once is not waiting: do not hammer it
      }
      continue;
    }
    // The scheduler already knows of these heads. After (5, 7) was announced, another (5, 7) only
    // backs off, while (5, 8) is announced.
    if (announced == *heads) {
      back_off();
      continue;
    }
    // Set before the wake, so the woken scheduler finds it.
    sh.remote_changed.store(true);
    sh.wake.raise();
    announced = *heads;
    pause(kRelayPause);
    backoff = kRelayFirstBackoff;
  }
}

// Destroying a joinable std::thread ends the program, so a relay thread that stop() left in its
// poll is detached here.
SyncWorker::~SyncWorker() {
  stop();
  // A thread still running holds its own reference to the record and ends on its own.
  if (sync_thread_ && sync_thread_->joinable()) sync_thread_->detach();
  if (relay_thread_ && relay_thread_->joinable()) relay_thread_->detach();
}

// Threads that still have a handle are kept, and a further call then just swaps the repaint
// callback and clears the stop flag.
void SyncWorker::start(std::function<void()> repaint) {
  {
    std::lock_guard lock(shared_->ctx_mutex);
    shared_->ctx = std::move(repaint);
  }
  shared_->stop.store(false);
  if (!sync_thread_) {
    sync_done_->store(false);
    sync_thread_.emplace([shared = shared_, done = sync_done_] {
      set_thread_name(kSyncThread);
      // An exception that left the thread function would end the whole program.
      try {
        run(shared);
      } catch (...) {
        // A thread that failed stops syncing; the window keeps its last statuses.
      }
      // Set after the catch, so stop() sees the end of a failed thread too.
      done->store(true);
    });
  }
  if (!relay_thread_) {
    relay_done_->store(false);
    relay_thread_.emplace([shared = shared_, done = relay_done_] {
      set_thread_name(kRelayThread);
      try {
        wait_for_relay(shared);
      } catch (...) {
        // As above.
      }
      done->store(true);
    });
  }
}

// The generation rises even when the target is the same, so the schedule starts afresh each time.
// The relay session and the news flag are dropped only when the target differs.
void SyncWorker::track_sync(std::optional<Target> target, vault::SharedVaultSlot slot) {
  std::optional<Target> old;
  bool same = false;
  {
    std::lock_guard lock(shared_->plan_mutex);
    ++shared_->plan.generation;
    shared_->plan.vault_slot = std::move(slot);
    // Compared before the exchange below moves `target` away.
    same = shared_->plan.open && target && shared_->plan.open->first == target->first &&
           shared_->plan.open->second.same_as(target->second);
    old = std::exchange(shared_->plan.open, std::move(target));
  }
  if (!same) {
    if (old && old->second.relay()) old->second.relay()->forget();
    shared_->remote_changed.store(false);
  }
  {
    std::lock_guard lock(shared_->output_mutex);
    shared_->output.dirty = false;
  }
  shared_->wake.raise();
  shared_->relay_wake.raise();
}

// Makes the scheduler begin anew with the same target; the relay thread is not woken and keeps its
// own pace.
void SyncWorker::reset() {
  {
    std::lock_guard lock(shared_->plan_mutex);
    ++shared_->plan.generation;
  }
  {
    std::lock_guard lock(shared_->output_mutex);
    shared_->output.dirty = false;
  }
  shared_->wake.raise();
}

// The flag is set before the wakes, so a woken thread finds it and leaves its loop.
void SyncWorker::stop() {
  shared_->stop.store(true);
  std::optional<Target> open;
  {
    std::lock_guard lock(shared_->plan_mutex);
    open = shared_->plan.open;
  }
  if (open && open->second.relay()) open->second.relay()->forget();
  shared_->wake.raise();
  shared_->relay_wake.raise();
  if (sync_thread_) {
    // std::thread has no join with a time limit, so the done flag is polled every 10 milliseconds
    // for at most kStopWait.
    const auto until = Clock::now() + kStopWait;
    while (!sync_done_->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sync_done_->load()) sync_thread_->join();
    else sync_thread_->detach();  // a hanging round ends on its own
    sync_thread_.reset();
  }
  // The relay thread may sit in a long poll and is not waited for. If it has not ended, its handle
  // stays for a later stop() or the destructor.
  if (relay_thread_ && relay_done_->load()) {
    relay_thread_->join();
    relay_thread_.reset();
  }
}

}  // namespace tovrel::desktop::sync_worker
