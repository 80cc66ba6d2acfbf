/*
 * Hands out the team's feed memory as a `FeedState`, passing the factory for it.
 */
#include "relay/feed/feed_state.hpp"

#include <memory>

namespace tovrel_relay::server::feed {

FeedState& state_of(const Core& team) {
  return static_cast<FeedState&>(team.feed_memory([] { return std::make_unique<FeedState>(); }));
}

}  // namespace tovrel_relay::server::feed
