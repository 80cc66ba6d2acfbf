/*
 * Provides the feed's JSON conversions: body readers for its three requests and writers for its
 * four answers, without any answer reader.
 */
#include "relay/records_api/feed.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(FeedPut)
TOVREL_RELAY_ANSWER_WRITER(FeedStored)
TOVREL_RELAY_ANSWER_WRITER(FeedList)
TOVREL_RELAY_BODY(ActionPost)
TOVREL_RELAY_BODY(ActionSettle)
TOVREL_RELAY_ANSWER_WRITER(ActionList)
TOVREL_RELAY_ANSWER_WRITER(ActionStatus)

}  // namespace tovrel_relay::api
