// Publishing this computer's feed on the relay: the binding for which it may publish, one
// publication (build, seal, upload, with the relay's sequence clash, size and rate
// answers), its withdrawal, and the activity entries about the feed. The feed publisher's
// thread and the phone-action thread both publish through `publish_feed`, which
// `publish_lock` serialises.
//
// Thread-safety: each function takes the worker's mutexes one at a time, in its lock order,
// and calls the relay with none of them held.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "questions/client.hpp"
#include "desktop/questions_worker/shared.hpp"

namespace tovrel::questions::worker {

inline constexpr std::string_view kFeedUnsupported = "The relay does not show agents on the iPhone yet — update the relay.";
// The operation of the activity entries about the feed and phone actions.
inline constexpr std::string_view kFeedOperation = "action through the relay";

// The binding for which this computer publishes now; none while the feed is off, there is no
// binding, or the relay said it has no feeds.
std::optional<Active> feed_session(Shared& shared);

// Builds, seals and uploads the feed; (landed, sequence number). Landed is also true when
// nothing had to be sent.
std::pair<bool, std::uint64_t> publish_feed(Shared& shared, const Active& binding, bool force);

// Waits out the feed spacing and publishes; the sequence number of the feed that stands
// then, none when it did not land or the worker stops.
std::optional<std::uint64_t> publish_after_spacing(Shared& shared, const Active& binding);

// This computer's entry in the relay's feed list: its sequence number and envelope digest.
struct OwnFeed {
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 32> envelope{};
};
struct FeedListFailed {};
std::expected<std::optional<OwnFeed>, FeedListFailed> own_feed(Shared& shared, const Active& binding);

void feed_landed(Shared& shared, std::uint64_t seq, const std::array<std::uint8_t, 32>& digest);
void feed_error(Shared& shared, const Active& binding, const client::QuestionsError& error);
void feed_unsupported(Shared& shared, const Active& binding);
// Deletes this computer's feed from the relay; true when it is gone or can never be deleted.
bool delete_feed_now(Shared& shared, const Active& binding);

// The agent an activity entry names.
struct ActivityAgent {
  std::uint64_t id = 0;
  std::string name;
};
// One error entry about the feed or phone actions, for the agent or for "Tovrel".
void feed_activity(Shared& shared, const Active& binding, const std::optional<ActivityAgent>& agent,
                   std::string_view text);

}  // namespace tovrel::questions::worker
