// The team services this relay does not run yet: administration, devices, joins and links,
// sync receipts, questions, push and the feed. Each
// handler reads its body record first, so that a body that does not read answers as it
// will once its service runs, and then answers that the service is unavailable. Each table
// waits for its service, which replaces it with its own.
#include "relay/front/bodies.hpp"
#include "relay/front/device_services.hpp"
#include "relay/front/services.hpp"
#include "relay/records/collections.hpp"
#include "relay/records/agents.hpp"
#include "relay/records/enrolment.hpp"
#include "relay/records/feed.hpp"
#include "relay/records/items.hpp"
#include "relay/records/joins.hpp"
#include "relay/records/questions.hpp"
#include "relay/records/sync_heads.hpp"
#include "relay/records/team.hpp"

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

constexpr ServiceHandler kAdmin[] = {
    {E::Me, unavailable},
    {E::Leave, unavailable},
    {E::ChangeRole, body_then_unavailable<api::RoleChange>},
    {E::CreateInvite, body_then_unavailable<api::InviteRequest>},
    {E::ListInvites, unavailable},
    {E::ListMembers, unavailable},
    {E::RevokeMember, unavailable},
    {E::CreateCollection, body_then_unavailable<api::CollectionCreate>},
    {E::ListCollections, unavailable},
    {E::PutPolicy, body_then_unavailable<api::Policy>},
    {E::CreateItem, body_then_unavailable<api::NewItem>},
    {E::ListItems, unavailable},
    {E::ArchiveItem, unavailable},
    {E::CreateGrant, body_then_unavailable<api::GrantCreate>},
    {E::ListGrants, unavailable},
    {E::RevokeGrant, unavailable},
    {E::CreateAgent, body_then_unavailable<api::AgentCreate>},
    {E::ListAgents, unavailable},
    {E::RevokeAgent, unavailable},
    {E::ListAudit, unavailable},
    {E::Access, unavailable},
};

constexpr ServiceHandler kDevices[] = {
    {E::EnrollDevice, enroll_device},
    {E::ListDevices, unavailable},
    {E::RevokeDevice, unavailable},
    {E::SetKeyHolder, set_key_holder},
};

constexpr ServiceHandler kJoins[] = {
    {E::CreateLink, unavailable},
    {E::ListLinks, unavailable},
    {E::ConfirmLink, body_then_unavailable<api::ConfirmRequest>},
    {E::RefuseLink, unavailable},
    {E::ListJoins, unavailable},
    {E::ConfirmJoin, body_then_unavailable<api::ConfirmRequest>},
    {E::RefuseJoin, unavailable},
};

constexpr ServiceHandler kSyncReceipts[] = {
    {E::PostReceipt, body_then_unavailable<api::ReceiptRequest>},
};

constexpr ServiceHandler kQuestions[] = {
    {E::PostQuestion, body_then_unavailable<api::QuestionPost>},
    {E::ListQuestions, unavailable},
    {E::PostAnswer, body_then_unavailable<api::EnvelopePost>},
    {E::ListAnswers, unavailable},
    {E::SettleQuestion, body_then_unavailable<api::EnvelopePost>},
    {E::PutPushToken, body_then_unavailable<api::PushTokenPut>},
    {E::DeletePushToken, unavailable},
};

// The push handle's record belongs to the push service itself.
constexpr ServiceHandler kPush[] = {
    {E::PutPushHandle, unavailable},
    {E::DeletePushHandle, unavailable},
};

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

std::span<const ServiceHandler> admin_handlers() { return kAdmin; }
std::span<const ServiceHandler> device_handlers() { return kDevices; }
std::span<const ServiceHandler> join_handlers() { return kJoins; }
std::span<const ServiceHandler> sync_receipt_handlers() { return kSyncReceipts; }
std::span<const ServiceHandler> question_handlers() { return kQuestions; }
std::span<const ServiceHandler> push_handlers() { return kPush; }
std::span<const ServiceHandler> feed_handlers() { return kFeed; }

// The devices service decides who holds the team's keys.

}  // namespace tovrel_relay::server::http
