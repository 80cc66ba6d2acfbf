// The window's vault list kept in "vaults.json": the app core's list interface over the
// vault registry, loaded from the data directory at start-up.
//
// Thread-safety: like every slot, owned and called by the GUI thread.
#pragma once

#include <filesystem>

#include "app/desktop_app/slots.hpp"
#include "app/registry.hpp"

namespace tovrel::desktop::vault_list {

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(vaults::Registry list) : list_(std::move(list)) {}

  std::vector<VaultEntry> entries() const override;
  std::optional<std::string> last_used() const override { return list_.last_used; }
  std::optional<VaultEntry> find(std::string_view id) const override;
  std::optional<VaultEntry> find_path(const std::filesystem::path& path) const override;
  Status mark_opened(std::string_view id, std::uint64_t now) override;
  Status save(const std::filesystem::path& data_dir) override;
  std::expected<std::string, std::string> check_new(std::string_view name, const std::filesystem::path& path) const override;
  std::expected<std::string, std::string> add(std::string_view name, const std::filesystem::path& path,
                                              std::uint64_t now) override;
  std::expected<VaultEntry, std::string> remove(std::string_view id) override;
  std::expected<void, std::string> rename(std::string_view id, std::string_view name) override;
  std::string free_name(std::string_view wanted) const override { return list_.free_name(wanted); }
  std::filesystem::path new_vault_path(const std::filesystem::path& data_dir, std::string_view name) const override {
    return list_.new_vault_path(data_dir, name);
  }
  bool syncs(std::string_view id) const override;
  std::optional<vaults::SyncLink> sync_link(std::string_view id) const override;
  Status set_sync_link(std::string_view id, std::optional<vaults::SyncLink> link) override;
  std::optional<std::uint64_t> revision() const override { return revision_; }

  const vaults::Registry& list() const { return list_; }

 private:
  static std::uint64_t next_revision();

  vaults::Registry list_;
  std::uint64_t revision_ = next_revision();
};

// The list in "vaults.json" under `data_dir`, rebuilt or repaired as the registry does, with
// the registry's note for the owner.
Loaded load_file_registry(const std::filesystem::path& data_dir);

}  // namespace tovrel::desktop::vault_list
