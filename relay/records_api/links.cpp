/*
 * Ties each link record to its codec directions: records holding the code use the secret writers,
 * and the list also gets an indented form.
 */
#include "relay/records_api/links.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(LinkCreated)
TOVREL_RELAY_SECRET_ANSWER_WRITER(LinkCreatedRef)
TOVREL_RELAY_BODY(LinkRequest)
TOVREL_RELAY_SECRET_COMPACT(LinkRequestRef)
TOVREL_RELAY_BODY(LinkCancel)
TOVREL_RELAY_ANSWER(LinkList)
TOVREL_RELAY_ANSWER_WRITER(LinkList)
TOVREL_RELAY_INDENTED(LinkList)

}  // namespace tovrel_relay::api
