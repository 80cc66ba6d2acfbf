// The run routes: approvals listed and denied by owners and managers, the agent's run
// request, its poll and its end, and the owner's host that lists, releases and denies the runs.
#include "relay/front/auth.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/device_services.hpp"
#include "relay/front/run_caller.hpp"
#include "relay/front/services.hpp"
#include "relay/records_api/host_release.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/runs/host_release.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

RelayResult<Json> list_approvals(const ServiceCall& call) {
  auto list = approvals::list(call.core, call.now);
  if (!list) return tovrel::fail(list.error());
  return api::to_value(*list);
}

// Ends in an error for every call: neither the body nor the principal is read, and the error comes
// from approve_on_host.
RelayResult<Json> approve(const ServiceCall&) { return tovrel::fail(approvals::approve_on_host()); }

// Both denial routes end here and differ in two arguments. The body is parsed before the member
// check, so a malformed body is reported even when no member is present.
RelayResult<Json> deny_as(const ServiceCall& call, approvals::DeniedBy by, auth::Need need) {
  auto body = parse_optional<api::DecisionRequest>(call.body);
  if (!body) return tovrel::fail(body.error());
  if (!call.member) return tovrel::fail(auth::unauthenticated());
  // Copied because the recheck closures below capture it by value and so do not depend on the
  // pointer in the call.
  const auth::MemberAuth member = *call.member;
  const std::uint64_t now = call.now;
  // The recheck starts out null and is set by one of the two branches below, before the denier
  // reaches approvals::deny.
  approvals::Denier denier{by, ids::MemberId(member.id), member.name, nullptr};
  // A host denial is rechecked by authorize_host_on, and `need` plays no part in this branch. An
  // approver's denial is rechecked against `need` instead, which is Manager for deny_approval.
  if (by == approvals::DeniedBy::Host) {
    denier.recheck = [member, now](tovrel::sql::Connection& conn) { return authorize_host_on(conn, member, now); };
  } else {
    denier.recheck = [member, need, now](tovrel::sql::Connection& conn) {
      return auth::require_member(conn, member, need, now);
    };
  }
  auto view = approvals::deny(call.core, denier, ids::RunId(call.endpoint.id), body->reason, call.now);
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

RelayResult<Json> deny_approval(const ServiceCall& call) {
  return deny_as(call, approvals::DeniedBy::Approver, auth::Need::Manager);
}

RelayResult<Json> deny_host_request(const ServiceCall& call) {
  return deny_as(call, approvals::DeniedBy::Host, auth::Need::Owner);
}

RelayResult<Json> get_run(const ServiceCall& call) {
  const auto* agent = auth::agent_of(call.principal);
  if (!agent) return tovrel::fail(auth::unauthenticated());
  // The agent's own id goes along with the run id from the path, so the lookup knows who is asking
  // as well as which run is meant.
  auto view = approvals::get_run(call.core, ids::AgentId(agent->id), ids::RunId(call.endpoint.id), call.query.wait,
                                 call.now);
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

// The agent's command ended: so do the run and its proxy session.
RelayResult<Json> end_run(const ServiceCall& call) {
  const auto* agent = auth::agent_of(call.principal);
  if (!agent) return tovrel::fail(auth::unauthenticated());
  auto view = approvals::end_run(call.core, ids::AgentId(agent->id), ids::RunId(call.endpoint.id), call.now);
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

// A run request reads its body before it looks at the principal.
RelayResult<Json> request_run(const ServiceCall& call) {
  auto request = parse_body<api::RunRequest>(call.body);
  if (!request) return tovrel::fail(request.error());
  const auto* agent = auth::agent_of(call.principal);
  if (!agent) return tovrel::fail(auth::unauthenticated());
  // The caller carries a recheck besides the ids, so the agent authenticated for this call can be
  // compared again with the database later.
  auto view = decide::request_run(call.core, run_caller(*agent, call.now), *request, call.now);
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

// The owner's host, checked on every round of its poll and again inside each release.
host::HostCaller host_caller(const auth::MemberAuth& member) {
  // The first closure reads now_unix() each time it runs instead of keeping the call's time,
  // because a poll may wait and a fixed time would grow stale between rounds. The member is
  // captured by value for the same reason: the closure holds its own copy.
  return host::HostCaller{
      ids::MemberId(member.id),
      [member](tovrel::sql::Connection& conn) { return authorize_host_on(conn, member, now_unix()); },
      [](tovrel::sql::Connection& conn, ids::AgentId agent, std::uint64_t at) -> error::RelayStatus {
        // Only the success of the lookup counts here; the agent record is dropped. The time comes
        // from whoever invokes the closure.
        auto live = auth::agent_by_id(conn, agent.value, at);
        if (!live) return tovrel::fail(live.error());
        return {};
      }};
}

RelayResult<Json> list_host_requests(const ServiceCall& call) {
  if (!call.member) return tovrel::fail(auth::unauthenticated());
  // Gets both the wait from the query and the time at which the call began; the member's authority
  // travels in the host caller.
  auto list = host::list(call.core, host_caller(*call.member), call.query.wait, call.now);
  if (!list) return tovrel::fail(list.error());
  return api::to_value(*list);
}

RelayResult<Json> release_host_request(const ServiceCall& call) {
  auto request = parse_body<api::ReleaseRequest>(call.body);
  if (!request) return tovrel::fail(request.error());
  if (!call.member) return tovrel::fail(auth::unauthenticated());
  auto view = host::release(call.core, host_caller(*call.member), ids::RunId(call.endpoint.id), *request,
                            call.now);
  if (!view) return tovrel::fail(view.error());
  return api::to_value(*view);
}

// Pairs each endpoint tag with its handler. A new run route needs a row here, since run_handlers()
// exposes nothing else.
constexpr ServiceHandler kRuns[] = {
    {E::ListApprovals, list_approvals},
    {E::Approve, approve},
    {E::DenyApproval, deny_approval},
    {E::RequestRun, request_run},
    {E::GetRun, get_run},
    {E::EndRun, end_run},
    {E::ListHostRequests, list_host_requests},
    {E::ReleaseHostRequest, release_host_request},
    {E::DenyHostRequest, deny_host_request},
};

}  // namespace

// Builds the caller with a recheck that loads the agent by id and compares it with what was
// authenticated. `now` is fixed at the call's time, unlike in host_caller.
decide::Caller run_caller(const auth::AgentAuth& agent, std::uint64_t now) {
  const auth::AgentAuth seen = agent;
  return decide::Caller{ids::AgentId(agent.id), ids::MemberId(agent.member_id),
                        [seen, now](tovrel::sql::Connection& conn) -> error::RelayStatus {
                          auto fresh = auth::agent_by_id(conn, seen.id, now);
                          if (!fresh) return tovrel::fail(fresh.error());
                          // Any difference refuses the request, not just a loss of rights: an
                          // agent whose role was changed, or whose member was renamed, after
                          // authentication gets the unauthenticated error and has to authenticate
                          // anew.
                          if (fresh->member_id != seen.member_id || fresh->member_name != seen.member_name ||
                              fresh->role != seen.role || fresh->device != seen.device) {
                            return tovrel::fail(auth::unauthenticated());
                          }
                          return {};
                        }};
}

// The span points into a constant with static storage, so it stays valid for the whole program.
std::span<const ServiceHandler> run_handlers() { return kRuns; }

}  // namespace tovrel_relay::server::http
