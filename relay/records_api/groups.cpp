/*
 * Provides the JSON conversions of the group records: two request bodies and five answer writers,
 * of which the invite answer alone uses the secret form.
 */
#include "relay/records_api/groups.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(GroupInviteRequest)
TOVREL_RELAY_BODY(GroupJoinRequest)
TOVREL_RELAY_SECRET_ANSWER_WRITER(GroupInviteAnswer)
TOVREL_RELAY_ANSWER_WRITER(GroupJoinAnswer)
TOVREL_RELAY_ANSWER_WRITER(GroupMemberView)
TOVREL_RELAY_ANSWER_WRITER(GroupView)
TOVREL_RELAY_ANSWER_WRITER(GroupMemberRemoved)

}  // namespace tovrel_relay::api
