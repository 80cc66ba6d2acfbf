#include "app/registered_vaults.hpp"

#include <memory>

#include "app/registry.hpp"

namespace tovrel::vaults {

std::vector<broker::agent_items::RegisteredVault> RegistryVaultFiles::read() const {
  std::vector<broker::agent_items::RegisteredVault> out;
  // An unreadable list protects nothing more than the open vault; the request goes on.
  auto list = Registry::read(data_dir_);
  if (!list || !*list) return out;
  for (const VaultEntry& entry : (*list)->vaults) out.push_back({entry.path, entry.sync_file()});
  return out;
}

void install_registry_protected_paths(const std::filesystem::path& data_dir) {
  broker::agent_items::install_registered_vaults(std::make_shared<const RegistryVaultFiles>(data_dir));
}

}  // namespace tovrel::vaults
