/*
 * Moves a vault's synced copy from a team relay to a store account in steps that can be resumed. A
 * small JSON record beside the sync state file tells how far a move got: Pushed means the store
 * has a copy, OldDeleted that the relay's copy is gone. `this` is the relay side and `target` the
 * store side, each with its own run lock. A run merges, pushes to the store, deletes the old copy,
 * and then turns on sync through the store. With a Pushed record it goes through all of that
 * again; with OldDeleted just the last step is left.
 */
#include "sync/relay_client/move.hpp"

#include <array>
#include <mutex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "sync/relay_client/pass.hpp"
#include "sync/relay_sync.hpp"
#include "sync/state.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay::connect {
namespace {

// The order is fixed: parse_move reads values by their index here, while move_text writes the keys
// by name. A new field needs a change in this list and in both functions.
constexpr std::array<std::string_view, 6> kFields = {"step", "vault_id", "connect_url", "team_id", "old_url",
                                                     "old_team_id"};
// These two words are stored on disk. If one were renamed, parse_move would reject a record left
// by an earlier run, and the pending move would look as if it had never begun.
constexpr std::string_view kPushed = "pushed";
constexpr std::string_view kOldDeleted = "old_deleted";
// A move record is six short texts; anything longer is not one.
constexpr std::size_t kMaxMoveFile = 64 * 1024;

}  // namespace

std::filesystem::path move_path(const std::filesystem::path& state_path) {
  std::filesystem::path out = state_path;
  // Only the last extension is replaced, so "sync.json" gives "sync.move.json" in the same folder.
  out.replace_extension("move.json");
  return out;
}

std::string move_text(const MoveRecord& r) {
  json::OrderedJson out = json::OrderedJson::object();
  out["step"] = r.step == MoveStep::Pushed ? kPushed : kOldDeleted;
  out["vault_id"] = r.vault_id;
  out["connect_url"] = r.connect_url;
  out["team_id"] = r.team_id;
  out["old_url"] = r.old_url;
  out["old_team_id"] = r.old_team_id;
  return out.dump(2);
}

std::optional<MoveRecord> parse_move(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // Exactly six members, and the loop then finds each known key, so an unknown key cannot slip in.
  // A missing or non-string field rejects the whole record; an empty string is accepted.
  if (!parsed || !parsed->is_object() || parsed->size() != kFields.size()) return std::nullopt;
  std::array<std::string, 6> values;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto found = parsed->find(kFields[i]);
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    values[i] = found->get<std::string>();
  }
  MoveRecord r;
  if (values[0] == kPushed) r.step = MoveStep::Pushed;
  else if (values[0] == kOldDeleted) r.step = MoveStep::OldDeleted;
  else return std::nullopt;
  r.vault_id = std::move(values[1]);
  r.connect_url = std::move(values[2]);
  r.team_id = std::move(values[3]);
  r.old_url = std::move(values[4]);
  r.old_team_id = std::move(values[5]);
  return r;
}

}  // namespace tovrel::sync::relay::connect

namespace tovrel::sync {

namespace store = relay::connect;
using store::MoveFailure;
using store::MoveRecord;
using store::MoveResult;
using store::MoveStep;
using store::StoreError;
using store::StoreResult;
using vault::VaultErrorKind;

namespace {

// `step` tells the caller how far the move got; none means that no earlier record was found and
// the push has not been completed.
std::unexpected<MoveFailure> stopped_at(StoreError error, std::optional<MoveStep> step) {
  return std::unexpected(MoveFailure{std::move(error), step});
}

StoreError locked() { return StoreError(SyncError::vault(VaultErrorKind::Locked)); }

}  // namespace

std::optional<MoveRecord> RelaySync::pending_move() const {
  auto text = files::read_text_file(store::move_path(config_.state_path), store::kMaxMoveFile);
  // A file that is absent, unreadable or too long counts as no pending move, and so does one that
  // parse_move rejects.
  if (!text) return std::nullopt;
  return store::parse_move(*text);
}

SyncStatus RelaySync::write_move(const MoveRecord& record) const {
  return state::write_text(store::move_path(config_.state_path), store::move_text(record));
}

void RelaySync::clear_move() const { (void)state::remove(store::move_path(config_.state_path)); }

// Takes back a move whose old copy still exists by deleting the store's copy, then the record.
StoreResult<void> RelaySync::undo_move(store::StoreAccount& account) const {
  auto record = pending_move();
  if (!record) return std::unexpected(StoreError(StoreError::Kind::NoRelayCopy));
  // The team relay's copy is gone: only finishing the move keeps a synced copy.
  if (record->step == MoveStep::OldDeleted) return std::unexpected(account.fault(store::AccountFault::Conflict));
  auto deleted = account.delete_vault_store(record->team_id);
  // NotKnown counts as done: an earlier undo may have deleted the store's copy and ended before
  // clearing the record, and repeating it must succeed.
  if (!deleted && deleted.error() != account.fault(store::AccountFault::NotKnown)) {
    return std::unexpected(deleted.error());
  }
  // Cleared after the deletion, so that a failed one leaves the record and the undo can be tried
  // again.
  clear_move();
  return {};
}

StoreResult<std::string> RelaySync::push_beside(SharedSlot& access, store::StoreAccount& account,
                                                std::string_view vault_id, std::string_view vault_name) const {
  // Runs before the store session is made, so an error here ends the push with nothing asked of
  // the account.
  for (WorkKind kind : {WorkKind::Merge, WorkKind::Push, WorkKind::Passphrase}) {
    if (auto leftover = work_file(kind); !leftover) return std::unexpected(StoreError(leftover.error()));
  }
  auto made = store_session(account, vault_id, vault_name);
  if (!made) return std::unexpected(made.error());
  auto& [session, view] = *made;
  // This state describes the new copy and lives in memory for the length of the push.
  SyncState s = SyncState::make_relay(session->url().origin, view.team_id, session->device_id().value_or(0),
                                      std::string(vault_id));
  // The rounds run on a copy with state keeping turned off, and this object stays as it was.
  // move_main refuses a target that already has a state file as AlreadyEnabled, so one written
  // here would block a repeated move.
  RelaySync unsaved = *this;
  unsaved.keeps_state_ = false;
  relay::PassSession pass(session, s);
  auto outcome = unsaved.rounds(access, pass, s);
  // Closed before the outcome is looked at, so that success and failure both end the session.
  session->close();
  if (!outcome) return std::unexpected(StoreError(outcome.error()));
  return view.team_id;
}

MoveResult<store::ConnectEnableReport> RelaySync::move_to_connect_shared(const RelaySync& target,
                                                                         vault::SharedVaultSlot slot,
                                                                         const SameVault& same_vault,
                                                                         store::StoreAccount& account,
                                                                         std::string_view vault_name) const {
  SharedSlot access(std::move(slot), same_vault);
  return move_to_connect_in(target, access, account, vault_name);
}

MoveResult<store::ConnectEnableReport> RelaySync::move_to_connect_in(const RelaySync& target, SharedSlot& access,
                                                                     store::StoreAccount& account,
                                                                     std::string_view vault_name) const {
  const auto record = pending_move();
  // A Pushed record does not skip the push: the vault or the relay may have changed since, so both
  // are merged and pushed again before anything is deleted.
  if (!record || record->step == MoveStep::Pushed) return move_main(target, access, account, vault_name, record.has_value());
  // Only sync through the store is left to turn on; the team relay's copy is gone already.
  auto on = target.enable_on_connect_access(access, account, vault_name);
  if (!on) return stopped_at(on.error(), MoveStep::OldDeleted);
  // The store must answer with the team that received the push. A different id is reported as a
  // bad answer, and the record stays in place.
  if (on->store_team_id != record->team_id) {
    return stopped_at(account.fault(store::AccountFault::BadAnswer), MoveStep::OldDeleted);
  }
  clear_move();
  return std::move(*on);
}

MoveResult<store::ConnectEnableReport> RelaySync::move_main(const RelaySync& target, SharedSlot& access,
                                                            store::StoreAccount& account,
                                                            std::string_view vault_name, bool had_record) const {
  // The step to report for a failure before this run's own push is complete: Pushed when an
  // earlier run left that record, otherwise none.
  const std::optional<MoveStep> early = had_record ? std::optional(MoveStep::Pushed) : std::nullopt;
  const auto source_state = [&]() -> StoreResult<SyncState> {
    auto s = relay_state();
    if (!s) return std::unexpected(StoreError(s.error()));
    return std::move(*s);
  };
  // A first look without the lock, to refuse early. The state is read again under the lock, since
  // another run may change it in between.
  auto first = source_state();
  if (!first) return stopped_at(first.error(), early);
  if (!first->relay_url || !first->team_id) return stopped_at(StoreError(StoreError::Kind::NoRelayCopy), early);
  if (auto other = state::read(target.config().state_path); other && *other) {
    return stopped_at(StoreError(SyncErrorKind::AlreadyEnabled), early);
  }

  // The last changes on either side are merged before the copy moves.
  SyncState s;
  {
    // Held for this block alone, so the relay side's lock is free again before the target's is
    // taken; the two are never held together here.
    std::lock_guard work(run_lock());
    // Asked after the lock is taken, because waiting for it can last long enough for a stop to
    // arrive.
    if (stopped()) return stopped_at(locked(), early);
    for (WorkKind kind : {WorkKind::Merge, WorkKind::Push, WorkKind::Passphrase}) {
      if (auto leftover = work_file(kind); !leftover) return stopped_at(StoreError(leftover.error()), early);
    }
    auto again = source_state();
    if (!again) return stopped_at(again.error(), early);
    s = std::move(*again);
    auto session = connect_pass(s, access);
    if (!session) return stopped_at(StoreError(session.error()), early);
    auto merged = rounds(access, **session, s);
    // Tested ahead of the general error so that a cancelled pass is reported as locked.
    if (!merged && (*session)->cancelled()) return stopped_at(locked(), early);
    if (!merged) return stopped_at(StoreError(merged.error()), early);
  }

  std::string team_id;
  {
    std::lock_guard work(target.run_lock());
    if (target.stopped()) return stopped_at(locked(), early);
    auto pushed = target.push_beside(access, account, s.vault_id, vault_name);
    if (!pushed) return stopped_at(pushed.error(), early);
    team_id = std::move(*pushed);
  }

  // The old address and team id are copied into the record because the state file that holds them
  // is removed further down.
  MoveRecord moved{MoveStep::Pushed, s.vault_id, target.config().relay_url, team_id, s.relay_url.value_or(""),
                   s.team_id.value_or("")};
  // The record must be on disk before the deletion below; otherwise a run that ended just after it
  // would leave no sign that the store now holds the copy.
  if (auto ok = write_move(moved); !ok) return stopped_at(StoreError(ok.error()), MoveStep::Pushed);

  {
    std::lock_guard work(run_lock());
    if (stopped()) return stopped_at(locked(), MoveStep::Pushed);
    if (auto deleted = delete_relay_copy(); !deleted) return stopped_at(StoreError(deleted.error()), MoveStep::Pushed);
    // Advanced right after the deletion and before the local clean-up. While the record still says
    // Pushed, undo_move would delete the store's copy, which is now the one synced copy left.
    moved.step = MoveStep::OldDeleted;
    if (auto ok = write_move(moved); !ok) return stopped_at(StoreError(ok.error()), MoveStep::OldDeleted);
    // The vault's relay device goes before the state file, so a failure here leaves that file in
    // place.
    auto dropped = access.with([](vault::Vault& vault) -> SyncStatus {
      auto removed = mapped(vault.remove_relay_device());
      if (!removed) return fail(removed.error());
      return {};
    });
    if (!dropped) return stopped_at(StoreError(dropped.error()), MoveStep::OldDeleted);
    forget();
    set_removed(false);
    if (auto gone = state::remove(config_.state_path); !gone) {
      return stopped_at(StoreError(gone.error()), MoveStep::OldDeleted);
    }
  }

  // If this fails, the record stays at OldDeleted, and the next move_to_connect_in goes straight
  // to this step.
  auto on = target.enable_on_connect_access(access, account, vault_name);
  if (!on) return stopped_at(on.error(), MoveStep::OldDeleted);
  // Cleared last, since pending_move must keep reporting the move until sync through the store is
  // on.
  clear_move();
  return std::move(*on);
}

}  // namespace tovrel::sync
