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

#include "desktop/sync_worker/health.hpp"
#include "desktop/sync_worker/status.hpp"
#include "sync/vault_sync.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::desktop::sync_worker {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using VaultSync = ::tovrel::sync::VaultSync;

inline constexpr std::size_t kMaxEvents = 32;
inline constexpr auto kRefreshEvery = std::chrono::seconds(30);
inline constexpr auto kChangeCheckEvery = std::chrono::seconds(3);
// While the open vault's synced file waits for its download, its status is read this often.
inline constexpr auto kWaitingRefreshEvery = std::chrono::seconds(2);
inline constexpr auto kRelayRoundEvery = std::chrono::seconds(300);
inline constexpr auto kAskAgainAfter = std::chrono::seconds(30);
inline constexpr auto kStopWait = std::chrono::seconds(5);
// A local change is synced once it has been seen for more than this many whole seconds, so a
// burst of edits makes one round.
inline constexpr std::int64_t kSettledAfterSeconds = 4;
// The sync thread never sleeps less than this, nor, with nothing due, more than kRefreshEvery.
inline constexpr auto kShortestSleep = std::chrono::milliseconds(200);
// While a relay session is signed in the sync thread looks at least this often.
inline constexpr auto kSignedInLook = std::chrono::seconds(1);
// The relay thread: one long poll of the relay's head at a time; a poll the relay held at
// least half that long was a real wait. Without a relay to poll it looks every 2 s.
inline constexpr auto kRelayPoll = std::chrono::seconds(25);
inline constexpr auto kRelayHeldPoll = std::chrono::milliseconds(12'500);
inline constexpr auto kRelayIdle = std::chrono::seconds(2);
inline constexpr auto kRelayPause = std::chrono::milliseconds(200);
inline constexpr auto kRelayFirstBackoff = std::chrono::seconds(5);
// The hosted account's devices are registered with each account store this often, and
// sooner again while the account is busy or not open.
inline constexpr auto kRegisterEvery = std::chrono::seconds(300);
inline constexpr auto kRegisterRetry = std::chrono::seconds(30);

using Target = std::pair<std::string, VaultSync>;  // vault id, its sync object

struct Plan {
  std::vector<Target> vaults;  // every vault with usable sync settings, in list order
  std::optional<Target> open;  // the target of open-vault rounds
  std::uint64_t generation = 0;
  std::map<std::string, std::string> names;  // vault id to display name
  vault::SharedVaultSlot vault_slot;
};

struct Schedule {
  // next_refresh: the next status refresh; change_check_at: the next look for a local change;
  // change_seen_at: when a local change was first seen since the last round; next_round: the
  // next periodic relay round; retry_at: no relay round before it (after a failed one).
  std::optional<Instant> next_refresh, change_check_at, change_seen_at, next_round, retry_at;
  std::uint64_t generation_seen = 0;
  std::map<std::string, Instant> asked;  // when the cloud drive was last asked for a vault's file
  std::uint32_t failures = 0;            // relay round failures in a row, saturating
  std::optional<Instant> next_registration;  // of the account's devices with the account stores
  // The relay keeps no copies for this connection yet: settled local changes start no round.
  bool held = false;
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

// The relay thread's next back-off after waiting `now`: twice the smaller of it and 30 s.
Clock::duration next_relay_backoff(Clock::duration now);
// Whether a local change first seen at `seen` has settled by `now`.
bool settled(Instant seen, Instant now);
// The scheduler's sleep: none due sleeps 30 s, else until the earliest, at least 200 ms.
Clock::duration sleep_for(Instant now, std::optional<Instant> earliest);

// Whether `vault` is the vault file of `target` (canonical paths, component by component).
bool same_vault(const vault::Vault& vault, const VaultSync& target);
::tovrel::sync::SameVault same_vault_check(const VaultSync& target);
// The state file of a sync object.
const std::filesystem::path& state_path(const VaultSync& target);
// How the relay ended the relay copies of the vault path of `relay`; none while it keeps them.
struct Shared;
std::optional<PathEnded> ended_of(Shared& shared, const ::tovrel::sync::RelaySync& relay);
// Whether a relay answer says that it keeps no relay copies for this path any more.
std::optional<PathEnded> ended_by(::tovrel::sync::SyncError error);
// Whether the slot holds a vault that is not locked.
bool is_unlocked(vault::VaultSlot& slot);
// What a failure line tells of the synced file of `target`.
sync_health::LogDetails log_details(const VaultSync& target);

// Tells the owner of a long sync failure: vault id, vault name, alert kind (see sync_health).
using Announce = std::function<void(const std::string&, const std::string&, std::uint8_t)>;

// What the hosted account does for relay-synced vaults on the sync thread; empty without an
// account session. Both may block on the account service and take the vault's relay sync.
struct AccountWork {
  // Registers the account's devices with the vault's account store (nothing for a team
  // relay); false when the account is busy or not open, to be asked again sooner.
  std::function<bool(const ::tovrel::sync::RelaySync&)> register_devices;
  // Whether the vault's account store was deleted by an account recovery.
  std::function<bool(const ::tovrel::sync::RelaySync&)> store_deleted;
};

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
  std::mutex health_mutex;
  sync_health::SyncHealth health;
  std::mutex notifier_mutex;
  Announce notifier;  // empty: no notification centre
  std::mutex ended_mutex;
  std::map<std::filesystem::path, PathEnded> ended;  // vault paths whose relay ended relay copies
  std::atomic<bool> stop = false;
  std::atomic<bool> remote_changed = false;
  std::mutex account_mutex;
  AccountWork account;

  // Recomputes every planned vault's status from its folder report or relay state.
  void refresh(Instant now);
  // Counts a round's result in the health log, and tells the owner of a long failure.
  void record(Instant now, const std::string& vault_id, const VaultSync& target,
              const ::tovrel::sync::SyncResult<::tovrel::sync::SyncOutcome>& result);
  void announce(const std::string& vault_id, std::uint8_t kind);
  // One round of the open vault and its bookkeeping in `schedule`.
  void sync_open(Instant now, Schedule& schedule, const std::string& vault_id, const VaultSync& target,
                 vault::VaultSlot& slot);
  // Marks this computer removed from the relay team.
  void show_removed(const std::string& vault_id);
  // Marks the vault's account store deleted by a recovery.
  void show_deleted(const std::string& vault_id);
  // Registers the account's devices with the store of every relay-synced vault when due.
  void register_devices(Instant now, Schedule& schedule);
  // Marks the vault's relay copies ended by the relay, and keeps its path in `ended`.
  void show_ended(const std::string& vault_id, const std::filesystem::path& vault_path, PathEnded how);
  // Asks the cloud drive for the folder files that wait for a download, at most once per 30 s.
  void ask_icloud_for_others(Instant now, Schedule& schedule, const std::optional<std::string>& except);
  void repaint();
  std::int64_t unix_now() const;
};

// The loop of "tovrel-sync" until `stop`: a round of the open vault when one is due (a new
// plan, a settled local change, a new relay head, the relay schedule, a changed folder
// file), the statuses of every syncing vault, and the cloud drive asked for waiting files.
void run(const std::shared_ptr<Shared>& shared);
// The loop of "tovrel-sync-relay" until `stop`: long-polls the relay for a new head of the
// open vault's relay copy, then sets `remote_changed` and wakes the sync thread; failed or
// too quick polls back off from 5 s to 60 s.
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
