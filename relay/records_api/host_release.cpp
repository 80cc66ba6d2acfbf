/*
 * Gives both records a reader and a writer, because relay and host exchange them.
 */
#include "relay/records_api/host_release.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(HostRequestList)
TOVREL_RELAY_ANSWER_WRITER(HostRequestList)
TOVREL_RELAY_BODY(ReleaseRequest)
TOVREL_RELAY_COMPACT(ReleaseRequest)

}  // namespace tovrel_relay::api
