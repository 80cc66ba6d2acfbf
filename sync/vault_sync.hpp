// A vault's sync link as the background sync sees it, and one pass of it for the vault that
// is open in the desktop app. The pass reaches the vault only through the app's shared
// open-vault slot and never holds a vault of its own; a folder pass holds the slot's lock
// for its whole length (its folder calls are bounded by the deadlines of sync/directory.hpp).
// The caller holds the app's folder-sync lock around a folder pass.
//
// Only folder links exist in this build: the relay sync engine that runs a relay link's
// pass is not part of it.
#pragma once

#include <functional>
#include <variant>

#include "sync/folder_sync.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::sync {

// Whether the open vault is the link's vault (the desktop app compares canonical paths).
using SameVault = std::function<bool(const vault::Vault&)>;

class VaultSync {
 public:
  explicit VaultSync(FolderSync folder) : link_(std::move(folder)) {}

  // One pass; Vault(Locked) when no vault is open, it is locked, or it is not this link's.
  SyncResult<SyncOutcome> sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const;
  // The same link: of one kind, with all paths equal component by component.
  bool same_as(const VaultSync& other) const;

  const FolderSync* folder() const { return std::get_if<FolderSync>(&link_); }

 private:
  std::variant<FolderSync> link_;
};

}  // namespace tovrel::sync
