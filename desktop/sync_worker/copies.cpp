/*
 * Each task makes one relay call against the vault behind `slot` and puts the outcome in the Reply
 * alternative that belongs to that task. The call also gets a check built from a VaultSync over
 * the same relay object. `slot` is dereferenced without a test, so it must hold a vault slot when
 * the task starts.
 */
#include "desktop/sync_worker/copies.hpp"

#include "desktop/sync_worker/worker.hpp"

namespace tovrel::desktop::ui::sync::relay {

Reply use_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot) {
  const tsync::VaultSync target(relay);
  return Reply{Reply::UsedCopy{relay.use_relay_copy_shared(*slot, sync_worker::same_vault_check(target))}};
}

Reply use_copy_approved(tsync::RelaySync relay, vault::SharedVaultSlot slot, DepartedHead approved) {
  const tsync::VaultSync target(relay);
  return Reply{Reply::UsedCopy{relay.use_relay_copy_approved(*slot, sync_worker::same_vault_check(target), approved)}};
}

Reply use_departed(tsync::RelaySync relay, vault::SharedVaultSlot slot, Departed departed) {
  const tsync::VaultSync target(relay);
  // The head goes into the call first; the name is moved out afterwards to label the reply. The
  // person is not passed on.
  auto result = relay.use_departed_copy_shared(*slot, sync_worker::same_vault_check(target), departed.head);
  return Reply{Reply::UsedDeparted{std::move(result), std::move(departed.name)}};
}

Reply take_passphrase(tsync::RelaySync relay, vault::SharedVaultSlot slot, SecretText passphrase) {
  const tsync::VaultSync target(relay);
  auto taken = relay.take_new_passphrase_shared(*slot, sync_worker::same_vault_check(target), passphrase.view());
  // The call reads the text through a view, so the wipe has to wait until it has returned.
  passphrase.clear();
  // Made in place: g++ 12 takes a moved-in result's unset error for an uninitialised read.
  Reply reply;
  reply.value.emplace<Reply::NewPassphrase>(std::move(taken));
  return reply;
}

Reply replace_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot) {
  const tsync::VaultSync target(relay);
  return Reply{Reply::Replaced{relay.replace_relay_copy_shared(*slot, sync_worker::same_vault_check(target))}};
}

}  // namespace tovrel::desktop::ui::sync::relay
