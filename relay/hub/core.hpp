// One open team of the relay: its store, audit log, run keys and change counter, and what
// keeps it within its limits: the request window of hosted teams, the count of agent
// requests in flight (`TeamSlotGuard`), the throttled "limit_reached" rows, the refusals
// that a hosted team's directory records instead of the team, and the closed flag.
// The hub builds one Core per open team; every request, the operator thread and the
// maintenance thread hold it shared for as long as they work with it, also after the team
// was taken out of service.
//
// Thread-safety: a Core is shared between threads. Its limits sit under a read-write lock,
// its counters are atomics, and the limit audit times have a mutex of their own that is
// taken after the team store's connection (callers of `limit_error_every` hold it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/audit/audit.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/device_sign_in/sign_in_state.hpp"
#include "relay/directory/team_limits.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/hub/notifier.hpp"
#include "relay/hub/poll_seats.hpp"
#include "relay/ids/ids.hpp"
#include "relay/rates/request_rate.hpp"
#include "relay/runkeys/run_keys.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::api {
struct SyncHeadView;
}

namespace tovrel_relay::server {

using directory::TeamKind;
using directory::TeamLimits;

// How full a Connect team's file is: below 90 %, up to below 98 %, 98 % and above.
enum class CapLevel : std::uint8_t { ok, near, full };
std::string_view cap_level_name(CapLevel level);

// An error and the seconds the client should wait before it tries again.
struct RetryError {
  error::RelayError error;
  std::uint64_t retry_after = 0;
};

// The relay-wide counters every Core shares, so the bounds on them hold across teams.
struct SharedCounters {
  std::shared_ptr<std::atomic<std::uint64_t>> transfers = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> polls = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> feed_polls = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// What the hub hands a new Core.
struct CoreParts {
  ids::TeamId id;
  std::string public_host;
  std::shared_ptr<const config::RelayConfig> config;
  store::StoreHandle store;
  audit::AuditHandle audit;
  SharedCounters counters;
  store::StoreHandle directory_store;
  audit::AuditHandle directory_audit;
  std::shared_ptr<const std::atomic<bool>> stop;
  TeamLimits limits;
  TeamKind kind = TeamKind::operator_;
  // Whether a device of an account team is still live in its vault store.
  std::shared_ptr<const devices::StoreDeviceCheck> store_devices;
};

// What the run service keeps of a team in memory (its proxy sessions and poll seats). The
// service makes it on first use; `Core::close` clears it.
class RunState {
 public:
  virtual ~RunState() = default;
  virtual void clear() = 0;
};

// What the feed service keeps of a team in memory (its devices' write times, read budgets,
// poll seats and last audited events). The service makes it on first use; it lives and
// ends with the core.
class FeedMemory {
 public:
  virtual ~FeedMemory() = default;
};

// The sync head as one poll read it for every poll that the same change woke (see the
// head poll of relay/sync_routes): `counter` is the notifier's count the read followed.
struct SharedHeadRead {
  std::uint64_t counter = 0;
  std::uint64_t since = 0;
  std::shared_ptr<const api::SyncHeadView> view;
};

class Core {
 public:
  // The request window of a hosted team allows `members` (at least 1) times this a minute.
  static constexpr std::uint64_t kRequestsPerMember = 300;

  explicit Core(CoreParts parts);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const ids::TeamId& id() const { return parts_.id; }
  const std::string& public_host() const { return parts_.public_host; }
  const config::RelayConfig& config() const { return *parts_.config; }
  const store::StoreHandle& store() const { return parts_.store; }
  audit::Audit& audit() const { return *parts_.audit; }
  const audit::AuditHandle& audit_handle() const { return parts_.audit; }
  const SharedCounters& counters() const { return parts_.counters; }
  TeamKind kind() const { return parts_.kind; }
  // The team's name. A team store never renames its team, so the first read is kept.
  error::RelayResult<std::string> team_name();
  bool hosted() const { return parts_.kind != TeamKind::operator_; }
  bool stopping() const { return parts_.stop && parts_.stop->load(); }
  hub::Notifier& notifier() { return notifier_; }
  runkeys::RunKeys& run_keys() { return run_keys_; }
  // The challenges and access tokens of the team's device sign-in, in memory only.
  devices::DeviceAuthState& device_auth() { return device_auth_; }
  // The team's run state, made by `make` when the team has none yet.
  RunState& run_state(const std::function<std::unique_ptr<RunState>()>& make);
  // The team's feed memory, made by `make` when the team has none yet.
  FeedMemory& feed_memory(const std::function<std::unique_ptr<FeedMemory>()>& make) const;
  // For an account team: nothing while the store device is live in the account directory.
  error::RelayStatus store_device_live(ids::DeviceId device) const;
  // Held by the sync services while they touch the snapshot files, and by the backup.
  std::mutex& sync_lock() { return sync_lock_; }
  // The seats of waiting long polls and the team's running snapshot transfers.
  hub::PollSeats& poll_seats() { return poll_seats_; }
  std::atomic<std::uint64_t>& transfers() { return transfers_; }
  std::mutex& head_read_mutex() { return head_read_mutex_; }
  SharedHeadRead& head_read() { return head_read_; }

  // Admits one authenticated request of the team; a hosted team's window is per minute.
  tovrel::Expected<void, RetryError> take_request(std::uint64_t now);
  // The "team_limit" error of `name`, with one "limit_reached" row per `period` seconds.
  error::RelayError limit_error_every(tovrel::sql::Connection& conn, std::uint64_t now, std::string_view name,
                                      std::uint64_t period);
  // A reached limit: audited in the team, or for a hosted team in the directory.
  error::RelayError outside_limit(std::uint64_t now, std::string_view name);
  // A refused request, throttled per key; a hosted team's goes to the directory.
  void outside_refusal(std::uint64_t now, std::string_view key, std::string_view action,
                       const tovrel::json::Json& detail);

  TeamLimits limits() const;
  void set_limits(const TeamLimits& limits);

  // Takes the team out of service: closed flag, long polls woken, run keys dropped.
  void close();
  bool closed() const { return closed_->load(); }
  // The closed flag itself, for work that outlives the request that queued it (push jobs).
  std::shared_ptr<const std::atomic<bool>> closed_flag() const { return closed_; }

  std::atomic<std::uint64_t>& agent_requests() { return agent_requests_; }
  std::atomic<std::uint64_t>& last_request() { return last_request_; }
  std::atomic<std::uint64_t>& last_maintained() { return last_maintained_; }
  // The store's write epoch when a maintenance pass last found nothing in it that comes due
  // with time (0: never): while the epoch stands and the store is closed, it needs no pass.
  std::atomic<std::uint64_t>& quiet_epoch() { return quiet_epoch_; }

  // The last cap warning of the team's file: its level and time.
  struct CapWarning {
    CapLevel level = CapLevel::ok;
    std::uint64_t at = 0;
  };
  std::mutex& cap_warning_mutex() { return cap_warning_mutex_; }
  CapWarning& cap_warning() { return cap_warning_; }

 private:
  friend class TeamSlotGuard;

  CoreParts parts_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  hub::Notifier notifier_;
  runkeys::RunKeys run_keys_;
  devices::DeviceAuthState device_auth_;
  std::mutex sync_lock_;
  hub::PollSeats poll_seats_;
  std::atomic<std::uint64_t> transfers_{0};
  std::mutex head_read_mutex_;
  SharedHeadRead head_read_;
  std::mutex run_state_mutex_;
  std::unique_ptr<RunState> run_state_;
  mutable std::mutex feed_memory_mutex_;
  mutable std::unique_ptr<FeedMemory> feed_memory_;
  mutable std::shared_mutex limits_mutex_;
  TeamLimits limits_;
  std::atomic<std::uint64_t> agent_requests_{0};
  hub::LimitRefusals limit_refusals_;
  connect::RequestRate request_window_;
  std::atomic<std::uint64_t> last_request_{0};
  std::atomic<std::uint64_t> last_maintained_{0};
  std::atomic<std::uint64_t> quiet_epoch_{0};
  std::mutex cap_warning_mutex_;
  CapWarning cap_warning_;
  std::mutex team_name_mutex_;
  std::optional<std::string> team_name_;
};

using CoreHandle = std::shared_ptr<Core>;

// One agent request of a team in flight; dropping it ends it.
class TeamSlotGuard {
 public:
  // A slot while the team's `agent_requests` limit allows one more; otherwise none, after
  // recording the limit (in the team's store, or as `outside_limit` says).
  static std::optional<TeamSlotGuard> take(const CoreHandle& team, std::uint64_t now, bool audit_in_team);

  TeamSlotGuard(TeamSlotGuard&& other) noexcept : team_(std::move(other.team_)) {}
  TeamSlotGuard& operator=(TeamSlotGuard&&) = delete;
  TeamSlotGuard(const TeamSlotGuard&) = delete;
  ~TeamSlotGuard();

  const CoreHandle& team() const { return team_; }

 private:
  explicit TeamSlotGuard(CoreHandle team) : team_(std::move(team)) {}
  CoreHandle team_;
};

// The team file's use: bytes in use, and for a Connect team its cap and level.
struct FileUse {
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> cap_bytes;
  std::optional<CapLevel> level;
};
error::RelayResult<FileUse> file_use(Core& team);
// The level of the file, with a warning on standard error when a Connect team's file
// reaches a higher level, or stays near or full for another hour.
error::RelayResult<CapLevel> watch_cap(Core& team, std::uint64_t now);

}  // namespace tovrel_relay::server
