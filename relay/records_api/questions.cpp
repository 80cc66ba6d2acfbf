/*
 * Ties the question, answer and push token records to their codec directions: posts are read as
 * bodies, the rest are written.
 */
#include "relay/records_api/questions.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(QuestionPost)
TOVREL_RELAY_ANSWER_WRITER(QuestionPosted)
TOVREL_RELAY_ANSWER_WRITER(AnswerPosted)
TOVREL_RELAY_BODY(EnvelopePost)
TOVREL_RELAY_ANSWER_WRITER(QuestionList)
TOVREL_RELAY_ANSWER_WRITER(AnswerList)
TOVREL_RELAY_BODY(PushTokenPut)

}  // namespace tovrel_relay::api
