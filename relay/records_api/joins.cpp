/*
 * Provides the join conversions; `JoinRequestRef` carries the invite code and so is written
 * through the secret form, while the answers and `ConfirmRequest` are both read and written.
 */
#include "relay/records_api/joins.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(JoinRequest)
TOVREL_RELAY_SECRET_COMPACT(JoinRequestRef)
TOVREL_RELAY_ANSWER(Pending)
TOVREL_RELAY_ANSWER_WRITER(Pending)
TOVREL_RELAY_ANSWER(JoinList)
TOVREL_RELAY_ANSWER_WRITER(JoinList)
TOVREL_RELAY_INDENTED(JoinList)
TOVREL_RELAY_BODY(ConfirmRequest)
TOVREL_RELAY_COMPACT(ConfirmRequest)
TOVREL_RELAY_ANSWER(JoinConfirmed)
TOVREL_RELAY_ANSWER_WRITER(JoinConfirmed)

}  // namespace tovrel_relay::api
