/*
 * Gives the approval list its codec: reading, answer writing and indented writing.
 */
#include "relay/records_api/approvals.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(ApprovalList)
TOVREL_RELAY_ANSWER_WRITER(ApprovalList)
TOVREL_RELAY_INDENTED(ApprovalList)

}  // namespace tovrel_relay::api
