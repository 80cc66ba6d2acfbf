/*
 * Lists the open suggestions with their items and settles the owner's answers to them. An answer
 * runs under a guard, is matched against the stored correction and may need a proof, a rule that
 * answer_needs_check shares so that a caller can ask beforehand. The remaining methods read
 * statistics and scopes or remove single rows, turning vault errors into model errors. Most work
 * goes through a guard from unlocked; removing a scope instead runs one SQL statement on the slot.
 */
#include "owner/store_session/corrections.hpp"

#include <map>

#include "owner/store_session/declarations.hpp"
#include "owner/store_session/direct_statement.hpp"
#include "owner/store_session/item_reading.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/declarations/suggestions.hpp"
#include "vault/learning_store/bouncer_scopes.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;
using vault::agents::Environment;
using vault::agent_items::Correction;
using vault::agent_items::CorrectionClause;
using vault::agent_items::CorrectionState;

// Only production keeps the bouncer at its most careful whatever the item was.
bool answer_allowed_without_check(Vault& vault, std::int64_t correction, bool ignore,
                                  std::optional<Environment> given) {
  // A given environment decides alone: Production passes, any other needs the check, and ignore
  // plays no part. Without one the vault judges what the correction would do.
  if (given) return *given == Environment::Production;
  return !vault.needs_owner_check_for_correction(correction, ignore);
}

}  // namespace

// Joins the corrections with one listing of all items instead of reading each item, and falls back
// to single reads for items the listing lacks. The result keeps the order of the corrections.
ModelResult<std::vector<Suggestion>> OwnerSession::open_suggestions() {
  std::vector<Correction> open;
  {
    // The block drops the guard before search runs, so the corrections are moved out of it first.
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto read = (*guard)->query_corrections(CorrectionClause::Open);
    if (!read) return std::unexpected(map_err(read.error()));
    open = std::move(*read);
  }
  if (open.empty()) return std::vector<Suggestion>();
  auto rows = search("");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::int64_t, OwnerSummary> by_id;
  for (auto& row : *rows) by_id.emplace(row.id, std::move(row));

  std::vector<Suggestion> out;
  for (auto& correction : open) {
    auto found = by_id.find(correction.item_id);
    if (found != by_id.end()) {
      // The summary is copied, not moved, because several corrections can name the same item.
      out.push_back(Suggestion{std::move(correction), found->second});
      continue;
    }
    // The listing stops at its first 1,000 items; an item beyond it is read on its own,
    // so that only a correction whose item is gone is left out.
    auto guard = unlocked();
    // The guard is taken anew for each such item, so a vault locked in the meantime ends the call
    // with an error.
    if (!guard) return std::unexpected(guard.error());
    auto stored = (*guard)->details(correction.item_id);
    if (!stored) {
      // An item deleted since its correction was made is skipped; any other error fails the whole
      // call rather than shortening the list unnoticed.
      if (stored.error() == VaultErrorKind::NotFound) continue;
      return std::unexpected(map_err(stored.error()));
    }
    auto row = row_in(**guard, vault::ItemSummary{stored->title, stored->id, stored->revision, stored->kind});
    if (!row) return std::unexpected(row.error());
    out.push_back(Suggestion{std::move(correction), std::move(*row)});
  }
  return out;
}

// Returns the environment the answer leads to, which can be empty. A given proof must be for the
// agent settings of this item; without one, only answers that keep the bouncer as careful go
// through.
ModelResult<std::optional<Environment>> OwnerSession::answer_correction(std::int64_t correction, std::int64_t item,
                                                                        bool ignore,
                                                                        std::optional<Environment> environment,
                                                                        std::optional<OwnerProof> proof) {
  const bool checked = proof.has_value();
  auto guard = checked ? unlocked_for(std::move(*proof), act::ChangeItemAgentSettings{static_cast<std::uint64_t>(item)})
                       : unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (item < 1) return std::unexpected(invalid_input());
  auto rows = (*guard)->query_corrections(CorrectionClause::ById, correction);
  if (!rows) return std::unexpected(map_err(rows.error()));
  // Points into rows, which has to stay alive and unchanged until the last use below.
  const Correction* open = nullptr;
  for (const auto& row : *rows) {
    // The item is compared too, since the proof covers only that item: otherwise a proof for one
    // item could settle another's correction.
    if (row.id == correction && row.item_id == item && row.state == CorrectionState::Open) open = &row;
  }
  if (!open) return std::unexpected(fail("conflict", "The suggestion no longer waits. Nothing changed."));
  // Worked out before settling, while the correction is still as it was read. The owner's choice
  // goes before the suggested one.
  const auto leads_to = environment ? environment : suggestion_environment(*open, ignore);
  if (!checked && !answer_allowed_without_check(**guard, correction, ignore, environment)) {
    return std::unexpected(fail("owner_check_required",
                                "This answer makes the bouncer less careful. It needs the passphrase."));
  }
  if (auto settled = (*guard)->settle_correction(correction, ignore); !settled) {
    return std::unexpected(map_err(settled.error()));
  }
  // Without a given environment, settling is the only write and the correction itself determines
  // the result.
  if (environment) {
    if (auto set = (*guard)->set_declaration_environment(item, *environment); !set) {
      return std::unexpected(map_err(set.error()));
    }
  }
  return leads_to;
}

// Reads the slot under its mutex rather than through a guard. With no open vault it answers true,
// so a caller expects to need the check.
bool OwnerSession::answer_needs_check(std::int64_t correction, bool ignore,
                                      std::optional<Environment> environment) const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault) return true;
  return !answer_allowed_without_check(*slot_->vault, correction, ignore, environment);
}

ModelResult<vault::suggestions::SuggestionStats> OwnerSession::suggestion_stats() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto stats = (*guard)->suggestion_stats();
  if (!stats) return std::unexpected(map_err(stats.error()));
  return std::move(*stats);
}

ModelResult<std::vector<vault::bouncer_scopes::EvaluationScope>> OwnerSession::evaluation_scopes(std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (item < 1) return std::unexpected(invalid_input());
  auto scopes = (*guard)->evaluation_scopes(static_cast<std::uint64_t>(item));
  if (!scopes) return std::unexpected(map_err(scopes.error()));
  return std::move(*scopes);
}

// Gives false, not an error, when no scope has this id. No guard is held here, since run_direct
// works on the slot itself.
ModelResult<bool> OwnerSession::remove_evaluation_scope(std::int64_t scope) {
  if (is_locked()) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  if (scope < 1) return std::unexpected(invalid_input());
  auto removed = run_direct(slot_, "DELETE FROM bouncer_scope WHERE id = ?1",
                            [&](auto& statement) { statement.bind(1, scope); });
  if (!removed) return std::unexpected(removed.error());
  return *removed > 0;
}

// Only the entry of kind Only is removed; false means the item was not on the agent's list.
ModelResult<bool> OwnerSession::remove_listed_item(std::int64_t agent, std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto removed = (*guard)->remove_agent_exception(agent, item, vault::exceptions::ExceptionKind::Only);
  if (!removed) return std::unexpected(map_err(removed.error()));
  return *removed;
}

}  // namespace tovrel::owner::owner_store
