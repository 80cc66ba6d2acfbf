/*
 * Names the codecs of the sync records: two answer writers and one body reader.
 */
#include "relay/records_api/sync_heads.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER_WRITER(SyncHeadView)
TOVREL_RELAY_BODY(ReceiptRequest)
TOVREL_RELAY_ANSWER_WRITER(SyncDeleted)

}  // namespace tovrel_relay::api
