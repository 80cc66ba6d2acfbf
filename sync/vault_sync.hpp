// A vault's sync link as the background sync sees it, and one pass of it for the vault that
// is open in the desktop app. The pass reaches the vault only through the app's shared
// open-vault slot and never holds a vault of its own.
//
// A folder pass holds the slot's lock for its whole length (its folder calls are bounded by
// the deadlines of sync/directory.hpp); the caller holds the app's folder-sync lock around
// it. A relay pass takes its link's work lock, then the slot's lock for each vault step
// only, never while the relay is asked.
#pragma once

#include <variant>

#include "sync/folder_sync.hpp"
#include "sync/relay_sync.hpp"
#include "sync/vault_access.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::sync {

class VaultSync {
 public:
  explicit VaultSync(FolderSync folder) : link_(std::move(folder)) {}
  // A copy of a relay link shares its work lock, flags and refusal memory.
  explicit VaultSync(RelaySync relay) : link_(std::move(relay)) {}

  // One pass; Vault(Locked) when no vault is open, it is locked, or it is not this link's.
  SyncResult<SyncOutcome> sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const;
  // The same link: of one kind, with the same settings (paths compared component by component).
  bool same_as(const VaultSync& other) const;

  const FolderSync* folder() const { return std::get_if<FolderSync>(&link_); }
  const RelaySync* relay() const { return std::get_if<RelaySync>(&link_); }

 private:
  std::variant<FolderSync, RelaySync> link_;
};

}  // namespace tovrel::sync
