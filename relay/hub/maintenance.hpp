// The store transactions and reads with which the hub keeps teams running: limits changes,
// vault-store deletion, idle suspension, device revocation and its retried removals, the
// end of runs a restart interrupted, team counts and the readiness check.
// Each runs in one `Store::tx` or `Store::with`; where two stores meet, the directory's
// lock comes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/audit/audit.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/directory/directory.hpp"
#include "relay/ids/ids.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::hub {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

// An open team's store and audit writer, as the hub holds them.
struct OpenStore {
  store::StoreHandle store;
  const audit::Audit* audit = nullptr;
};

// Changes a team's limits in the directory and records the change in the team's own audit:
// on the open team's store, or on its file opened for the purpose.
RelayResult<directory::TeamLimits> change_limits(directory::Directory& dir, const config::RelayConfig& config,
                                                 const ids::TeamId& team, const directory::TeamLimitsUpdate& update,
                                                 std::optional<OpenStore> open, std::uint64_t now);

RelayResult<ids::AuditId> delete_vault_store(directory::Directory& dir, const ids::TeamId& team,
                                             std::string_view actor, std::uint64_t now);

// True when the connect team is idle (no sync head, no activity after `cutoff`); unless
// `report_only` it is then suspended with reason idle. The caller closes the open team.
RelayResult<bool> suspend_idle(directory::Directory& dir, const config::RelayConfig& config, const ids::TeamId& team,
                               store::Store& team_store, std::uint64_t cutoff, bool report_only, std::uint64_t now);
// The idle test alone, on a team store's connection.
RelayResult<bool> team_is_idle(Connection& conn, std::uint64_t created_at, std::uint64_t cutoff);

// True when the team store holds a row that a maintenance pass acts on once its time comes
// (a waiting run, a question, a feed, a link or join not yet decided or not yet pruned).
RelayResult<bool> holds_timed_rows(Connection& conn);

// Revokes a device of a vault store; when the audited attempt fails it is made once more
// without the audit row.
RelayStatus revoke_in_store(store::Store& team_store, std::uint64_t store_device, std::uint64_t now,
                            std::string_view name, const audit::Audit& audit);

// Ends every run that waited for a key the restart lost, and every ready run.
RelayStatus end_ready_runs(store::Store& team_store, const audit::Audit& audit, std::uint64_t now);
// The same inside the caller's transaction.
RelayStatus end_ready_runs_on(Connection& conn, const audit::Audit& audit, std::uint64_t now);

struct TeamCounts {
  std::optional<std::uint64_t> last_audit_at;
  std::uint64_t sync_version = 0;
  std::uint64_t sync_size = 0;
  std::uint64_t open_questions = 0;
  std::uint64_t push_tokens = 0;
  std::uint64_t members = 0;
  std::uint64_t items = 0;
  std::uint64_t agents = 0;
};
RelayResult<TeamCounts> team_counts(store::Store& team_store, std::uint64_t now);
// True exactly when the engine's quick check says "ok"; an unreadable team table is an error.
RelayResult<bool> readiness(store::Store& team_store);

// Pending removals of devices from vault stores.
struct PendingRemoval {
  std::string team_id;
  std::uint64_t store_device = 0;
  std::string device_id;
  std::int64_t attempts = 0;
};
inline constexpr std::uint64_t kDueRemovalsPerPass = 100;
// 60 s shifted left by the attempts so far (at most 6 shifts), at most an hour.
std::int64_t removal_delay(std::int64_t attempts);
RelayResult<bool> removal_pending(directory::Directory& dir, std::string_view team, std::uint64_t store_device,
                                  std::string_view device_id);
RelayStatus clear_removal(directory::Directory& dir, std::string_view team, std::uint64_t store_device);
RelayResult<std::vector<PendingRemoval>> due_removals(directory::Directory& dir, std::uint64_t now);
RelayStatus settle_removal(directory::Directory& dir, bool applied, std::string_view team, std::uint64_t store_device,
                           std::int64_t attempts, std::uint64_t now);
RelayResult<std::vector<PendingRemoval>> team_removals(directory::Directory& dir, std::string_view team);
// Runs a removal's directory statements inside the caller's transaction.
RelayStatus queue_store_removal(Connection& conn, const PendingRemoval& removal, std::uint64_t now);

}  // namespace tovrel_relay::server::hub
