/*
 * Supplies the vault list that stands in when no real one could be had, so code holding a registry
 * can call it without a null check. Lookups come back empty, changes to an entry fail because no
 * id is listed, and a save reports success without writing. It holds no state, so calls may come
 * in any order.
 */
#include "app/desktop_app/slots.hpp"

namespace tovrel::desktop::vault_list {
namespace {

class EmptyRegistry final : public Registry {
 public:
  std::vector<VaultEntry> entries() const override { return {}; }
  std::optional<std::string> last_used() const override { return std::nullopt; }
  std::optional<VaultEntry> find(std::string_view) const override { return std::nullopt; }
  std::optional<VaultEntry> find_path(const std::filesystem::path&) const override { return std::nullopt; }
  // Fails like a real list does for an unknown id, so a caller that handles that error needs no
  // special case here.
  Status mark_opened(std::string_view, std::uint64_t) override {
    return std::unexpected(Error{"not_found", "The vault is not in the list."});
  }
  Status save(const std::filesystem::path&) override { return {}; }
  std::expected<std::string, std::string> check_new(std::string_view, const std::filesystem::path&) const override {
    return std::unexpected(std::string("The vault list is not loaded."));
  }
  std::expected<std::string, std::string> add(std::string_view, const std::filesystem::path&, std::uint64_t) override {
    return std::unexpected(std::string("The vault list is not loaded."));
  }
  std::expected<VaultEntry, std::string> remove(std::string_view) override {
    return std::unexpected(std::string("The vault is not in the list."));
  }
  std::expected<void, std::string> rename(std::string_view, std::string_view) override {
    return std::unexpected(std::string("The vault is not in the list."));
  }
  // With no entries there is no name to collide with, so the wanted name comes back unchanged.
  std::string free_name(std::string_view wanted) const override { return std::string(wanted); }
  // The name is ignored: a data folder "/d" gives "/d/vaults/vault.db" for each name, and nothing
  // checks whether that file exists.
  std::filesystem::path new_vault_path(const std::filesystem::path& data_dir, std::string_view) const override {
    return data_dir / "vaults" / "vault.db";
  }
  bool syncs(std::string_view) const override { return false; }
  std::optional<vaults::SyncLink> sync_link(std::string_view) const override { return std::nullopt; }
  Status set_sync_link(std::string_view, std::optional<vaults::SyncLink>) override {
    return std::unexpected(Error{"not_found", "The vault is not in the list."});
  }
};

}  // namespace

std::unique_ptr<Registry> empty_registry() { return std::make_unique<EmptyRegistry>(); }

}  // namespace tovrel::desktop::vault_list
