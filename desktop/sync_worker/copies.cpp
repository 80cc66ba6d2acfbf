#include "desktop/sync_worker/copies.hpp"

#include "desktop/sync_worker/worker.hpp"

namespace tovrel::desktop::ui::sync::relay {

Reply use_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot) {
  const tsync::VaultSync target(relay);
  return Reply{Reply::UsedCopy{relay.use_relay_copy_shared(*slot, sync_worker::same_vault_check(target))}};
}

Reply replace_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot) {
  const tsync::VaultSync target(relay);
  return Reply{Reply::Replaced{relay.replace_relay_copy_shared(*slot, sync_worker::same_vault_check(target))}};
}

}  // namespace tovrel::desktop::ui::sync::relay
