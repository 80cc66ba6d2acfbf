/*
 * Pairs the session's epoch with the connection's change count, and gives none as soon as one step
 * fails.
 */
#include "desktop/ui/item_screens/vault_stamp.hpp"

#include "desktop/ui/app_host.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {

std::optional<VaultStamp> vault_stamp(AppHost& app) {
  if (app.session().is_locked()) return std::nullopt;
  const auto epoch = app.session().epoch();
  if (!epoch) return std::nullopt;
  auto changes = app.session().with_vault([](vault::Vault& v) -> std::optional<std::uint64_t> {
    auto conn = v.connection();
    if (!conn) return std::nullopt;
    return (*conn)->total_changes();
  });
  // Two layers: the outer is empty when the vault could not be reached, the inner when it had no
  // connection.
  if (!changes || !*changes) return std::nullopt;
  return VaultStamp{*epoch, **changes};
}

}  // namespace tovrel::desktop::ui::items
