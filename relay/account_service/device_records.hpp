// The devices of accounts as the directory keeps them: `account_device` rows (live while
// `revoked_at` is empty and the account exists) and `account_key`, which remembers every key
// that ever was a device key so that no key serves twice.
// Each function runs on a directory connection the caller holds; thread-safe as the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {


// The live device with its account and key, or none.
RelayResult<std::optional<AccountCaller>> live_device(Connection& conn, std::string_view device_id);
// Whether any account ever had a device of this key.
RelayResult<bool> key_used(Connection& conn, const KeyHash& key_hash);
RelayResult<bool> key_of_account(Connection& conn, const KeyHash& key_hash, std::string_view account_id);
tovrel::Error device_removed();
// The prefix ("dev_" unless another is given) and ten random characters of a-z and 2-7.
RelayResult<std::string> new_id(std::string_view prefix = secret::kDeviceIdPrefix);
// A new device row of the account and its key record; the new device id.
RelayResult<std::string> insert_device(Connection& conn, std::string_view account_id, std::string_view name,
                                       api::Platform platform, const Bytes& public_key,
                                       const std::optional<std::string>& added_by, std::uint64_t now);
KeyHash key_hash_of(const Bytes& public_key);

}  // namespace tovrel_relay::server::account
