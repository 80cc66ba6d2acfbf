// The relay tasks that settle a copy this Mac refused: taking the relay's copy as it is
// now, or uploading this Mac's vault over it. Each runs on a "tovrel-owner-task" thread
// with its own relay object and the open-vault slot, and never touches the app object.
#pragma once

#include "desktop/sync_worker/relay_reply.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::desktop::ui::sync::relay {

// Merges the relay's copy into the open vault and uploads the result.
Reply use_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot);
// Uploads the open vault as the relay's new copy.
Reply replace_copy(tsync::RelaySync relay, vault::SharedVaultSlot slot);

}  // namespace tovrel::desktop::ui::sync::relay
