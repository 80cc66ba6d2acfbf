// The joins service's handlers: waiting joins by invite code and the device links of
// members. Each reads its body record, then runs the service in relay/joins.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/joins/joins.hpp"
#include "relay/joins/links.hpp"
#include "relay/records_api/joins.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

// Precondition: call.member is set, because it is dereferenced here and in every handler below
// except list_joins.
RelayResult<Json> create_link(const ServiceCall& call) { return joins::links_create(call.core, *call.member, call.now); }

RelayResult<Json> list_links(const ServiceCall& call) { return joins::links_list(call.core, *call.member, call.now); }

// A body that does not parse ends here with the parser's own error, before the service is called.
// The id comes from the routed endpoint, the rest from the body.
RelayResult<Json> confirm_link(const ServiceCall& call) {
  auto record = parse_body<api::ConfirmRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  return joins::links_confirm(call.core, *call.member, call.endpoint.id, *record, call.now);
}

// Refusing takes nothing from the body; the id and the member are enough.
RelayResult<Json> refuse_link(const ServiceCall& call) {
  return joins::links_refuse(call.core, *call.member, call.endpoint.id, call.now);
}

RelayResult<Json> list_joins(const ServiceCall& call) { return joins::list(call.core, call.now); }

// Reads the same ConfirmRequest as confirm_link, so a change to that record touches both.
RelayResult<Json> confirm_join(const ServiceCall& call) {
  auto record = parse_body<api::ConfirmRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  return joins::confirm(call.core, *call.member, call.endpoint.id, *record, call.now);
}

RelayResult<Json> refuse_join(const ServiceCall& call) {
  return joins::refuse(call.core, *call.member, call.endpoint.id, call.now);
}

// The handlers have internal linkage, so one without a row here cannot be reached through
// join_handlers.
constexpr ServiceHandler kJoins[] = {
    {E::CreateLink, create_link},
    {E::ListLinks, list_links},
    {E::ConfirmLink, confirm_link},
    {E::RefuseLink, refuse_link},
    {E::ListJoins, list_joins},
    {E::ConfirmJoin, confirm_join},
    {E::RefuseJoin, refuse_join},
};

}  // namespace

// The span views an array with static storage and stays valid for the whole run.
std::span<const ServiceHandler> join_handlers() { return kJoins; }

}  // namespace tovrel_relay::server::http
