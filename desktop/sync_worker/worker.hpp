// The desktop app's two sync threads, "tovrel-sync" and "tovrel-sync-relay", and the one
// record they share with the window: what to sync (the plan), when (the schedule) and what
// the window shows (the output). The window owns the handle `SyncWorker`, through which it
// names the open vault, asks for a fresh round and stops the threads on exit.
//
// Thread-safety: the record's parts each have their own mutex, and no operation holds two
// of them at once; every lock is released before a round, a repaint or a slow call. The
// window reads `output` once per frame; the threads never wait for the window. Lock order
// where two are held: a relay link's work lock, then `folder_lock`, then the vault slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/sync_worker/status.hpp"
#include "sync/vault_sync.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::desktop::sync_worker {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using VaultSync = ::tovrel::sync::VaultSync;

inline constexpr std::size_t kMaxEvents = 32;
inline constexpr auto kRefreshEvery = std::chrono::seconds(30);
inline constexpr auto kChangeCheckEvery = std::chrono::seconds(3);
inline constexpr auto kRelayRoundEvery = std::chrono::seconds(300);
// Folder copies changed by another Mac come in on this schedule besides local changes.
inline constexpr auto kFolderRoundEvery = std::chrono::seconds(30);
inline constexpr auto kAskAgainAfter = std::chrono::seconds(30);
inline constexpr auto kStopWait = std::chrono::seconds(5);

using Target = std::pair<std::string, VaultSync>;  // vault id, its sync object

struct Plan {
  std::vector<Target> vaults;  // every vault with usable sync settings, in list order
  std::optional<Target> open;  // the target of open-vault rounds
  std::uint64_t generation = 0;
  std::map<std::string, std::string> names;  // vault id to display name
  vault::SharedVaultSlot vault_slot;
};

struct Schedule {
  std::optional<Instant> next_refresh, change_check_at, change_seen_at, next_round, retry_at;
  std::uint64_t generation_seen = 0;
  std::map<std::string, Instant> asked;  // when the cloud drive was last asked for a vault's file
  std::uint32_t failures = 0;            // relay round failures in a row, saturating
};

struct Output {
  std::vector<SyncEvent> events;  // oldest first, at most kMaxEvents
  std::map<std::string, UiStatus> statuses;
  bool dirty = false;  // the open vault has a local change not yet synced

  // Drops the oldest event when the list is full, then appends.
  void push(SyncEvent event);
};

// A flag with a condition variable that a thread sleeps on.
class Wake {
 public:
  void raise();
  // Sleeps until raised or `until`, then clears the flag.
  void wait_until(Instant until);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The back-off before a relay round after `failures_before` failures in a row: 5, 10, 20,
// 40, then 60 s; the relay's "wait a minute" answer always waits 60 s.
Clock::duration relay_backoff(std::uint32_t failures_before, ::tovrel::sync::SyncError error);

// Whether `vault` is the vault file of `target` (canonical paths, component by component).
bool same_vault(const vault::Vault& vault, const VaultSync& target);
::tovrel::sync::SameVault same_vault_check(const VaultSync& target);
// The state file of a sync object.
const std::filesystem::path& state_path(const VaultSync& target);

struct Shared {
  std::shared_ptr<std::mutex> folder_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<bool>> relay_failing = std::make_shared<std::atomic<bool>>(false);
  std::mutex plan_mutex;
  Plan plan;
  std::mutex schedule_mutex;
  Schedule schedule;
  std::mutex output_mutex;
  Output output;
  Wake wake, relay_wake;
  std::mutex ctx_mutex;
  std::function<void()> ctx;  // asks the window for a repaint; empty before the window exists
  std::atomic<bool> stop = false;
  std::atomic<bool> remote_changed = false;

  // Recomputes every planned vault's status from its folder report or relay state.
  void refresh(Instant now);
  // One round of the open vault and its bookkeeping in `schedule`.
  void sync_open(Instant now, Schedule& schedule, const std::string& vault_id, const VaultSync& target,
                 vault::VaultSlot& slot);
  // Marks this Mac removed from the relay team.
  void show_removed(const std::string& vault_id);
  // Asks the cloud drive for the folder files that wait for a download, at most once per 30 s.
  void ask_icloud_for_others(Instant now, Schedule& schedule, const std::optional<std::string>& except);
  void repaint();
  std::int64_t unix_now() const;
};

// The loop of "tovrel-sync" until `stop`.
void run(const std::shared_ptr<Shared>& shared);
// The loop of "tovrel-sync-relay" until `stop`: waits for a new head of the open vault's
// relay copy, then sets `remote_changed` and wakes the sync thread.
void wait_for_relay(const std::shared_ptr<Shared>& shared);

class SyncWorker {
 public:
  SyncWorker() = default;
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;
  ~SyncWorker();

  // Starts both threads with `repaint` as the record's repaint request.
  void start(std::function<void()> repaint);
  bool running() const { return sync_thread_.has_value(); }
  // Sets the open-vault target and the slot its rounds run against.
  void track_sync(std::optional<Target> target, vault::SharedVaultSlot slot);
  // A new plan generation: the sync thread plans its next round afresh.
  void reset();
  // Stops both threads; waits up to 5 s for the sync thread, never for the relay thread.
  void stop();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<std::thread> sync_thread_;
  std::optional<std::thread> relay_thread_;
  std::shared_ptr<std::atomic<bool>> sync_done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> relay_done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tovrel::desktop::sync_worker
