// The loops of the questions worker's eight threads, in the order the threads start. Each
// takes the shared state and returns soon after `stopping` is set.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/questions_worker/shared.hpp"

namespace tovrel::questions::worker {

// A loop without a relay binding looks again this much later.
inline constexpr std::chrono::seconds kNoBindingPause{1};

// "tovrel-questions-post": binds to the relay, posts questions for waiting runs, settles ended runs.
void poster(std::shared_ptr<Shared> shared);
// "tovrel-questions-read": long-polls the answers to this computer's questions.
void reader(std::shared_ptr<Shared> shared);
// "tovrel-questions-list": lists the other computers' open questions.
void lister(std::shared_ptr<Shared> shared);
// "tovrel-feed-publish": publishes this computer's feed.
void feed_publisher(std::shared_ptr<Shared> shared);
// "tovrel-feed-actions": takes phone actions from the feed.
void feed_actions(std::shared_ptr<Shared> shared);
// "tovrel-feed-read": reads the other computers' feeds.
void feed_reading(std::shared_ptr<Shared> shared);

}  // namespace tovrel::questions::worker

namespace tovrel::questions::access_worker {
// "tovrel-access-requests": publishes access-request cards.
void run(std::shared_ptr<worker::Shared> shared);
}  // namespace tovrel::questions::access_worker

namespace tovrel::questions::connect {
// "tovrel-connect-cards": publishes connect cards.
void run(std::shared_ptr<worker::Shared> shared);
}  // namespace tovrel::questions::connect
