// The runs of a team store: the run row and its lenient reader, the settle that applies a
// run's expiry whenever it is read, the views shown to agents and approvers, denial, the
// agent's long poll on its run, the upkeep that expires overdue runs, and the step of every
// revocation that ends the proxy sessions it touches. A run is pending until the owner's
// host releases or denies it, or until it times out; nothing changes a denied, timed out
// or ended run. Every change of a run notifies the team after its commit.
//
// Thread-safety: each operation runs in one transaction of the team store (or inside the
// caller's), taking the team's session table only after the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/admin/revocations.hpp"
#include "relay/hub/core.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/approvals.hpp"
#include "relay/records_api/runs.hpp"

namespace tovrel_relay::server::approvals {

using tovrel::sql::Connection;

struct RunRow {
  ids::RunId id;
  ids::AgentId agent_id;
  ids::MemberId member_id;
  std::vector<ids::ItemId> items;
  std::vector<std::string> command;
  std::string purpose;
  std::optional<std::string> user_request;
  std::optional<std::string> cwd;
  std::uint64_t ttl_secs = 0;
  std::vector<std::string> flags;
  std::string note;
  api::RunStatus status = api::RunStatus::pending;
  std::optional<api::DecidedBy> decided_by;
  std::optional<ids::MemberId> approver_id;
  std::optional<std::string> code;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> decided_at;
  std::optional<std::uint64_t> session_expires_at;
};

// The run columns in the order every read selects them.
inline constexpr std::string_view kRunColumns =
    "SELECT id, agent_id, member_id, items, command, purpose, user_request, cwd, ttl_secs, flags, note, status, "
    "decided_by, approver_id, code, created_at, expires_at, decided_at, session_expires_at";

inline constexpr std::string_view kInvalidatedNote = "The agent or its access changed while the run waited.";
// A pending run that its agent ended before any decision.
inline constexpr std::string_view kWithdrawnCode = "run_withdrawn";
inline constexpr std::string_view kWithdrawnNote = "Withdrawn by its agent before a decision.";

api::RunStatus parse_status(std::string_view word);
std::optional<api::DecidedBy> parse_decided(std::string_view word);
RunRow run_from_row(tovrel::sql::Statement& row);

error::RelayResult<ids::RunId> insert_run(Connection& conn, const RunRow& run);
error::RelayResult<std::optional<RunRow>> load_run(Connection& conn, ids::RunId run);
// Pending runs that have not passed their wait, in id order.
error::RelayResult<std::vector<RunRow>> pending_runs(Connection& conn, std::uint64_t now);
error::RelayResult<std::string> agent_name(Connection& conn, ids::AgentId agent);
// A deny reason trimmed; blank reads as none; over 500 bytes or with NUL refused.
error::RelayResult<std::optional<std::string>> checked_reason(const std::optional<std::string>& reason);

// Applies the run's expiry: a pending run past its wait times out, a ready run without a
// live session ends. The row as it now stands.
error::RelayResult<RunRow> settle(Core& core, Connection& conn, RunRow run, std::uint64_t now);
error::RelayResult<api::RunView> run_view(Core& core, Connection& conn, const RunRow& run, bool with_session,
                                          std::uint64_t now);
// GET "/v1/approvals": the pending runs, after the upkeep.
error::RelayResult<api::ApprovalList> list(Core& core, std::uint64_t now);

enum class DeniedBy { Approver, Host, EmbeddedHost };
struct Denier {
  DeniedBy by = DeniedBy::EmbeddedHost;
  ids::MemberId member;    // the approver, or the owner on its host
  std::string member_name;
  // Checks the caller again inside the transaction; none for the embedded host.
  std::function<error::RelayStatus(Connection&)> recheck;
};
error::RelayResult<api::RunView> deny(Core& core, const Denier& denier, ids::RunId run,
                                      const std::optional<std::string>& reason, std::uint64_t now);

// The refusal of an answer to a run that no longer waits ("run_not_pending"), saying why:
// timed out, withdrawn, already decided or ended; nothing was released or opened.
error::RelayError not_waiting(const RunRow& run);

// The refusal of the relay's approve route: the keys are on the owner's host.
error::RelayError approve_on_host();

// The agent's poll of its run, waiting up to `wait` seconds while the run is pending.
error::RelayResult<api::RunView> get_run(Core& core, ids::AgentId agent, ids::RunId run, std::uint64_t wait,
                                         std::uint64_t now);

// The agent's run is over on its side (its command exited, or it gave up waiting): a ready
// run ends, its proxy session with it, and the audit forgets the run's values; a pending run
// is withdrawn (ended, "run_withdrawn"), so a later release opens nothing. The run as it now
// stands; a run already decided stays as it was.
error::RelayResult<api::RunView> end_run(Core& core, ids::AgentId agent, ids::RunId run, std::uint64_t now);

// Expires overdue runs and drops the keys of runs that no longer wait: one transaction.
error::RelayStatus maintenance(Core& core, std::uint64_t now);

// The run service's part of every revocation (installed as team administration's session
// ender): ends the ready proxy sessions that the pick selects, inside the caller's transaction.
error::RelayStatus end_picked_sessions(Core& core, Connection& conn, std::uint64_t now, std::string_view reason,
                                       const admin::RunPick& pick);

}  // namespace tovrel_relay::server::approvals
