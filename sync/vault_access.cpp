/*
 * Runs engine steps against the shared open vault under its slot's lock, and holds the steps
 * themselves. Each step passes vault failures through mapped(), so callers see SyncError only.
 */
#include "sync/vault_access.hpp"

#include <mutex>

#include "common/codec.hpp"
#include "sync/vault_digest.hpp"
#include "vault/merge/record_digest.hpp"

namespace tovrel::sync {

SyncStatus SharedSlot::with(const VaultStep& step) {
  // Held until the step returns, so no other holder of this lock can close or replace the vault
  // meanwhile.
  std::lock_guard lock(slot_->mutex);
  vault::Vault* open = slot_->usable();
  if (!open || !same_vault_(*open)) return fail(SyncError::vault(vault::VaultErrorKind::Locked));
  return step(*open);
}

SyncResult<PushPlan> prepare_push(vault::Vault& vault, bool may_skip, const std::optional<std::string>& last_synced,
                                  const std::filesystem::path& work_file, std::string_view device) {
  auto digest = vault_record_digest(vault);
  if (!digest) return fail(digest.error());
  std::string hex = std::move(*digest);
  // An empty last_synced equals no digest, so a link that has never synced goes on to make a copy.
  if (may_skip && last_synced == hex) return PushPlan(std::move(hex));
  if (work_file.has_parent_path()) {
    if (auto ok = state::ensure_private_dir(work_file.parent_path()); !ok) return fail(ok.error());
  }
  // The guard exists before the copy is written, so a failed write takes its partial file away on
  // return.
  auto guard = TempFile::make(work_file);
  if (!guard) return fail(guard.error());
  auto copy = mapped(vault.write_sync_copy(guard->path(), device));
  if (!copy) return fail(copy.error());
  return PushPlan(PreparedCopy{std::move(*guard), std::move(*copy)});
}

SyncResult<vault::merge::MergeReport> merge_copy_with_passphrase(vault::Vault& vault,
                                                                 const std::filesystem::path& copy,
                                                                 std::string_view passphrase) {
  return mapped(vault.merge_from_with_passphrase(copy, passphrase));
}

SyncStatus rekey_to_copy(vault::Vault& vault, const std::filesystem::path& copy, std::string_view passphrase) {
  return mapped(vault.take_passphrase_of_copy_report(copy, passphrase));
}

}  // namespace tovrel::sync
