/*
 * Carries out the session operations that concern a whole vault file, plus the comparison of an
 * edit form with its stored item. Passphrases and paths are checked before the vault is used, and
 * vault errors are turned into model errors with a sentence for the owner. Passphrase change,
 * backup and restore each invalidate window_, since they change or replace the open vault. Whether
 * the vault is locked afterwards is read from the vault itself, because a failed operation can
 * lock it too.
 */
#include "owner/store_session/vault_files.hpp"

#include "owner/store_session/item_reading.hpp"
#include "owner/store_session/one_time_codes.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/merge/merge_origin.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::VaultErrorKind;

ModelError invalid_text(std::string_view message) { return fail("invalid_input", message); }

// After a failed re-key the vault decides whether it stays open; the sentence tells the
// owner which passphrase to try.
ModelError passphrase_change_error(const vault::VaultError& error, bool now_locked) {
  // A wrong key with the vault still open means the typed current passphrase was wrong; with the
  // vault locked, the outcome is uncertain and the owner is told to try both. Busy and Storage get
  // their own sentences only when the vault has locked, since those sentences say so. Other cases
  // fall through to the general mapping.
  switch (error.kind()) {
    case VaultErrorKind::WrongKeyOrCorrupt:
      return fail("wrong_key", now_locked ? kChangeUnfinished : kCurrentPassphraseWrong);
    case VaultErrorKind::Busy:
      if (now_locked) return fail("busy", kChangeBusy);
      break;
    case VaultErrorKind::Storage:
      if (now_locked) return fail("storage", kChangeStorage);
      break;
    default:
      break;
  }
  return map_err(error);
}

}  // namespace

// The first half checks the input and clears session state, the second uses only its arguments and
// does the re-key. If the first refuses, the vault's passphrase is not touched.
ModelStatus OwnerSession::change_passphrase(std::string_view current, std::string_view fresh,
                                            std::string_view repeated) {
  if (auto ok = begin_passphrase_change(current, fresh, repeated); !ok) return ok;
  return rekey(slot_, current, fresh);
}

// The window is invalidated even when the input is then refused, but revealed values are forgotten
// only once every check has passed.
ModelStatus OwnerSession::begin_passphrase_change(std::string_view current, std::string_view fresh,
                                                  std::string_view repeated) {
  window_.invalidate_for("explicit_invalidation");
  if (current.empty()) return std::unexpected(invalid_text("Type the current passphrase."));
  if (fresh != repeated) {
    return std::unexpected(invalid_text("The two new passphrases are different. Type the new passphrase two times."));
  }
  if (auto ok = require_new_passphrase(fresh); !ok) return ok;
  if (fresh == current) return std::unexpected(invalid_text("The new passphrase is the same as the current passphrase."));
  forget_all_reveals();
  return {};
}

// The error and the lock state are both taken while the guard is alive, so now_locked describes
// the result of this attempt. The sentence is chosen after the guard is gone.
ModelStatus OwnerSession::rekey(const SharedVaultSlot& slot, std::string_view current, std::string_view fresh) {
  std::optional<vault::VaultError> failed;
  bool now_locked = false;
  {
    auto guard = owner_store::unlocked(slot);
    if (!guard) return std::unexpected(guard.error());
    if (auto changed = (*guard)->change_passphrase(current, fresh); !changed) failed = changed.error();
    now_locked = (*guard)->is_locked();
  }
  if (!failed) return {};
  return std::unexpected(passphrase_change_error(*failed, now_locked));
}

// Without a proof no owner check is made here. A proof is compared with a backup to this exact
// destination, and a mismatch returns before the window or the vault is changed.
ModelStatus OwnerSession::backup_inner(std::string_view destination, std::optional<OwnerProof> proof) {
  if (destination.empty()) return std::unexpected(invalid_text("A file path is required."));
  ModelStatus result;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->vault) return std::unexpected(fail("vault_locked", "No vault file is open."));
    Vault& vault = *slot_->vault;
    if (vault.is_locked()) return std::unexpected(fail("vault_locked", "The vault is locked."));
    if (proof) {
      const OwnerAction action = act::WriteBackup{std::filesystem::path(destination)};
      if (auto ok = check_proof(vault, *proof, action, clock_()); !ok) return ok;
    }
    window_.invalidate_for("explicit_invalidation");
    // vault.backup() locks the vault before it copies, so the hook has to run now, while the vault
    // is still open.
    if (before_lock_ && !vault.is_locked()) before_lock_(vault);
    if (auto written = vault.backup(std::filesystem::path(destination)); !written) {
      result = std::unexpected(map_err(written.error()));
    }
  }
  // The test is on the lock state and not on result: a backup that fails because the target exists
  // has locked the vault as well.
  if (is_locked()) forget_all_reveals();
  return result;
}

ModelStatus OwnerSession::restore(std::string_view backup, std::string_view new_path, std::string_view passphrase) {
  window_.invalidate_for("explicit_invalidation");
  if (backup.empty() || new_path.empty()) return std::unexpected(invalid_text("A file path is required."));
  if (passphrase.empty()) return std::unexpected(invalid_text("Type the passphrase."));
  // The open vault is set aside, not closed, so a failed restore can attach it again in the state
  // it had. On success the new file is installed first, and then the old vault is retired with the
  // before-lock hook.
  HeldVault held = detach();
  auto restored = Vault::restore(std::filesystem::path(backup), std::filesystem::path(new_path), passphrase);
  if (!restored) {
    attach(std::move(held));
    return std::unexpected(map_err(restored.error()));
  }
  install(std::move(*restored), std::filesystem::path(new_path));
  std::move(held).retire(before_lock());
  return {};
}

// Maps the id of each conflict copy to the id of the item it came from. If copy 7 names the uuid
// of item 3, the entry is 7 to 3; if no item has that uuid, step() finds no row and the entry for
// 7 is empty.
ModelResult<std::map<std::int64_t, std::optional<std::int64_t>>> OwnerSession::conflict_copies() {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto conn = (*guard)->connection();
  if (!conn) return std::unexpected(map_err(conn.error()));
  auto origins = vault::merge::conflict_origins(**conn, false);
  if (!origins) return std::unexpected(map_err(origins.error()));
  const auto storage = [] { return std::unexpected(map_err(vault::VaultError(VaultErrorKind::Storage))); };
  auto find = (*conn)->prepare("SELECT id FROM item WHERE uuid = ?1");
  if (!find) return storage();
  std::map<std::int64_t, std::optional<std::int64_t>> copies;
  for (const auto& [copy, origin_uuid] : *origins) {
    // An id below 1 is reported as a storage error, and the whole call fails instead of leaving
    // out one entry.
    if (copy < 1) return storage();
    (void)find->reset();  // a fresh bind follows; a failed reset shows in step()
    find->bind(1, origin_uuid);
    auto row = find->step();
    if (!row) return storage();
    std::optional<std::int64_t> origin;
    if (*row) {
      origin = find->column_int(0);
      if (*origin < 1) return storage();
    }
    copies.emplace(copy, origin);
  }
  return copies;
}

ModelResult<bool> OwnerSession::is_unchanged(std::int64_t item, const model::ItemDraft& draft,
                                             const SecretForm& form) {
  if (!form.is_blank()) return false;  // a typed secret is always a change
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto stored = (*guard)->details(item);
    if (!stored) return std::unexpected(map_err(stored.error()));
    for (const auto& field : stored->fields) {
      // Secret fields need no comparison: the form is blank at this point, so no new secret was
      // typed.
      if (field.secret) continue;
      auto code = is_code_field(**guard, static_cast<std::uint64_t>(item), field);
      if (!code) return std::unexpected(code.error());
      // The form never shows a code field's value, so it cannot round-trip one.
      if (*code) return false;
    }
  }
  auto view = details(item);
  if (!view) return std::unexpected(view.error());
  // A hidden view has no details to compare, so the item counts as changed.
  if (view->hidden) return false;
  return view->to_draft() == draft;
}

}  // namespace tovrel::owner::owner_store
