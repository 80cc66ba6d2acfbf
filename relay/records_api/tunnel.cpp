/*
 * Names the codecs of the tunnel records: readers for the two request bodies, and answer writers
 * for views, lists and deletions.
 */
#include "relay/records_api/tunnel.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(TunnelNodeRegister)
TOVREL_RELAY_ANSWER_WRITER(TunnelNodeView)
TOVREL_RELAY_ANSWER_WRITER(TunnelNodeList)
TOVREL_RELAY_ANSWER_WRITER(TunnelNodeDeleted)
TOVREL_RELAY_BODY(TunnelGrantRequest)
TOVREL_RELAY_ANSWER_WRITER(TunnelGrantView)
TOVREL_RELAY_ANSWER_WRITER(TunnelGrantList)
TOVREL_RELAY_ANSWER_WRITER(TunnelGrantDeleted)

}  // namespace tovrel_relay::api
