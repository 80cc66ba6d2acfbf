/*
 * Sends one sync pass to the folder or relay link held in the variant, and compares links by their
 * settings.
 */
#include "sync/vault_sync.hpp"

#include <mutex>

namespace tovrel::sync {
namespace {

bool same_link(const FolderSync& x, const FolderSync& y) {
  const auto& a = x.config();
  const auto& b = y.config();
  return same_path(a.vault_path, b.vault_path) && same_path(a.folder, b.folder) &&
         same_path(a.state_path, b.state_path) && same_path(a.state_dir, b.state_dir);
}

bool same_link(const RelaySync& x, const RelaySync& y) {
  const auto& a = x.config();
  const auto& b = y.config();
  return same_path(a.vault_path, b.vault_path) && same_path(a.state_path, b.state_path) &&
         same_path(a.state_dir, b.state_dir) && a.relay_url == b.relay_url &&
         a.certificate_pin == b.certificate_pin && a.alternative_urls == b.alternative_urls;
}

// std::visit over two variants needs an overload for every pair of kinds; links of different kinds
// never match.
bool same_link(const FolderSync&, const RelaySync&) { return false; }
bool same_link(const RelaySync&, const FolderSync&) { return false; }

}  // namespace

SyncResult<SyncOutcome> VaultSync::sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const {
  // This must come before the lock below: a relay pass locks the slot itself, step by step.
  if (const auto* relay = std::get_if<RelaySync>(&link_)) return relay->sync_shared(slot, same_vault);
  std::lock_guard lock(slot.mutex);
  vault::Vault* open = slot.usable();
  if (!open || !same_vault(*open)) return fail(SyncError::vault(vault::VaultErrorKind::Locked));
  // The pass runs on a copy, since this method is const and leaves link_ in place.
  FolderSync link = std::get<FolderSync>(link_);
  return link.sync(*open);
}

bool VaultSync::same_as(const VaultSync& other) const {
  return std::visit([](const auto& a, const auto& b) { return same_link(a, b); }, link_, other.link_);
}

}  // namespace tovrel::sync
