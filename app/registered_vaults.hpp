// The broker's view of the vault registry: the vault files that no agent capture may touch
// are also those of every vault in "vaults.json", not only the open one. The broker sits
// below the registry, so the app installs this reader at start-up.
// Reads the file afresh on every call and keeps no state: safe from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "broker/actions/protected_paths.hpp"

namespace tovrel::vaults {

class RegistryVaultFiles final : public broker::agent_items::RegisteredVaults {
 public:
  explicit RegistryVaultFiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Each entry's file and, when it syncs under a valid state name, its sync copy's file.
  std::vector<broker::agent_items::RegisteredVault> read() const override;

 private:
  std::filesystem::path data_dir_;
};

// Makes the broker's protected paths include the vaults of the registry in `data_dir`.
void install_registry_protected_paths(const std::filesystem::path& data_dir);

}  // namespace tovrel::vaults
