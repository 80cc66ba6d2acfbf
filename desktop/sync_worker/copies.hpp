// The relay tasks that settle a copy this computer refused: taking the relay's copy as it is
// now, or uploading this computer's vault over it. Each runs on a "tovrel-owner-task" thread
// with its own relay object and the open-vault slot, and never touches the app object.
#pragma once

#include <string>

#include "common/secret.hpp"
#include "desktop/sync_worker/departed.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::desktop::ui::sync::relay {

// Merges the relay's copy into the open vault and uploads the result.
Reply use_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot);
// Merges exactly the head the owner approved into the open vault and uploads the result.
Reply use_copy_approved(tsync::RelaySync relay, vault::SharedVaultSlot slot, DepartedHead approved);
// Merges the copy that a device which left the account saved last.
Reply use_departed(tsync::RelaySync relay, vault::SharedVaultSlot slot, Departed departed);
// Takes the relay copy's passphrase; the typed text is wiped before the task returns.
Reply take_passphrase(tsync::RelaySync relay, vault::SharedVaultSlot slot, SecretText passphrase);
// Uploads the open vault as the relay's new copy.
Reply replace_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot);

}  // namespace tovrel::desktop::ui::sync::relay
