// This computer's feed publishing state and the decisions of the publisher that need nothing but
// that state, the clock and what was read from the vault: when to publish, with which
// sequence number, whether anybody can read the feed, and how a landing, a deletion or a
// switch of the feed setting changes the state.
//
// Plain values and functions over them; the worker guards a `FeedState` with its `feed`
// mutex and calls these under it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/boot_clock.hpp"
#include "questions/envelope.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::feed {

using Digest = std::array<std::uint8_t, 32>;
using Instant = BootClock::time_point;

// The relay refused a feed twice as too large: publishing pauses this long.
inline constexpr std::chrono::seconds kFeedPause{300};

// A sealed feed kept for a retry after a transient failure, sent again byte for byte.
struct PreparedUpload {
  envelope::Sealed sealed;
  std::uint64_t seq = 0;
  Digest digest{};
};

// The vault state for which the feed was last decided: total change count and epoch.
using BuiltMark = std::pair<std::uint64_t, std::array<std::uint8_t, 32>>;

struct FeedState {
  std::optional<std::uint64_t> landed_seq;
  std::optional<BuiltMark> built;
  std::optional<std::string> binding_key;
  std::optional<PreparedUpload> upload;
  std::optional<std::string> unsupported_key;
  std::optional<Instant> published_at;
  std::optional<Instant> retry_at;
  std::optional<Instant> unsupported_until;
  std::optional<Instant> unreadable_at;
  std::unordered_map<std::string, Instant> handled_actions;
  std::uint64_t failures = 0;
  std::uint64_t actions_cursor = 0;
  std::optional<std::chrono::nanoseconds> backoff;
  bool published = false;
  Digest digest{};
  bool dirty = false;
  bool small_limit = false;
  bool landed = false;
  bool withdraw = false;
};

// Counts one more failure and sets no try before now + its pause.
void back_off(FeedState& state, Instant now);

// The sequence number of a new publication: above the last landed one, at least the Unix
// time, never past 2^53 - 1.
std::uint64_t next_feed_seq(std::optional<std::uint64_t> landed_seq, std::uint64_t unix_now);

// SHA-256 of the key id, a NUL byte and the feed's whole JSON before fitting.
Digest content_digest(std::string_view key_id, std::span<const std::uint8_t> feed_json);

// Whether any other device of the vault can read this computer's feed in `team_id`: another computer of
// the team, or an iPhone of the team or of no team at all. Watches never read it.
bool has_audience(std::span<const vault::TrustedDevice> devices, std::string_view team_id, std::string_view own_uuid);

// The state for the binding of `team_id`: a state of another binding starts again (only the
// size limit and the unreadable-actions mark survive). False while the relay said it has no
// feeds and the pause has not run out.
bool bind_state(FeedState& state, std::string_view team_id, Instant now);

struct PublisherSettings {
  std::chrono::nanoseconds pause{};     // the loop's pause
  std::chrono::nanoseconds spacing{};   // least time between two publications
  std::chrono::nanoseconds refresh{};   // an unchanged feed is sent again after this
};

// What the publisher does in one pass with an audience.
struct PauseFor {
  std::chrono::nanoseconds wait{};
};
struct PublishNow {
  bool force = false;  // an unchanged feed is sent too
};
using PublishStep = std::variant<PauseFor, PublishNow>;

// One pass's decision for the vault state `mark`; it records the mark as decided.
PublishStep decide(FeedState& state, const BuiltMark& mark, const PublisherSettings& settings, Instant now);

// Whether the last landing is at least `refresh` old (or none landed).
bool stale(const FeedState& state, std::chrono::nanoseconds refresh, Instant now);

// A feed landed with this number and content digest.
void record_landed(FeedState& state, std::uint64_t seq, const Digest& digest, Instant now);
// The feed is gone from the relay, or can never be deleted.
void record_deleted(FeedState& state);
// The owner turned the feed on or off; off withdraws a published feed when feeds are in use.
void record_switch(FeedState& state, bool on, bool feed_cleanup);

}  // namespace tovrel::questions::feed
