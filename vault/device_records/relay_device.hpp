// The vault's relay identity: the relay membership that carries "sync", handed to the
// relay sync engine as a `RelayDevice`; and the checks of relay team ids and relay
// identities that memberships and trusted devices share.
//
// The module functions take the open connection and run inside the caller's transaction;
// the operations on the open vault are declared in vault/vault.hpp. Not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::relay_device {

inline constexpr std::size_t kMaxRelayUrlBytes = 2048;
inline constexpr std::size_t kMaxKeyBytes = 512;

// Exactly "t_" followed by ten characters a-z or 0-9.
bool valid_team_id(std::string_view team_id);
// Address of 1 to 2,048 ASCII bytes without controls, a valid team id, a 65-byte public
// key starting 0x04, a device id of at least 1 and a key length of 1 to 512 (callers pass
// 1 for a key the hosted account holds).
bool valid_relay_identity(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                          std::span<const std::uint8_t> public_key, std::size_t key_length);

struct RelayDevice {
  std::string team_id;
  std::string relay_url;
  std::int64_t device_id = 0;
  std::vector<std::uint8_t> public_key;
  SecretBytes key_pkcs8;  // empty when from_account
  std::int64_t created_at = 0;
  bool from_account = false;  // the sync engine must take the key from the hosted account
};

// The first membership by team id whose purposes include "sync".
Result<std::optional<trusted_device::RelayMembership>> sync_membership(sql::Connection& conn);
// Takes "sync" from that team's row, or deletes the row when no purpose is left.
Status drop_sync(sql::Connection& conn, const trusted_device::RelayMembership& membership);
// An adopted copy keeps no relay seat and no pending account move of its writer.
Status prepare_adopted(sql::Connection& conn);

}  // namespace tovrel::vault::relay_device
