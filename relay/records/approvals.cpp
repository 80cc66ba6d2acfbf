/*
 * Applies the shared codec macros to ApprovalList, an answer record.
 */
#include "relay/records/approvals.hpp"

#include "relay/records/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(ApprovalList)
TOVREL_RELAY_ANSWER_WRITER(ApprovalList)
TOVREL_RELAY_INDENTED(ApprovalList)

}  // namespace tovrel_relay::api
