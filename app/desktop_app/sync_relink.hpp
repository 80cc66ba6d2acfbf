// Sync links after a damaged vault list: the list that start-up rebuilds from the vault
// files has lost how each vault synced, while the sync states in the data directory's
// folder "sync" still name their vault files. Relinking gives each listed vault without a
// link the link its state describes, so sync goes on with the same shared copy.
//
// Thread-safety: GUI thread, during start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/registry.hpp"

namespace tovrel::desktop::vault_list {

// Relinks `list` from the states under `data_dir`; the sentence for the owner when a vault
// was relinked or a state could not be, else none. The list is not saved here.
std::optional<std::string> relink_sync_states(vaults::Registry& list, const std::filesystem::path& data_dir);

}  // namespace tovrel::desktop::vault_list
