// The loops whose work other parts of the worker bring: until they land, each idles until
// the worker stops, so the thread layout and the start order hold already.
#include "questions/worker/loops.hpp"

namespace tovrel::questions::worker {
namespace {

constexpr auto kIdlePause = std::chrono::seconds(1);

void idle(Shared& shared) {
  while (shared.sleep(kIdlePause)) {
  }
}

}  // namespace

// Placeholder: the other Macs' questions (the questions team's slice) replace this body.
void lister(std::shared_ptr<Shared> shared) { idle(*shared); }
// Placeholder: feed publishing (the feed slice) replaces this body.
void feed_publisher(std::shared_ptr<Shared> shared) { idle(*shared); }
// Placeholder: phone actions (the feed slice) replace this body.
void feed_actions(std::shared_ptr<Shared> shared) { idle(*shared); }
// Placeholder: reading other Macs' feeds (the feed slice) replaces this body.
void feed_reading(std::shared_ptr<Shared> shared) { idle(*shared); }
// Placeholder: the feed reader's state (the feed slice) is dropped here.
void Shared::forget_feeds() {}

}  // namespace tovrel::questions::worker

namespace tovrel::questions::access_worker {
// Placeholder: the access-request worker (the feed slice) replaces this body.
void run(std::shared_ptr<worker::Shared> shared) { worker::idle(*shared); }
}  // namespace tovrel::questions::access_worker

namespace tovrel::questions::connect {
// Placeholder: connect cards (the feed slice) replace this body.
void run(std::shared_ptr<worker::Shared> shared) { worker::idle(*shared); }
}  // namespace tovrel::questions::connect
