#include "relay/feed/feed_state.hpp"

#include <memory>

namespace tovrel_relay::server::feed {

FeedState& state_of(const Core& team) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<FeedState>> states;
  std::lock_guard lock(mutex);
  auto& state = states[team.id().str()];
  if (!state) state = std::make_unique<FeedState>();
  return *state;
}

}  // namespace tovrel_relay::server::feed
