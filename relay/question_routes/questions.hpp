// Owner questions of a relay team: sealed questions that a member's device puts to the
// member's other devices (and, where the relay routes them, to the owners and managers),
// their sealed answers and the asker's sealed settlement. The relay stores and forwards
// only ciphertext; it decides who may see and answer, counts against the team's limits,
// orders every change by the team's question counter, expires and prunes, and hands each
// new question's push targets to the push service.
//
// Thread-safety: requests run on several threads; every change is one transaction on the
// team store, and the long polls wait on the team's notifier without holding the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "relay/hub/core.hpp"
#include "relay/push/push.hpp"
#include "relay/question_routes/envelope.hpp"
#include "relay/records_api/questions.hpp"
#include "relay/sync_routes/sync_store.hpp"

namespace tovrel_relay::server::questions {

using sync::Caller;
using tovrel::json::Json;
using tovrel::sql::Connection;

inline constexpr std::uint64_t kMinLifetime = 10;
inline constexpr std::uint64_t kMaxLifetime = 600;
inline constexpr std::uint64_t kAnswersPerDevice = 3;
inline constexpr std::uint64_t kAnswersPerQuestion = 20;
inline constexpr std::uint64_t kListPage = 100;
inline constexpr std::size_t kRecoveredPushes = 256;
// Whether this relay routes questions to the team's approvers; the in-app node does not.
inline constexpr bool kRoutesToApprovers = false;
// The seat kinds of question list and answer long polls in the team's poll seats.
inline constexpr std::string_view kListSeat = "question_list";
inline constexpr std::string_view kAnswerSeat = "question_answers";

// POST /v1/questions: {"created_at", "expires_at", "qid", "seq"}.
RelayResult<Json> post(Core& team, const Caller& caller, const api::QuestionPost& request,
                       std::optional<std::string> summary, std::uint64_t now);
// POST /v1/questions/{qid}/answers: {"at", "id"}.
RelayResult<Json> answer(Core& team, const Caller& caller, std::string_view qid, const api::EnvelopePost& request,
                         std::uint64_t now);
// POST /v1/questions/{qid}/settle: {"qid", "settled_at", "state"}.
RelayResult<Json> settle(Core& team, const Caller& caller, std::string_view qid, const api::EnvelopePost& request,
                         std::uint64_t now);
// GET /v1/questions and GET /v1/questions/{qid}/answers, waiting up to `wait` seconds
// when the request may wait.
RelayResult<api::QuestionList> list(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                    bool may_wait);
RelayResult<api::AnswerList> answers(Core& team, const Caller& caller, std::string_view qid, std::uint64_t after,
                                     std::uint64_t wait, bool may_wait);
// PUT /v1/push/token: {"device_id", "updated_at"}; a relay that does not push through a
// push worker refuses it.
RelayResult<Json> push_token_put(Core& team, const Caller& caller, const api::PushTokenPut& request, std::uint64_t now);
// DELETE /v1/push/token: {"device_id"}.
RelayResult<Json> push_token_delete(Core& team, const Caller& caller, std::uint64_t now);

// The throttled "question_refused" row of a refusal that the routes record.
void refused(Core& team, std::uint64_t now, std::uint64_t device, const error::RelayError& error);

// The question sweep: prune ended questions, delete day-old ones, expire open ones.
RelayStatus maintenance(Core& team, std::uint64_t now);
// Pushes of the team's open unanswered questions, queued again when the relay starts.
RelayStatus recover_push(Core& team, push::Push& pusher, std::uint64_t now);

}  // namespace tovrel_relay::server::questions
