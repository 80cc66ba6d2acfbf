/*
 * Instantiates the answer reader and writers of Created, and the body reader of EmptyRequest.
 */
#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(Created)
TOVREL_RELAY_ANSWER_WRITER(Created)
TOVREL_RELAY_BODY(EmptyRequest)

}  // namespace tovrel_relay::api
