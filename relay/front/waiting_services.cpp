// The team services this relay does not run yet: approvals, runs and host release. Each
// handler reads its body record first, so that a body that does not read answers as it
// will once its service runs, and then answers that the service is unavailable. Each table
// waits for its service, which replaces it with its own.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/records/host_release.hpp"
#include "relay/records/runs.hpp"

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

template <class Record>
RelayResult<Json> optional_body_then_unavailable(const ServiceCall& call) {
  if (auto record = parse_optional<Record>(call.body); !record) return tovrel::fail(record.error());
  return tovrel::fail(service_unavailable());
}

// A run request reads its body before it looks at the principal.
RelayResult<Json> request_run(const ServiceCall& call) {
  if (auto record = parse_body<api::RunRequest>(call.body); !record) return tovrel::fail(record.error());
  if (!auth::agent_of(call.principal)) return tovrel::fail(auth::unauthenticated());
  return tovrel::fail(service_unavailable());
}

// Approvals are given on the owner's host only: the relay holds no keys to approve with.
RelayResult<Json> approve_on_host(const ServiceCall&) {
  return tovrel::fail("approve_on_host", "The keys are on the owner's host. Approve there with tovrel-team host.");
}

constexpr ServiceHandler kRuns[] = {
    {E::ListApprovals, unavailable},
    {E::Approve, approve_on_host},
    {E::DenyApproval, optional_body_then_unavailable<api::DecisionRequest>},
    {E::RequestRun, request_run},
    {E::GetRun, unavailable},
    {E::ListHostRequests, unavailable},
    {E::ReleaseHostRequest, body_then_unavailable<api::ReleaseRequest>},
    {E::DenyHostRequest, optional_body_then_unavailable<api::DecisionRequest>},
};

}  // namespace

error::RelayError service_unavailable() { return {"unavailable", "This relay does not run this service."}; }

std::span<const ServiceHandler> run_handlers() { return kRuns; }

// The devices service decides who holds the team's keys.

}  // namespace tovrel_relay::server::http
