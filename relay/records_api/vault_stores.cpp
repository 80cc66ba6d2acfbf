/*
 * Expands the codec macros for the vault store records: two request bodies to read, four answers
 * to write.
 */
#include "relay/records_api/vault_stores.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(VaultStoreCreate)
TOVREL_RELAY_BODY(StoreDeviceAdd)
TOVREL_RELAY_ANSWER_WRITER(StoreDevice)
TOVREL_RELAY_ANSWER_WRITER(VaultStoreView)
TOVREL_RELAY_ANSWER_WRITER(VaultStoreList)
TOVREL_RELAY_ANSWER_WRITER(VaultStoreDeleted)

}  // namespace tovrel_relay::api
