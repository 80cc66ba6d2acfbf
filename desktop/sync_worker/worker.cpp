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
// The relay thread's long poll, and its pause after a failed one.
inline constexpr auto kRelayPoll = std::chrono::seconds(25);
inline constexpr auto kRelayPollPause = std::chrono::seconds(5);
inline constexpr auto kRelayHeadPause = std::chrono::seconds(2);

void Output::push(SyncEvent event) {
  while (events.size() >= kMaxEvents) events.erase(events.begin());
  events.push_back(std::move(event));
}

void Wake::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

void Wake::wait_until(Instant until) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, until, [&] { return raised_; });
  raised_ = false;
}

Clock::duration relay_backoff(std::uint32_t failures_before, SyncError error) {
  constexpr auto kFirst = std::chrono::seconds(5);
  constexpr auto kMost = std::chrono::seconds(60);
  if (error == SyncError::relay(RelayRefusal::RateLimited)) return kMost;
  if (failures_before == 0) return kFirst;
  const auto doubled = kFirst * (1 << std::min<std::uint32_t>(failures_before, 4));
  return std::min<Clock::duration>(doubled, kMost);
}

const fs::path& state_path(const VaultSync& target) {
  if (const auto* folder = target.folder()) return folder->config().state_path;
  return target.relay()->config().state_path;
}

namespace {

const fs::path& vault_path_of(const VaultSync& target) {
  if (const auto* folder = target.folder()) return folder->config().vault_path;
  return target.relay()->config().vault_path;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

std::optional<std::int64_t> last_sync_time(const VaultSync& target) {
  auto read = ::tovrel::sync::state::read(state_path(target));
  if (!read || !*read) return std::nullopt;
  return (*read)->last_sync_at;
}

bool locked_error(const SyncError& error) {
  return error == SyncError::vault(vault::VaultErrorKind::Locked);
}

}  // namespace

bool same_vault(const vault::Vault& vault, const VaultSync& target) {
  return ::tovrel::sync::same_path(canonical_or_same(vault.path()), canonical_or_same(vault_path_of(target)));
}

::tovrel::sync::SameVault same_vault_check(const VaultSync& target) {
  return [path = canonical_or_same(vault_path_of(target))](const vault::Vault& vault) {
    return ::tovrel::sync::same_path(canonical_or_same(vault.path()), path);
  };
}

std::int64_t Shared::unix_now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

void Shared::repaint() {
  std::function<void()> ask;
  {
    std::lock_guard lock(ctx_mutex);
    ask = ctx;
  }
  if (ask) ask();
}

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
        case FileStatus::Changed:
        case FileStatus::Missing: fresh[id] = UiStatus{UiStatus::Pending{}}; break;
        case FileStatus::NotDownloaded: fresh[id] = UiStatus{UiStatus::WaitingForFile{}}; break;
        case FileStatus::FolderUnavailable: fresh[id] = UiStatus{UiStatus::FolderMissing{}}; break;
      }
      continue;
    }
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
    if (open_id && output.dirty) {
      if (auto found = fresh.find(*open_id); found != fresh.end() && found->second.is<UiStatus::Synced>()) {
        found->second = UiStatus{UiStatus::Pending{}};
      }
    }
    changed = fresh != output.statuses;
    output.statuses = std::move(fresh);
  }
  if (changed) repaint();
}

void Shared::sync_open(Instant now, Schedule& s, const std::string& vault_id, const VaultSync& target,
                       vault::VaultSlot& slot) {
  const bool relay = target.relay() != nullptr;
  SyncResult<SyncOutcome> result = [&] {
    if (relay) return target.sync_shared(slot, same_vault_check(target));
    std::lock_guard folder(*folder_lock);
    return target.sync_shared(slot, same_vault_check(target));
  }();
  if (!result && locked_error(result.error())) {
    // The vault locked while the round ran: try again at the next change check, not at once.
    s.next_round = now + kChangeCheckEvery;
    return;
  }
  std::optional<std::int64_t> last_sync;
  if (result) {
    if (relay) {
      s.failures = 0;
      s.retry_at.reset();
      s.next_round = now + kRelayRoundEvery;
      relay_failing->store(false);
    } else {
      s.next_round = now + kFolderRoundEvery;
    }
    last_sync = last_sync_time(target);
  } else if (!relay) {
    s.next_round = now + kFolderRoundEvery;
  } else if (result.error().kind() == SyncErrorKind::RemovedFromRelay) {
    // Removal holds back sign-ins on its own; rounds wait for the owner to act.
    relay_failing->store(true);
    s.failures = 0;
    s.retry_at.reset();
    s.next_round.reset();
  } else {
    relay_failing->store(true);
    const auto wait = relay_backoff(s.failures, result.error());
    if (s.failures != UINT32_MAX) ++s.failures;
    s.retry_at = now + wait;
    s.next_round = now + wait;
  }
  s.change_check_at.reset();
  s.change_seen_at.reset();
  {
    std::lock_guard lock(output_mutex);
    output.dirty = false;
    if (!result) {
      const SyncError error = result.error();
      UiStatus status = UiStatus::from_error(error);
      auto prev = output.statuses.find(vault_id);
      const bool repeated = relay && prev != output.statuses.end() && prev->second == status;
      output.statuses[vault_id] = status;
      if (!repeated) {
        switch (error.kind()) {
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
      output.push({SyncEvent::Synced{std::move(*result), vault_id}});
    }
  }
  repaint();
}

void Shared::show_removed(const std::string& vault_id) {
  relay_failing->store(true);
  const UiStatus status{UiStatus::Problem{SyncError(SyncErrorKind::RemovedFromRelay).text()}};
  bool changed = false;
  {
    std::lock_guard lock(output_mutex);
    auto prev = output.statuses.find(vault_id);
    changed = prev == output.statuses.end() || prev->second != status;
    output.statuses[vault_id] = status;
    if (changed) output.push({SyncEvent::Notice{vault_id, words(status, false, 0)}});
  }
  if (changed) repaint();
}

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
  std::lock_guard lock(slot.mutex);
  vault::Vault* vault = slot.usable();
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
  return !(*state)->last_content || *(*state)->last_content != *digest;
}

Instant earliest(Instant now, std::initializer_list<std::optional<Instant>> times) {
  Instant soonest = now + kChangeCheckEvery;
  for (const auto& t : times) {
    if (t) soonest = std::min(soonest, std::max(*t, now));
  }
  return soonest;
}

}  // namespace

// The least loop that keeps the open vault in sync: a round when one is due (a new target,
// a local change, a new relay head, the folder or relay schedule), a status refresh every
// 30 s and the cloud drive asked for waiting files. Account devices, retired relay paths
// and the health log join it with their subsystems.
void run(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  Schedule s;
  while (!sh.stop.load()) {
    const Instant now = Clock::now();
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
      Schedule fresh;
      fresh.generation_seen = generation;
      fresh.asked = std::move(s.asked);
      fresh.next_refresh = now;
      fresh.next_round = now;
      s = std::move(fresh);
      sh.relay_failing->store(false);
    }
    if (!s.next_refresh || *s.next_refresh <= now) {
      sh.refresh(now);
      s.next_refresh = now + kRefreshEvery;
      sh.ask_icloud_for_others(now, s, open ? std::optional(open->first) : std::nullopt);
    }
    if (open && slot) {
      if (!s.change_check_at || *s.change_check_at <= now) {
        s.change_check_at = now + kChangeCheckEvery;
        if (auto changed = local_change(open->second, *slot)) {
          if (*changed && !s.change_seen_at) s.change_seen_at = now;
          bool moved = false;
          {
            std::lock_guard lock(sh.output_mutex);
            moved = sh.output.dirty != *changed;
            sh.output.dirty = *changed;
          }
          if (moved) sh.repaint();
        }
      }
      const bool waiting = s.retry_at && *s.retry_at > now;
      const bool due = (s.next_round && *s.next_round <= now) || s.change_seen_at.has_value() ||
                       (!waiting && sh.remote_changed.exchange(false));
      if (due && !waiting) sh.sync_open(now, s, open->first, open->second, *slot);
    }
    {
      std::lock_guard lock(sh.schedule_mutex);
      sh.schedule = s;
    }
    if (sh.stop.load()) break;
    // Without an open vault no round is due, whatever the schedule says: waiting for a round
    // time that has passed would wake the thread at once, again and again.
    const bool tracking = open && slot;
    using Due = std::optional<Instant>;
    sh.wake.wait_until(earliest(Clock::now(), {s.next_refresh, tracking ? s.change_check_at : Due(),
                                               tracking ? s.next_round : Due(), tracking ? s.retry_at : Due()}));
  }
}

void wait_for_relay(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  while (!sh.stop.load()) {
    std::optional<::tovrel::sync::RelaySync> relay;
    {
      std::lock_guard lock(sh.plan_mutex);
      if (sh.plan.open && sh.plan.open->second.relay()) relay = *sh.plan.open->second.relay();
    }
    if (!relay) {
      sh.relay_wake.wait_until(Clock::now() + kRefreshEvery);
      continue;
    }
    auto versions = relay->poll(kRelayPoll);
    if (sh.stop.load()) break;
    if (!versions) {
      if (versions.error().kind() == SyncErrorKind::RemovedFromRelay) {
        std::string id;
        {
          std::lock_guard lock(sh.plan_mutex);
          if (sh.plan.open) id = sh.plan.open->first;
        }
        if (!id.empty()) sh.show_removed(id);
      }
      sh.relay_wake.wait_until(Clock::now() + kRelayPollPause);
      continue;
    }
    if (versions->second > versions->first) {
      sh.remote_changed.store(true);
      sh.wake.raise();
      sh.relay_wake.wait_until(Clock::now() + kRelayHeadPause);
    }
  }
}

SyncWorker::~SyncWorker() {
  stop();
  // A thread still running holds its own reference to the record and ends on its own.
  if (sync_thread_ && sync_thread_->joinable()) sync_thread_->detach();
  if (relay_thread_ && relay_thread_->joinable()) relay_thread_->detach();
}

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
      try {
        run(shared);
      } catch (...) {
        // A thread that failed stops syncing; the window keeps its last statuses.
      }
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

void SyncWorker::track_sync(std::optional<Target> target, vault::SharedVaultSlot slot) {
  std::optional<Target> old;
  bool same = false;
  {
    std::lock_guard lock(shared_->plan_mutex);
    ++shared_->plan.generation;
    shared_->plan.vault_slot = std::move(slot);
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
    const auto until = Clock::now() + kStopWait;
    while (!sync_done_->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sync_done_->load()) sync_thread_->join();
    else sync_thread_->detach();  // a hanging round ends on its own
    sync_thread_.reset();
  }
  if (relay_thread_ && relay_done_->load()) {
    relay_thread_->join();
    relay_thread_.reset();
  }
}

}  // namespace tovrel::desktop::sync_worker
