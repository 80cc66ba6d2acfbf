// The owner's side of agents' access requests, their named operations, the remembered
// patterns, stricter denials and the decision records.
#include <fmt/format.h>

#include "owner/store_session/direct_statement.hpp"
#include "owner/store_session/folder_placement.hpp"
#include "owner/store_session/grant_errors.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/access.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;

constexpr std::int64_t kAccessRequestsListed = 100;
constexpr std::string_view kNotOpen = "The request is not open any more.";

}  // namespace

ModelResult<std::vector<vault::access::AccessRequest>> OwnerSession::access_requests(bool open_only) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto rows = (*guard)->query_requests(std::nullopt, open_only, kAccessRequestsListed);
  if (!rows) return std::unexpected(map_err(rows.error()));
  return std::move(*rows);
}

ModelStatus OwnerSession::grant_access_request(std::int64_t request, std::optional<std::string_view> project_dir,
                                               bool bouncer, OwnerProof proof) {
  auto place = checked_place(project_dir);
  if (!place) return std::unexpected(place.error());
  std::pair<std::int64_t, std::int64_t> target;
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto open = (*guard)->open_request_target(request);
    if (!open) return std::unexpected(fail("not_found", kNotOpen));
    target = *open;
  }
  // The proof names exactly the agent, item and place that the grant below writes.
  const auto where = *place ? vault::agents::GrantPlace::project_dir(**place) : vault::agents::GrantPlace::any_folder();
  const OwnerAction action = act::GrantExactRequest{static_cast<std::uint64_t>(target.first),
                                                    static_cast<std::uint64_t>(target.second),
                                                    static_cast<std::uint64_t>(request), where,
                                                    static_cast<std::uint8_t>(bouncer ? 1 : 0)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  const std::vector<std::uint64_t> items{static_cast<std::uint64_t>(target.second)};
  std::optional<std::string_view> dir;
  if (*place) dir = **place;
  if (auto granted = (*guard)->set_exec_grants_for_request(target.first, items, dir, bouncer, request); !granted) {
    return std::unexpected(map_exec_grant_err(granted.error()));
  }
  return {};
}

ModelStatus OwnerSession::deny_access_request(std::int64_t request) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto denied = (*guard)->deny_access_request(request); !denied) return std::unexpected(map_err(denied.error()));
  return {};
}

ModelStatus OwnerSession::allow_operation(std::int64_t agent, std::int64_t item, std::string_view operation,
                                          OwnerProof proof) {
  const OwnerAction action = act::ChangeAgentAccess{static_cast<std::uint64_t>(agent), static_cast<std::uint64_t>(item)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  if (auto set = (*guard)->set_grant(agent, item, operation, true); !set) return std::unexpected(map_err(set.error()));
  return {};
}

ModelStatus OwnerSession::remove_operation(std::int64_t agent, std::int64_t item, std::string_view operation) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto set = (*guard)->set_grant(agent, item, operation, false); !set) return std::unexpected(map_err(set.error()));
  return {};
}

ModelResult<std::vector<vault::learning::PatternRecord>> OwnerSession::patterns() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto rows = (*guard)->patterns();
  if (!rows) return std::unexpected(map_err(rows.error()));
  return std::move(*rows);
}

ModelStatus OwnerSession::remove_pattern(std::int64_t pattern) {
  if (is_locked()) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  if (pattern < 1) return std::unexpected(invalid_input());
  auto removed = run_direct(slot_, "DELETE FROM remembered_pattern WHERE id = ?1",
                            [&](auto& statement) { statement.bind(1, pattern); });
  if (!removed) return std::unexpected(removed.error());
  if (*removed == 0) return std::unexpected(map_err(vault::VaultError(VaultErrorKind::NotFound)));
  return {};
}

ModelResult<bool> OwnerSession::deny_stricter(ApprovalQueue& queue, std::uint64_t question, std::uint8_t strictness) {
  if (strictness > 2) return std::unexpected(invalid_input());
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto handled = queue.deny_stricter(question, static_cast<broker::approvals::StricterMode>(strictness), **guard);
  if (!handled) {
    if (handled.error() == VaultErrorKind::InvalidInput) {
      return std::unexpected(
          fail("invalid_input", "Tovrel does not know the agent of this question. Nothing changed. Use Deny."));
    }
    return std::unexpected(map_err(handled.error()));
  }
  return *handled;
}

ModelResult<std::optional<vault::learning::DecisionRecord>> OwnerSession::decision_record(std::uint64_t decision) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto record = (*guard)->decision(decision);
  if (!record) return std::unexpected(map_err(record.error()));
  return std::move(*record);
}

ModelResult<vault::WeekCounts> OwnerSession::week_counts() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto counts = (*guard)->week_counts(static_cast<std::int64_t>(unix_now()));
  if (!counts) return std::unexpected(map_err(counts.error()));
  return *counts;
}

}  // namespace tovrel::owner::owner_store
