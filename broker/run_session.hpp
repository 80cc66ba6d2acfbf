// The start of a run's child bound to the vault session that allowed it: the child
// starts only while the same unlocked vault is open, under the vault's delivery fence, so
// no command starts after the vault was locked. Thread-safe.
#pragma once

#include "broker/exec.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::broker::run {

exec::StartCallback spawn_in_session(vault::SharedVaultSlot slot, vault::Epoch epoch);

}  // namespace tovrel::broker::run
