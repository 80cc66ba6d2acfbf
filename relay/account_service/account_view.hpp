// The routes that act on an account as a whole: its view (name, devices, group, device
// list and recovery key), its deletion with everything that hangs on it, and the rotation
// of its recovery key to one that a device of the account signed.
// Thread-safe as the store, the hub and the group directory are.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/account_service/accounts.hpp"
#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {

// GET "/v1/account".
RelayResult<api::AccountView> view(Accounts& accounts, const AccountCaller& caller);
// DELETE "/v1/account".
RelayResult<api::AccountDeleted> delete_account(Accounts& accounts, const AccountCaller& caller, std::uint64_t now);
// POST "/v1/account/recovery".
RelayResult<api::AccountRecoveryRotated> recovery_rotate(Accounts& accounts, const AccountCaller& caller,
                                                         const api::AccountRecoveryRotate& request, std::uint64_t now);
// Deletes the stores the account owns through the hub, one after the other; their number,
// or the first failure (the stores deleted before it stay deleted).
RelayResult<std::uint64_t> delete_stores_of(Accounts& accounts, std::string_view account_id, std::uint64_t now);

}  // namespace tovrel_relay::server::account
