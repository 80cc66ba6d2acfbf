// Owner questions, their answers and settlements, and the devices' push tokens: each route
// takes a member signed in with a device, reads its strict body and runs the question service.
#include "relay/front/device_calls.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"
#include "relay/push/push.hpp"
#include "relay/question_routes/questions.hpp"
#include "relay/records_api/questions.hpp"

namespace tovrel_relay::server::http {
namespace {

using error::RelayResult;
using E = Endpoint;

// Post is the one body route here that also hands on call.push_summary; the time comes from
// call.now, so the service works with the call's own clock value.
RelayResult<Json> post_question(const ServiceCall& call) {
  return with_body<api::QuestionPost>(call, [&](const sync::Caller& caller, const api::QuestionPost& post) {
    return questions::post(call.core, caller, post, call.push_summary, call.now);
  });
}

// A read has no body, so the caller is resolved directly and its error returned before the service
// is asked. Both since and wait come from the parsed query, and may_wait travels with them.
RelayResult<Json> list_questions(const ServiceCall& call) {
  auto caller = device_caller(call);
  if (!caller) return std::unexpected(caller.error());
  auto listed = questions::list(call.core, *caller, call.query.since, call.query.wait, call.may_wait);
  if (!listed) return std::unexpected(listed.error());
  return api::to_value(*listed);
}

// The question is named by the path, not the body: code_text() yields the 22 characters that the
// router checked and stored for this tag.
RelayResult<Json> post_answer(const ServiceCall& call) {
  return with_body<api::EnvelopePost>(call, [&](const sync::Caller& caller, const api::EnvelopePost& sealed) {
    return questions::answer(call.core, caller, call.endpoint.code_text(), sealed, call.now);
  });
}

// This listing resumes from query.after, whereas list_questions resumes from query.since; the two
// cursors are separate query fields.
RelayResult<Json> list_answers(const ServiceCall& call) {
  auto caller = device_caller(call);
  if (!caller) return std::unexpected(caller.error());
  auto listed = questions::answers(call.core, *caller, call.endpoint.code_text(), call.query.after, call.query.wait,
                                   call.may_wait);
  if (!listed) return std::unexpected(listed.error());
  return api::to_value(*listed);
}

// Takes the same body type as post_answer, so the endpoint's tag alone decides whether an envelope
// answers or settles.
RelayResult<Json> settle_question(const ServiceCall& call) {
  return with_body<api::EnvelopePost>(call, [&](const sync::Caller& caller, const api::EnvelopePost& sealed) {
    return questions::settle(call.core, caller, call.endpoint.code_text(), sealed, call.now);
  });
}

// Device tokens go to the push worker; a relay without one refuses them.
RelayResult<Json> put_push_token(const ServiceCall& call) {
  return with_body<api::PushTokenPut>(call, [&](const sync::Caller& caller, const api::PushTokenPut& put) {
    return questions::push_token_put(call.core, caller, put, call.now);
  });
}

// The request names no token; the service gets just the caller and the time.
RelayResult<Json> delete_push_token(const ServiceCall& call) {
  auto caller = device_caller(call);
  if (!caller) return std::unexpected(caller.error());
  return questions::push_token_delete(call.core, *caller, call.now);
}

// A new route needs its tag here as well as a row in the route table.
constexpr ServiceHandler kQuestions[] = {
    {E::PostQuestion, post_question},       {E::ListQuestions, list_questions}, {E::PostAnswer, post_answer},
    {E::ListAnswers, list_answers},         {E::SettleQuestion, settle_question},
    {E::PutPushToken, put_push_token},      {E::DeletePushToken, delete_push_token},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const ServiceHandler> question_handlers() { return kQuestions; }

}  // namespace tovrel_relay::server::http
