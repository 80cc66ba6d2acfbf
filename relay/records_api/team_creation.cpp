#include "relay/records_api/team_creation.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(TeamCreate)
TOVREL_RELAY_SECRET_COMPACT(TeamCreateRef)
TOVREL_RELAY_BODY(ConnectCreate)
TOVREL_RELAY_BODY(ConnectChallenge)
TOVREL_RELAY_ANSWER(TeamCreated)
TOVREL_RELAY_SECRET_ANSWER_WRITER(TeamCreatedRef)
TOVREL_RELAY_ANSWER_WRITER(TeamCreatedRef)  // the edge routes answer it as a JSON value

}  // namespace tovrel_relay::api
