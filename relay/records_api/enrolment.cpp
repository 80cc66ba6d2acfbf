/*
 * Instantiates the enrolment and sign-in records: request bodies get strict readers, and the
 * granted token is read as `AccessGranted` but written from `AccessGrantedRef`, into secret text.
 */
#include "relay/records_api/enrolment.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(DeviceEnroll)
TOVREL_RELAY_COMPACT(DeviceEnroll)
TOVREL_RELAY_ANSWER(DeviceView)
TOVREL_RELAY_ANSWER_WRITER(DeviceView)
TOVREL_RELAY_ANSWER(DeviceList)
TOVREL_RELAY_ANSWER_WRITER(DeviceList)
TOVREL_RELAY_INDENTED(DeviceList)
TOVREL_RELAY_BODY(ChallengeRequest)
TOVREL_RELAY_ANSWER(Challenge)
TOVREL_RELAY_ANSWER_WRITER(Challenge)
TOVREL_RELAY_BODY(TokenRequest)
TOVREL_RELAY_ANSWER(AccessGranted)
TOVREL_RELAY_SECRET_ANSWER_WRITER(AccessGrantedRef)

}  // namespace tovrel_relay::api
