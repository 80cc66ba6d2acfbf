// One plain statement on the open vault's own connection, without a write transaction,
// for the few owner changes that are a single row: the slot's lock is held for it, a
// vault without a connection is locked, and any database failure is a storage failure.
#pragma once

#include <string_view>

#include "owner/store_session/owner_session.hpp"

namespace tovrel::owner::owner_store {

// Runs `sql` after `bind` has bound its parameters; answers the rows it changed.
template <class Bind>
[[nodiscard]] ModelResult<int> run_direct(const SharedVaultSlot& slot, std::string_view sql, Bind&& bind) {
  std::lock_guard lock(slot->mutex);
  if (!slot->vault || slot->vault->is_locked()) {
    return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  }
  auto conn = slot->vault->connection();
  if (!conn) return std::unexpected(fail("vault_locked", "The vault is locked. Unlock it first."));
  const auto storage = [] { return std::unexpected(fail("storage", "The vault storage operation failed.")); };
  auto statement = (*conn)->prepare(sql);
  if (!statement) return storage();
  bind(*statement);
  if (!statement->run()) return storage();
  return (*conn)->changes();
}

}  // namespace tovrel::owner::owner_store
