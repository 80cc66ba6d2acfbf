// Removing a device of an account: a signed "remove" entry of the device list, after which
// the device is retired wherever it could still act: its row, its open links and the joins
// that wait on them, its peer links and joins, its tunnel node and grants, its places in
// vault stores (queued for the hub to apply), and its account tokens.
// Thread-safe as the store and the sign-in state are.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/account_service/accounts.hpp"
#include "relay/records_api/account_devices.hpp"

namespace tovrel_relay::server::account {

// DELETE "/v1/account/devices/{device id}" for a device of the caller's account (the
// caller itself included). Once the removal committed, the target's tokens are dropped,
// the tunnel is told, and its store places are taken out of the open stores.
RelayResult<api::AccountRevoked> revoke(Accounts& accounts, const AccountCaller& caller, std::string_view device_id,
                                        const Bytes& statement, std::uint64_t version, std::uint64_t now);

// Retires the device's row, links, joins and tunnel node inside the caller's transaction
// (no list entry: the caller writes or restarts the list).
RelayStatus retire_device(Connection& conn, std::string_view device_id, std::uint64_t now);
// Once a retirement committed: the device's tokens are dropped and the tunnel is told.
void forget_device(Accounts& accounts, std::string_view device_id);

}  // namespace tovrel_relay::server::account
