// The relay's view of a vault's heads (GET "/v1/sync/head"): its current head with the
// chain of heads after the asked version, the devices that may sign them, and each
// device's last receipt; and the body of a receipt. One record each with the relay's sync
// routes (relay/records_api/sync_heads.hpp), which also gives the reading rules: unknown
// keys are skipped, so a newer relay can add some. Plain values; thread-safe.
#pragma once

#include "relay/records_api/sync_heads.hpp"

namespace tovrel::sync::relay {

using ChainEntry = tovrel_relay::api::SyncChainEntry;
using Signer = tovrel_relay::api::SyncSigner;
using Receipt = tovrel_relay::api::SyncReceipt;
using HeadView = tovrel_relay::api::SyncHeadView;
using ReceiptBody = tovrel_relay::api::ReceiptRequest;

}  // namespace tovrel::sync::relay
