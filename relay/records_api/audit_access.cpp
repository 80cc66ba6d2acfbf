/*
 * Instantiates the answer reader, the sorted-key writers and the indented printer for the audit
 * page and the access view.
 */
#include "relay/records_api/audit_access.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(AuditPage)
TOVREL_RELAY_ANSWER_WRITER(AuditPage)
TOVREL_RELAY_INDENTED(AuditPage)
TOVREL_RELAY_ANSWER(AccessView)
TOVREL_RELAY_ANSWER_WRITER(AccessView)
TOVREL_RELAY_INDENTED(AccessView)

}  // namespace tovrel_relay::api
