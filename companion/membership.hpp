// The vault's membership in the questions team: the relay team through which sealed owner
// questions reach the owner's other devices, and this computer's trusted device within it.
// Operations on the open vault, on the caller's thread; the caller holds the vault.
#pragma once

#include <optional>

#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::relay::membership {

using vault::Result;
using vault::trusted_device::RelayMembership;
using vault::trusted_device::TrustedDevice;

// The membership with "questions"; among several, the recorded questions team, else the
// lowest team id.
Result<std::optional<RelayMembership>> questions_membership(vault::Vault& vault);

// This computer within the membership: the first trusted Mac whose sign key is the membership's
// public key.
Result<std::optional<TrustedDevice>> this_device(vault::Vault& vault, const RelayMembership& membership);

// Every purpose of the membership is "questions" (also when it has none).
bool questions_only(const RelayMembership& membership);

}  // namespace tovrel::relay::membership
