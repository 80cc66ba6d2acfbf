// The sync receipt, the one sync endpoint that the dispatcher reaches: a device reports the
// version it applied.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"
#include "relay/records_api/sync_heads.hpp"
#include "relay/sync_routes/snapshots.hpp"

namespace tovrel_relay::server::http {
namespace {

error::RelayResult<Json> post_receipt(const ServiceCall& call) {
  auto record = parse_body<api::ReceiptRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  auto caller = sync_caller(call.principal);
  if (!caller) return tovrel::fail(auth::unauthenticated());
  auto stored = sync::receipt(call.core, *caller, record->version, call.now);
  if (!stored) return tovrel::fail(stored.error().error);
  return std::move(*stored);
}

constexpr ServiceHandler kSyncReceipts[] = {
    {Endpoint::PostReceipt, post_receipt},
};

}  // namespace

std::span<const ServiceHandler> sync_receipt_handlers() { return kSyncReceipts; }

}  // namespace tovrel_relay::server::http
