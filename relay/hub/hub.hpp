// The team hub: the relay's one owner of every team store. It locks the data directory,
// opens the directory "relay.db" and the store of every team it serves, keeps one shared
// `Core` per open team, and finds a team by id or by a bearer token. It also takes teams
// out of service and back (suspend, resume, delete with draining), changes their limits,
// lists them, and reports whether every active team can be served.
//
// Thread-safety: one Hub per relay, shared by every serving thread. Its maps each have a
// lock of their own, held for one map access and never nested; no hub lock is held across
// database work. Lookups share a Core under a read lock and never touch a database.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/core.hpp"
#include "relay/hub/maintenance.hpp"
#include "relay/ids/ids.hpp"
#include "relay/rates/client_failures.hpp"
#include "relay/rates/request_rate.hpp"
#include "relay/records_api/team_creation.hpp"

namespace tovrel_relay::server::tunnel {
class Broker;
}

namespace tovrel_relay::server::hub {

using error::RelayResult;
using error::RelayStatus;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

using audit::report;  // the hub's own lines; every other caller names audit::report

// Creates the data directory and takes the exclusive lock of its "relay.lock".
RelayResult<tovrel::files::UniqueFd> lock_data_dir(const config::RelayConfig& config);
// Completes the file moves of team migrations that a stop interrupted.
void finish_migration(const config::RelayConfig& config, const std::vector<directory::TeamRow>& rows);
// Deletes the team files that no directory row names.
void sweep_orphans(const config::RelayConfig& config, const std::vector<ids::TeamId>& known);
// Deletes a team's store file, its journal and migration copies, and its snapshot folder.
RelayStatus remove_team_file(const config::RelayConfig& config, const ids::TeamId& team);
// The largest size of a team's file; none for operator teams.
std::optional<std::uint64_t> file_cap(TeamKind kind, const TeamLimits& limits);

// One team as the operator's "teams" lists it.
struct TeamInfo {
  directory::TeamRow row;
  bool open = false;
  std::optional<TeamCounts> figures;
  std::optional<FileUse> file;

  // The JSON object, members in name order.
  tovrel::json::Json to_json() const;
};

// What a connect sweep did, or in a dry run would do.
struct SweepReport {
  static constexpr std::uint64_t kActionLimit = 10;
  bool dry_run = false;
  bool capped = false;
  std::vector<ids::TeamId> suspended;
  std::vector<ids::TeamId> deleted;
  std::vector<std::pair<ids::TeamId, std::string>> failed;  // the team and the error's message

  std::size_t actions() const { return suspended.size() + deleted.size() + failed.size(); }
  tovrel::json::OrderedJson to_json() const;
};

// A copied file of a backup: its path inside the backup ("/"-separated), on disk, its size.
struct BackupFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// A new team's ids: the team, its owner member and the owner's first device.
struct CreatedTeam {
  ids::TeamId team;
  ids::MemberId member;
  ids::DeviceId device;
};

// A vault store to make: its owner account, first device, vault, name and chosen id.
struct NewVaultStore {
  std::string_view account_id;
  std::string_view device_id;
  std::span<const std::uint8_t> public_key;
  std::string_view vault_id;
  std::string_view name;
  const ids::TeamId& store;
};
// The account service's part of a store change, run on the directory's transaction.
using AccountPart = std::function<RelayStatus(tovrel::sql::Connection&)>;
using JoinCheck = std::function<RelayResult<bool>(tovrel::sql::Connection&)>;

// conflict "That store id is taken. Make a new id and sign its entry again."
tovrel::Error store_id_taken_error();

class Hub {
 public:
  // Draining is checked this often, for at most this long.
  static constexpr std::chrono::milliseconds kDrainPoll{100};
  static constexpr std::chrono::seconds kDrainLimit{10};
  // Team stores are opened by at most this many threads.
  static constexpr unsigned kMaxOpeners = 8;

  static RelayResult<std::shared_ptr<Hub>> open(config::RelayConfig config, StopFlag stop);

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const config::RelayConfig& config() const { return *config_; }
  directory::Directory& directory() { return directory_; }
  const StopFlag& stop() const { return stop_; }
  const std::string& public_host() const { return public_host_; }
  connect::PrefixLimiter& prefixes() { return prefixes_; }
  oauth::ClientFailures& oauth_failures() { return oauth_failures_; }
  // The account service installs here whether a vault store's device is still live.
  devices::StoreDeviceCheck& store_devices() { return *store_devices_; }

  // Opens a directory row's store and registers it.
  RelayResult<CoreHandle> open_team(const directory::TeamRow& row);
  // Makes the Core of an opened store (file cap, page cache, interrupted runs, and for a vault
  // store the device removals queued for it, unless `removals_queued` says there are none) and
  // serves it.
  RelayResult<CoreHandle> register_team(const ids::TeamId& team, store::StoreHandle store, const TeamLimits& limits,
                                        TeamKind kind, bool removals_queued = true);

  // The open team, or null.
  CoreHandle team(const ids::TeamId& team) const;
  std::vector<CoreHandle> all() const;
  // The open team a bearer token belongs to, or null; a member or agent token without a
  // team id belongs to the team migrated from a relay before teams.
  CoreHandle for_token(std::string_view token) const;
  // The account of a vault store; none for other teams and unknown ids. The account
  // service's routes ask it once they land.
  RelayResult<std::optional<std::string>> account_of_team(const ids::TeamId& team);
  // Closes every open team and releases the data directory's lock; a second call does
  // nothing more.
  void close_all();

  RelayStatus suspend(const ids::TeamId& team, std::uint64_t now);
  RelayStatus resume(const ids::TeamId& team, std::uint64_t now);
  // Removes a suspended, drained team; true when its connect key was freed.
  RelayResult<bool> delete_team(const ids::TeamId& team, bool free_connect_key, std::uint64_t now);
  // Returns once no request holds the team any more, or fails after 10 seconds.
  RelayStatus wait_for_drained(const ids::TeamId& team);
  // The stored limits, or with an update the new ones (directory, open Core and file cap).
  RelayResult<TeamLimits> limits(const ids::TeamId& team, const std::optional<directory::TeamLimitsUpdate>& update,
                                 std::uint64_t now);
  RelayResult<std::vector<TeamInfo>> team_infos(std::uint64_t now);
  RelayResult<tovrel::json::Json> readiness();

  // A team from a one-time team code, owned by the signing device (node mode).
  RelayResult<CreatedTeam> create_team(const api::TeamCreate& request, std::uint64_t now);
  // A team for the desktop app's own device, and a personal team without a device; the
  // embedded node's operations reach them once the embedded node lands.
  RelayResult<std::pair<ids::TeamId, ids::DeviceId>> create_device_team(std::string_view team_name,
                                                                        std::string_view device_name,
                                                                        std::string_view public_key,
                                                                        std::uint64_t now);
  RelayResult<ids::TeamId> create_personal_team(std::string_view team_name, std::uint64_t now);

  // The edge routes of the front door reach the connect operations below.
  // A one-minute nonce for a connect recovery: {"expires_at", "nonce", "origin"}.
  RelayResult<tovrel::json::OrderedJson> connect_challenge(std::string_view public_key, std::uint64_t now);
  // A Connect team from a signed statement, or the team that key owns when it recovers.
  RelayResult<CreatedTeam> create_connect_team(const api::ConnectCreate& request, std::string_view client_prefix,
                                               std::uint64_t now);
  // The throttled directory row of a creation refused for capacity.
  void connect_refused(std::uint64_t now, std::string_view code, std::string_view reason);

  // Vault stores of the hosted accounts: their creation, devices and removal, and the queue
  // of devices to remove from their files. The account service decides who may be in a
  // store; its checks run inside the directory transactions given here.
  // A new store with its first device; the id of the store, or of the store of the same
  // owner and vault that a concurrent creation made first.
  RelayResult<ids::TeamId> create_vault_store(const NewVaultStore& request, const AccountPart& account_part,
                                              std::uint64_t now);
  // Adds a device to an open store; its number in the store. `may_join` decides inside the
  // directory transaction, and a device it refuses leaves the store again.
  RelayResult<std::uint64_t> add_store_device(const ids::TeamId& store, std::string_view account_id,
                                              std::string_view device_id, std::span<const std::uint8_t> public_key,
                                              const JoinCheck& may_join, std::uint64_t now);
  RelayStatus delete_vault_store(const ids::TeamId& store, std::string_view actor, std::uint64_t now);
  // Applies removals whose stores are open now; the number applied.
  std::size_t apply_removals(const std::vector<PendingRemoval>& removals, std::uint64_t now);
  // Applies one removal to an open store (under the store lock); true when its row is gone.
  bool apply_removal(Core& store, const PendingRemoval& removal, std::uint64_t now);
  // The retry pass over due removals, at most 100; the number applied, or the first failed
  // directory write. The account maintenance of the maintenance pass runs it once the
  // account service lands.
  RelayResult<std::size_t> retry_store_removals(std::uint64_t now);

  // Suspends connect teams idle for `idle_days` and archives and deletes those suspended
  // idle for `delete_days`; at most ten actions a run.
  RelayResult<SweepReport> connect_sweep(std::uint64_t idle_days, std::uint64_t delete_days, bool dry_run,
                                         std::uint64_t now);
  // A complete copy of the relay in the backup folder, published under its name only when
  // complete; the manifest.
  RelayResult<tovrel::json::Json> backup(std::uint64_t now);
  // Copies the team's snapshot files into the backup's staging folder.
  RelayResult<std::vector<BackupFile>> copy_snapshots(const ids::TeamId& team, const std::filesystem::path& staging);

  // The relay's tunnel broker, set once in the relay's life when the tunnel starts; null
  // while no tunnel runs.
  bool set_broker(std::shared_ptr<const tunnel::Broker> broker) {
    std::lock_guard lock(broker_mutex_);
    if (broker_) return false;
    broker_ = std::move(broker);
    return true;
  }
  std::shared_ptr<const tunnel::Broker> broker() const {
    std::lock_guard lock(broker_mutex_);
    return broker_;
  }

  // Whether a service above the hub (the push worker) still holds work of a team: a team
  // is drained only when it holds none. Installed once at start.
  using TeamWork = std::function<bool(const ids::TeamId&)>;
  void set_team_work(TeamWork work) {
    std::lock_guard lock(broker_mutex_);
    team_work_ = std::move(work);
  }
  // The push service's status for the readiness report (mode off without one). Installed once at start.
  using PushStatus = std::function<tovrel::json::Json()>;
  void set_push_status(PushStatus status) {
    std::lock_guard lock(broker_mutex_);
    push_status_ = std::move(status);
  }

 private:
  Hub(std::shared_ptr<const config::RelayConfig> config, directory::Directory directory, StopFlag stop,
      tovrel::files::UniqueFd lock_file);

  void open_rows(const std::vector<const directory::TeamRow*>& rows);
  // The queued device removals of stores that open on demand, read in one pass: those stores
  // open now and apply them.
  void apply_removals_at_start();
  // The deletion half of the connect sweep: drained, archived, checked, deleted.
  RelayStatus archive_and_delete(const directory::TeamRow& row, std::uint64_t idle_cut, std::uint64_t now);
  RelayStatus apply_queued_removals(const ids::TeamId& team, store::Store& store, audit::Audit& audit,
                                    std::uint64_t now);
  // The open Core, else one still alive in `draining`.
  CoreHandle live_core(const ids::TeamId& team) const;
  RelayResult<directory::TeamRow> row_of(const ids::TeamId& team);
  CoreHandle take_out(const ids::TeamId& team);
  void put_draining(const CoreHandle& core);
  void drop_draining(const ids::TeamId& team);

  std::shared_ptr<const config::RelayConfig> config_;
  directory::Directory directory_;
  mutable std::shared_mutex teams_mutex_;
  std::unordered_map<ids::TeamId, CoreHandle> teams_;
  mutable std::shared_mutex legacy_mutex_;
  std::optional<ids::TeamId> legacy_team_;
  std::string public_host_;
  StopFlag stop_;
  mutable std::mutex draining_mutex_;
  std::unordered_map<ids::TeamId, std::weak_ptr<Core>> draining_;
  std::mutex lock_file_mutex_;
  std::optional<tovrel::files::UniqueFd> lock_file_;
  SharedCounters counters_;
  connect::PrefixLimiter prefixes_;
  struct Challenge {
    std::array<std::uint8_t, 32> key_hash{};
    std::uint64_t expires_at = 0;
  };
  std::mutex challenges_mutex_;
  std::unordered_map<std::string, Challenge> challenges_;
  connect::RequestRate challenge_rate_;
  // Serialises changes of vault-store membership.
  std::mutex store_lock_;
  mutable std::mutex broker_mutex_;
  std::shared_ptr<const tunnel::Broker> broker_;
  TeamWork team_work_;
  PushStatus push_status_;
  std::shared_ptr<devices::StoreDeviceCheck> store_devices_ = std::make_shared<devices::StoreDeviceCheck>();
  // The OAuth token endpoint's bad grants per client, for the relay's life.
  oauth::ClientFailures oauth_failures_;
  // The rule packs, push worker and account service join the hub with their services.
};

using HubHandle = std::shared_ptr<Hub>;

}  // namespace tovrel_relay::server::hub
