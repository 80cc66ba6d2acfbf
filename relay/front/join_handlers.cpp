// The joins service's handlers: waiting joins by invite code and the device links of
// members. Each reads its body record, then runs the service in relay/joins.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/joins/joins.hpp"
#include "relay/records/joins.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

template <class Record>
RelayResult<Json> body_then_unavailable(const ServiceCall& call) {
  if (auto record = parse_body<Record>(call.body); !record) return tovrel::fail(record.error());
  return tovrel::fail(service_unavailable());
}

RelayResult<Json> unavailable(const ServiceCall&) { return tovrel::fail(service_unavailable()); }

RelayResult<Json> list_joins(const ServiceCall& call) { return joins::list(call.core, call.now); }

RelayResult<Json> confirm_join(const ServiceCall& call) {
  auto record = parse_body<api::ConfirmRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  return joins::confirm(call.core, *call.member, call.endpoint.id, *record, call.now);
}

RelayResult<Json> refuse_join(const ServiceCall& call) {
  return joins::refuse(call.core, *call.member, call.endpoint.id, call.now);
}

constexpr ServiceHandler kJoins[] = {
    {E::CreateLink, unavailable},
    {E::ListLinks, unavailable},
    {E::ConfirmLink, body_then_unavailable<api::ConfirmRequest>},
    {E::RefuseLink, unavailable},
    {E::ListJoins, list_joins},
    {E::ConfirmJoin, confirm_join},
    {E::RefuseJoin, refuse_join},
};

}  // namespace

std::span<const ServiceHandler> join_handlers() { return kJoins; }

}  // namespace tovrel_relay::server::http
