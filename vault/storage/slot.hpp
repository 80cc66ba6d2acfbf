// The process-wide slot of the open vault: one mutex over an optional Vault, empty while
// no vault is open. Callers lock it for each use and never do slow or network work while
// holding it, since every vault operation of the process waits on this mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "vault/vault.hpp"

namespace tovrel::vault {

struct VaultSlot {
  std::mutex mutex;
  std::optional<Vault> vault;

  // With `mutex` held: a vault is open, unlocked and its lock probe is silent.
  Vault* usable() {
    if (!vault || vault->is_locked()) return nullptr;
    return &*vault;
  }
};

using SharedVaultSlot = std::shared_ptr<VaultSlot>;

}  // namespace tovrel::vault
