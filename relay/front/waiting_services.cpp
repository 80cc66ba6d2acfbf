// The team service this relay does not run yet: the feed. Each handler reads its body
// record first, so that a body that does not read answers as it will once the service
// runs, and then answers that the service is unavailable. The table waits for its
// service, which replaces it with its own.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/records/feed.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

RelayResult<Json> unavailable(const ServiceCall&) { return tovrel::fail(service_unavailable()); }

template <class Record>
RelayResult<Json> body_then_unavailable(const ServiceCall& call) {
  if (auto record = parse_body<Record>(call.body); !record) return tovrel::fail(record.error());
  return tovrel::fail(service_unavailable());
}

constexpr ServiceHandler kFeed[] = {
    {E::PutFeed, body_then_unavailable<api::FeedPut>},
    {E::ListFeed, unavailable},
    {E::DeleteFeed, unavailable},
    {E::PostAction, body_then_unavailable<api::ActionPost>},
    {E::ListActions, unavailable},
    {E::GetAction, unavailable},
    {E::SettleAction, body_then_unavailable<api::ActionSettle>},
};

}  // namespace

error::RelayError service_unavailable() { return {"unavailable", "This relay does not run this service."}; }

std::span<const ServiceHandler> feed_handlers() { return kFeed; }

}  // namespace tovrel_relay::server::http
