/*
 * Supplies a vault registry with nothing in it, so a holder needs no null check: lookups come back
 * empty, marking a vault as opened fails with not_found, and saving succeeds without writing a
 * file.
 */
#include "app/desktop/slots.hpp"

namespace tovrel::desktop::vaults {
namespace {

class EmptyRegistry final : public Registry {
 public:
  std::vector<VaultEntry> entries() const override { return {}; }
  std::optional<std::string> last_used() const override { return std::nullopt; }
  std::optional<VaultEntry> find(std::string_view) const override { return std::nullopt; }
  std::optional<VaultEntry> find_path(const std::filesystem::path&) const override { return std::nullopt; }
  Status mark_opened(std::string_view, std::uint64_t) override {
    return std::unexpected(Error{"not_found", "The vault is not in the list."});
  }
  Status save(const std::filesystem::path&) override { return {}; }
};

}  // namespace

std::unique_ptr<Registry> empty_registry() { return std::make_unique<EmptyRegistry>(); }

}  // namespace tovrel::desktop::vaults
