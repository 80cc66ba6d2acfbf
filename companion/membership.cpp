/*
 * Selects, among the vault's relay memberships, the one used for questions, and finds the trusted
 * device that belongs to a membership. In both lookups an error means that reading the vault
 * failed, while an empty optional means that nothing matched.
 */
#include "companion/membership.hpp"

#include <algorithm>

#include "vault/vault.hpp"

namespace tovrel::relay::membership {

using vault::trusted_device::MembershipPurpose;

Result<std::optional<RelayMembership>> questions_membership(vault::Vault& vault) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(conn.error());
  auto all = vault::trusted_device::load_memberships(**conn, std::nullopt);
  if (!all) return std::unexpected(all.error());
  std::vector<RelayMembership> found;
  for (RelayMembership& m : *all) {
    if (m.has(MembershipPurpose::Questions)) found.push_back(std::move(m));
  }
  // The recorded team serves only as a tie-break, so with one match or none it is not read and
  // cannot fail the lookup.
  if (found.size() > 1) {
    auto team = vault.questions_team();
    if (!team) return std::unexpected(team.error());
    if (*team) {
      for (RelayMembership& m : found) {
        if (m.team_id == **team) return std::optional<RelayMembership>(std::move(m));
      }
    }
  }
  if (found.empty()) return std::optional<RelayMembership>();
  // Nothing is sorted here: the first match has the lowest team id only while load_memberships
  // returns rows in that order.
  return std::optional<RelayMembership>(std::move(found.front()));
}

Result<std::optional<TrustedDevice>> this_device(vault::Vault& vault, const RelayMembership& membership) {
  auto devices = vault.trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  for (TrustedDevice& device : *devices) {
    if (device.kind == vault::trusted_device::TrustedDeviceKind::Mac && device.sign_key == membership.public_key) {
      return std::optional<TrustedDevice>(std::move(device));
    }
  }
  return std::optional<TrustedDevice>();
}

bool questions_only(const RelayMembership& membership) {
  return std::ranges::all_of(membership.purposes, [](MembershipPurpose p) { return p == MembershipPurpose::Questions; });
}

}  // namespace tovrel::relay::membership
