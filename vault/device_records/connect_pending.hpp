// The one pending relay connect: the record of a relay team that this computer is creating for
// its owner questions, kept before the creation request goes to the relay, so that a
// creation interrupted after the relay answered is completed with the same device key. The
// row (table relay_connect_pending, at most one, id 1) leaves the vault only when the vault
// adopts a synced copy (relay_device::prepare_adopted).
//
// The operations are Vault methods (vault/vault.hpp) on the vault's one connection; each is
// one statement, so none opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/secret.hpp"

namespace tovrel::vault::connect {

struct PendingConnect {
  std::string relay_url;
  std::string team_name;
  std::string device_name;
  SecretBytes key_pkcs8;  // this computer's new P-256 device key
  // The relay team id and this computer's device id in it, once the relay created the team.
  std::optional<std::pair<std::string, std::uint64_t>> answer;
};

}  // namespace tovrel::vault::connect
