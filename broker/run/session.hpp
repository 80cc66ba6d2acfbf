// The start of a run's child bound to the vault session that allowed it: the child
// starts only while the same unlocked vault is open (and, for an admitted run, while its
// admission is live), under the vault's delivery fence, so no command starts after the
// vault was locked. Thread-safe.
#pragma once

#include "broker/access_once/admission.hpp"
#include "broker/exec/exec.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::run {

exec::StartCallback spawn_in_session(vault::SharedVaultSlot slot, vault::Epoch epoch);

// The start of a run under a scoped-access admission: only while the vault still confirms
// the admission, under the same fence.
exec::StartCallback spawn_admitted(vault::SharedVaultSlot slot, access_once::Admission admission);

}  // namespace tovrel::broker::run
