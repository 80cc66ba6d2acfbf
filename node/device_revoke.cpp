// Revoking a device of the questions team this node hosts: first on the running node, so
// its requests stop working, then in the vault, where its trusted device goes and the
// question key is rotated. The vault is compared with the node's session at every lock.
#include "companion/membership.hpp"
#include "node/node.hpp"

namespace tovrel::node {
namespace {

// Gives the vault if it is usable, has a connection and is still in the given epoch, else null.
// The caller must hold the slot's mutex and drop the pointer before releasing it, because a lock
// or a change of vault may follow.
vault::Vault* same_vault(vault::VaultSlot& slot, const vault::Epoch& epoch) {
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection() || vault->epoch() != epoch) return nullptr;
  return vault;
}

}  // namespace

// The route is read once, and its epoch is what each later lock compares with, so a vault that was
// swapped in between is refused. The slot's mutex is not held during the call to the relay node.
std::expected<void, NodeError> Node::revoke_device(const vault::SharedVaultSlot& slot, std::uint64_t device,
                                                   std::string_view uuid) {
  auto route = route_info();
  if (!route) return std::unexpected(route.error());
  std::optional<vault::trusted_device::RelayMembership> membership;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = same_vault(*slot, route->epoch);
    if (!vault) return std::unexpected(NodeError::make("vault_locked", "The vault is locked."));
    auto read = relay::membership::questions_membership(*vault);
    if (!read) return std::unexpected(NodeError::make("vault_error", "The relay memberships cannot be read."));
    // Cloned because the membership is used after the lock is released, when the vault's own copy
    // may be gone.
    if (*read) membership.emplace((*read)->clone());
  }
  if (!membership || membership->relay_url != route->origin || !membership->pin) {
    return std::unexpected(NodeError::make("not_found", "This vault has no approvals on this computer."));
  }
  if (static_cast<std::int64_t>(device) == membership->device_id) {
    return std::unexpected(
        NodeError::make("conflict", "This computer holds the approvals of the vault. Turn them off instead."));
  }
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = same_vault(*slot, route->epoch);
    if (!vault) return std::unexpected(NodeError::make("vault_locked", "The vault changed or was locked."));
    // The relay id and the uuid come from the caller separately. They must name the same trusted
    // device before anything changes, or one device would lose its access and another its vault
    // row.
    auto trusted = vault->trusted_device_by_relay_id(membership->team_id, device);
    if (!trusted) return std::unexpected(NodeError::make("vault_error", "The device mapping cannot be read."));
    if (!*trusted || (*trusted)->uuid != uuid) {
      return std::unexpected(NodeError::make("not_found", "The trusted device or its relay mapping is missing."));
    }
  }
  auto state = shared();
  if (!state) return std::unexpected(NodeError::make("node_stopped", "The node is not running."));
  // Stays empty when the callback did not run, which tells "no running node" apart from a refusal
  // by the node itself.
  std::optional<backend::NodeResult<void>> revoked;
  state->with_node([&](backend::RunningNode& node, const std::string&) {
    revoked = node.revoke_device(membership->team_id, device);
  });
  if (!revoked) return std::unexpected(NodeError::make("node_stopped", "The node is not running."));
  if (!*revoked) return std::unexpected(revoked->error());
  // Reached after the node has accepted the revocation. An earlier failure leaves the vault row in
  // place.
  return finish_device_revoke(slot, route->epoch, uuid);
}

std::expected<void, NodeError> Node::finish_device_revoke(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch,
                                                          std::string_view uuid) {
  std::lock_guard lock(slot->mutex);
  vault::Vault* vault = same_vault(*slot, epoch);
  // When called from `revoke_device`, the node has already revoked the device while the vault
  // still lists it, hence the message about an incomplete removal.
  if (!vault) {
    return std::unexpected(
        NodeError::make("vault_locked", "The vault changed or was locked. Device removal is incomplete."));
  }
  auto removed = vault->remove_trusted_device_and_rotate(uuid);
  if (!removed) return std::unexpected(NodeError::make("vault_error", "The device row cannot be removed."));
  if (!*removed) return std::unexpected(NodeError::make("not_found", "The trusted device row is missing."));
  return {};
}

}  // namespace tovrel::node
