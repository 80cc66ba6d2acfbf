// What the agent-host launcher needs of the owner's vault list ("vaults.json" in the data
// directory): each listed vault's name and file, and how it syncs. The reader refuses a
// list that is not valid, since the launcher must not start a host with a vault it does not
// know of. Plain values and free functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovrel::sandbox {

struct ListedVault {
  std::string name;
  std::filesystem::path path;
  bool syncs = false;                 // the entry has a sync record
  std::string sync_state;             // the record's state name
  std::filesystem::path sync_folder;  // empty for relay-only sync
  std::string sync_file_name;
  bool sync_relay = false;            // the record names a relay

  // The state name when the entry syncs and the name is 1 to 64 of A-Z, a-z, 0-9, "-", "_".
  std::optional<std::string> sync_state_name() const;
  // Under the same condition, the synced copy: an absolute folder joined with a plain name.
  std::optional<std::filesystem::path> sync_file() const;
  // Under the same condition, whether the record names a relay.
  bool syncs_through_relay() const;
};

// "vaults.json" in `data_dir`.
std::filesystem::path registry_path(const std::filesystem::path& data_dir);

// The listed vaults; nothing when the list does not exist; otherwise an error whose
// message names the fault ("the file is not UTF-8 text", "a vault path is not absolute", ...).
Result<std::optional<std::vector<ListedVault>>> read_vault_list(const std::filesystem::path& data_dir);

}  // namespace tovrel::sandbox
