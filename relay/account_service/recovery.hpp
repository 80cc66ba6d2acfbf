// Account recovery: the holder of an account's recovery code takes the account back on a
// new device once none of its devices is live: each is removed or has not signed in for
// `kLiveDeviceSeconds` (a lost or wiped device is never removed by itself). The request is signed by the new device key
// and by the current recovery key and carries the root of a new device list; a recovery
// retires the devices left (none signed in lately), adds the device, restarts the list,
// replaces the recovery key and deletes the account's vault stores, whose keys went with
// the lost devices. Wrong recovery signatures are
// counted per account and per client network.
//
// The stores are deleted only once the recovery has committed, so a recovery that fails
// leaves the account and its stores as they were.
// Thread-safe as the store, the hub and the recovery state are.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "relay/account_service/accounts.hpp"
#include "relay/records_api/account_devices.hpp"

namespace tovrel_relay::server::account {

// A recovery answered within this long is answered again to the identical request.
inline constexpr std::uint64_t kRecoveryRepeatSeconds = 600;
// A device that has not signed in for this long no longer holds its account against recovery.
inline constexpr std::uint64_t kLiveDeviceSeconds = 14 * 86400;

// POST "/v1/account/recover" from its body; `prefix` is the client's verified network
// prefix, none when the front knows none.
RelayResult<api::AccountRecovered> recover(Accounts& accounts, std::string_view body,
                                           std::optional<std::string_view> prefix, std::uint64_t now);
// The answer of the recovery with this body hash, while its device is live and it is recent.
RelayResult<std::optional<api::AccountRecovered>> earlier_recovery(Connection& conn, std::string_view account_id,
                                                                   const KeyHash& body_hash, std::uint64_t now);

}  // namespace tovrel_relay::server::account
