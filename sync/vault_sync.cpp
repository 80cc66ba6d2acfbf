#include "sync/vault_sync.hpp"

#include <mutex>

namespace tovrel::sync {

SyncResult<SyncOutcome> VaultSync::sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const {
  std::lock_guard lock(slot.mutex);
  vault::Vault* open = slot.usable();
  if (!open || !same_vault(*open)) return fail(SyncError::vault(vault::VaultErrorKind::Locked));
  FolderSync link = std::get<FolderSync>(link_);
  return link.sync(*open);
}

bool VaultSync::same_as(const VaultSync& other) const {
  const auto& a = std::get<FolderSync>(link_).config();
  const auto& b = std::get<FolderSync>(other.link_).config();
  return same_path(a.vault_path, b.vault_path) && same_path(a.folder, b.folder) &&
         same_path(a.state_path, b.state_path) && same_path(a.state_dir, b.state_dir);
}

}  // namespace tovrel::sync
