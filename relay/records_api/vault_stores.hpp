// A hosted account's vault stores: creating, listing and deleting them and adding a
// device. The account routes check the ids, names and signatures after a body has read.
#pragma once

#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/account/vaults".
struct VaultStoreCreate {
  std::string vault_id;  // UUID text
  std::string name;
  std::string team_id;   // the id the new store is to take
  std::uint64_t version = 0;
  std::string statement;  // over the `store` entry of the account's list

  static constexpr std::string_view kName = "VaultStoreCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = VaultStoreCreate;
    return std::tuple{field("vault_id", &M::vault_id), field("name", &M::name), field("team_id", &M::team_id),
                      field("version", &M::version), field("statement", &M::statement)};
  }
};

// POST "/v1/account/vaults/<store id>/devices".
struct StoreDeviceAdd {
  std::string device_id;
  std::string public_key;

  static constexpr std::string_view kName = "StoreDeviceAdd";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("device_id", &StoreDeviceAdd::device_id), field("public_key", &StoreDeviceAdd::public_key)};
  }
};

struct StoreDevice {
  std::uint64_t store_device_id = 0;
  std::string device_id;
  std::string account_id;

  static constexpr std::string_view kName = "StoreDevice";
  static constexpr auto fields() {
    using M = StoreDevice;
    return std::tuple{field("store_device_id", &M::store_device_id), field("device_id", &M::device_id),
                      field("account_id", &M::account_id)};
  }
};

// Written whole; the client reads the id unchecked and the owner and the void list defaulted.
struct VaultStoreView {
  std::string team_id;
  std::string vault_id;
  std::string name;
  std::string account_id;
  std::uint64_t created_at = 0;
  bool shared = false;  // a device of the store belongs to another account
  std::vector<StoreDevice> devices;
  std::vector<std::string> void_accounts;  // peers whose share of the store was made void

  static constexpr std::string_view kName = "VaultStoreView";
  static constexpr auto fields() {
    using M = VaultStoreView;
    return std::tuple{field("team_id", &M::team_id),
                      field("vault_id", &M::vault_id),
                      field("name", &M::name),
                      field("account_id", &M::account_id, Need::defaulted),
                      field("created_at", &M::created_at),
                      field("shared", &M::shared),
                      field("devices", &M::devices),
                      field("void", &M::void_accounts, Need::defaulted)};
  }
};
using VaultStoreList = std::vector<VaultStoreView>;

// Read by the account client as it stands, the id unchecked.
struct VaultStoreDeleted {
  std::string team_id;

  static constexpr std::string_view kName = "VaultStoreDeleted";
  static constexpr auto fields() { return std::tuple{field("team_id", &VaultStoreDeleted::team_id)}; }
};

}  // namespace tovrel_relay::api
