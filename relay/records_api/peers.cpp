/*
 * Ties the sharing records to their codec directions: requests are read as bodies and answers are
 * written, while the join request is also written compact so it can be hashed.
 */
#include "relay/records_api/peers.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(AccountListAppend)
TOVREL_RELAY_ANSWER_WRITER(AccountListAppended)
TOVREL_RELAY_BODY(PeerLinkRequest)
TOVREL_RELAY_BODY(PeerJoinRequest)
TOVREL_RELAY_COMPACT(PeerJoinRequest)
TOVREL_RELAY_ANSWER_WRITER(PeerJoined)
TOVREL_RELAY_ANSWER_WRITER(PeerPendingList)
TOVREL_RELAY_ANSWER_WRITER(PeerJoinView)
TOVREL_RELAY_ANSWER_WRITER(PeerView)
TOVREL_RELAY_BODY(PeerListsRequest)
TOVREL_RELAY_ANSWER_WRITER(PeerLists)

}  // namespace tovrel_relay::api
