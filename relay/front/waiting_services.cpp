// The team services this relay does not run yet: sync receipts, questions, push and the
// feed. Each handler reads its body record first, so that a body that does not read answers
// as it will once its service runs, and then answers that the service is unavailable. Each
// table waits for its service, which replaces it with its own.
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/records/feed.hpp"
#include "relay/records/questions.hpp"
#include "relay/records/sync_heads.hpp"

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

std::span<const ServiceHandler> sync_receipt_handlers() { return kSyncReceipts; }
std::span<const ServiceHandler> question_handlers() { return kQuestions; }
std::span<const ServiceHandler> push_handlers() { return kPush; }
std::span<const ServiceHandler> feed_handlers() { return kFeed; }

// The devices service decides who holds the team's keys.

}  // namespace tovrel_relay::server::http
