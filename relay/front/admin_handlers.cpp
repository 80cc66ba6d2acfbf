// The administration service's handlers: the caller's view, members, invites, collections,
// items, grants, agents, the audit log and an agent's access view. Each reads its body
// record, then runs the service in relay/admin.
#include "relay/admin/agents.hpp"
#include "relay/admin/collections.hpp"
#include "relay/admin/invites.hpp"
#include "relay/admin/items.hpp"
#include "relay/admin/members.hpp"
#include "relay/admin/shared.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;

// Hands over the principal itself and does not touch call.member, unlike the handlers that act for
// a member.
RelayResult<Json> me(const ServiceCall& call) { return admin::me(call.core, *call.principal); }

// The caller is both the one who acts and the one who is revoked, so neither the path's id nor the
// body is read. call.member is dereferenced without a test here and in the other handlers that use
// it, so it must be set before they run.
RelayResult<Json> leave(const ServiceCall& call) {
  return admin::revoke_member(call.core, *call.member, call.member->id, call.now);
}

// The pattern of the handlers with a body: parse it into its strict record first, and return the
// parse error before the service is called, so a mismatched body changes nothing. Here the path's
// id names whose role changes, and the body gives only the new role.
RelayResult<Json> change_role(const ServiceCall& call) {
  auto record = parse_body<api::RoleChange>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::role_change(call.core, *call.member, call.endpoint.id, record->role, call.now);
}

// No member is passed on, so the service cannot tailor this list to whoever asks. The invite and
// grant lists work the same way.
RelayResult<Json> list_members(const ServiceCall& call) { return admin::member_list(call.core); }

// Unlike leave, the target is the id from the path, and the calling member goes along as the one
// who acts.
RelayResult<Json> revoke_member(const ServiceCall& call) {
  return admin::member_revoke(call.core, *call.member, call.endpoint.id, call.now);
}

RelayResult<Json> create_invite(const ServiceCall& call) {
  auto record = parse_body<api::InviteRequest>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::invite_create(call.core, *call.member, *record, call.now);
}

RelayResult<Json> list_invites(const ServiceCall& call) { return admin::invite_list(call.core); }

RelayResult<Json> create_collection(const ServiceCall& call) {
  auto record = parse_body<api::CollectionCreate>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::collection_create(call.core, *call.member, *record, call.now);
}

// The calling member is passed here, as for items and agents, so the service can take into account
// who is asking.
RelayResult<Json> list_collections(const ServiceCall& call) { return admin::collection_list(call.core, *call.member); }

// The target comes from the path and the policy from the body, so the two cannot disagree about
// which one is meant.
RelayResult<Json> put_policy(const ServiceCall& call) {
  auto record = parse_body<api::Policy>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::policy_put(call.core, *call.member, call.endpoint.id, *record, call.now);
}

RelayResult<Json> create_item(const ServiceCall& call) {
  auto record = parse_body<api::NewItem>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::item_create(call.core, *call.member, *record, call.now);
}

// The collection from the query goes on as it came. Nothing is checked or defaulted here, so what
// an absent one means is up to the service.
RelayResult<Json> list_items(const ServiceCall& call) {
  return admin::item_list(call.core, *call.member, call.query.collection);
}

// Works from the path's id alone, and a body sent with the request is not looked at.
RelayResult<Json> archive_item(const ServiceCall& call) {
  return admin::item_archive(call.core, *call.member, call.endpoint.id, call.now);
}

RelayResult<Json> create_grant(const ServiceCall& call) {
  auto record = parse_body<api::GrantCreate>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::grant_create(call.core, *call.member, *record, call.now);
}

RelayResult<Json> list_grants(const ServiceCall& call) { return admin::grant_list(call.core); }

RelayResult<Json> revoke_grant(const ServiceCall& call) {
  return admin::grant_revoke(call.core, *call.member, call.endpoint.id, call.now);
}

RelayResult<Json> create_agent(const ServiceCall& call) {
  auto record = parse_body<api::AgentCreate>(call.body);
  if (!record) return tovrel::fail(record.error());
  return admin::agent_create(call.core, *call.member, *record, call.now);
}

RelayResult<Json> list_agents(const ServiceCall& call) { return admin::agent_list(call.core, *call.member); }

RelayResult<Json> revoke_agent(const ServiceCall& call) {
  return admin::agent_revoke(call.core, *call.member, call.endpoint.id, call.now);
}

// Needs a principal that is an agent: the result of agent_of is dereferenced directly, so the
// Access endpoint must be reached with no other kind.
RelayResult<Json> access(const ServiceCall& call) { return admin::access_view(call.core, *auth::agent_of(call.principal)); }

// The query's after and limit choose the page and are passed on unchanged, so any bounds on them
// have to be kept elsewhere.
RelayResult<Json> list_audit(const ServiceCall& call) {
  return admin::audit_list(call.core, call.query.after, call.query.limit);
}

// Pairs each endpoint with its function. The functions above are local to this namespace and are
// reached from outside only through this table, so a new handler needs an entry here as well.
constexpr ServiceHandler kAdmin[] = {
    {E::Me, me},
    {E::Leave, leave},
    {E::ChangeRole, change_role},
    {E::CreateInvite, create_invite},
    {E::ListInvites, list_invites},
    {E::ListMembers, list_members},
    {E::RevokeMember, revoke_member},
    {E::CreateCollection, create_collection},
    {E::ListCollections, list_collections},
    {E::PutPolicy, put_policy},
    {E::CreateItem, create_item},
    {E::ListItems, list_items},
    {E::ArchiveItem, archive_item},
    {E::CreateGrant, create_grant},
    {E::ListGrants, list_grants},
    {E::RevokeGrant, revoke_grant},
    {E::CreateAgent, create_agent},
    {E::ListAgents, list_agents},
    {E::RevokeAgent, revoke_agent},
    {E::ListAudit, list_audit},
    {E::Access, access},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and callers need no copy.
std::span<const ServiceHandler> admin_handlers() { return kAdmin; }

}  // namespace tovrel_relay::server::http
