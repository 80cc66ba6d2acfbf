// The vault stores of an account: one relay store per synced vault, owned by the account
// that made it, whose devices are that account's devices and those of accounts it shares
// the store with. The routes under "/v1/account/vaults" make, list and delete stores and add
// devices to them; the store rules below decide who may be a device of a store, and queue
// the removal of a device's places in stores for the hub to apply after a commit.
//
// The rules run on a directory connection the caller holds; the routes go through the
// hub, which serialises the changes of store membership. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/account_service/accounts.hpp"
#include "relay/hub/maintenance.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/vault_stores.hpp"

namespace tovrel_relay::server::account {

// A device may not be in one store with more of its account's devices than this.
inline constexpr std::size_t kDevicesPerAccountInStore = 10;

// The store as the viewer sees it: a member that joined sees only its own devices.
RelayResult<api::VaultStoreView> store_view(Connection& conn, const ids::TeamId& store, std::string_view viewer);
// The owner of the store and whether the caller's device is one of its devices.
struct StorePlace {
  std::string owner;
  bool caller_in = false;
};
RelayResult<StorePlace> store_of(Connection& conn, const AccountCaller& caller, const ids::TeamId& store);
// The ids of the stores the account owns, oldest first.
RelayResult<std::vector<ids::TeamId>> owned_stores(Connection& conn, std::string_view account_id);
// Whether that live device, with that key, may be a device of the store.
RelayResult<bool> may_join_store(Connection& conn, const ids::TeamId& store, std::string_view device_id,
                                 std::string_view account_id, const Bytes& public_key);
// Whether that store device is still entitled to the store.
RelayResult<bool> store_device_live(Connection& conn, const ids::TeamId& store, std::uint64_t store_device);
// Whether a store, a list entry or a store file holds the id already.
RelayResult<bool> store_id_taken(const config::RelayConfig& config, Connection& conn, const ids::TeamId& store);
tovrel::Error not_in_group();

// The device's places in vault stores, each queued for removal inside the caller's
// transaction; the queued removals.
RelayResult<std::vector<hub::PendingRemoval>> queue_device_removals(Connection& conn, std::string_view device_id,
                                                                    std::uint64_t now);
// The places of the account's devices in one store, queued the same way.
RelayResult<std::vector<hub::PendingRemoval>> queue_account_removals(Connection& conn, const ids::TeamId& store,
                                                                     std::string_view account_id, std::uint64_t now);
// The same for every device of the account that has a place in a store.
RelayResult<std::vector<hub::PendingRemoval>> leave_other_stores(Connection& conn, std::string_view account_id,
                                                                 std::uint64_t now);

// POST "/v1/account/vaults", GET "/v1/account/vaults", DELETE "/v1/account/vaults/{store}"
// and POST "/v1/account/vaults/{store}/devices".
RelayResult<api::VaultStoreView> make_store(Accounts& accounts, const AccountCaller& caller,
                                            const api::VaultStoreCreate& request, std::uint64_t now);
RelayResult<api::VaultStoreList> list_stores(Accounts& accounts, const AccountCaller& caller);
RelayResult<api::VaultStoreDeleted> delete_store(Accounts& accounts, const AccountCaller& caller,
                                                 const ids::TeamId& store, std::uint64_t now);
RelayResult<api::StoreDevice> add_device(Accounts& accounts, const AccountCaller& caller, const ids::TeamId& store,
                                         const api::StoreDeviceAdd& request, std::uint64_t now);

}  // namespace tovrel_relay::server::account
