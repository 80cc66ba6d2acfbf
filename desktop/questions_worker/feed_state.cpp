/*
 * Decides when this computer's feed goes to the relay and folds each outcome back into one
 * FeedState. bind_state has to run before decide, which reads marks and times that belong to one
 * team. A landing sets published_at, a failure sets retry_at, and both steer the next decide. The
 * caller passes the time in.
 */
#include "desktop/questions_worker/feed_state.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "desktop/questions_worker/backoff.hpp"
#include "questions/feed.hpp"

namespace tovrel::questions::feed {
namespace {

using vault::trusted_device::TrustedDeviceKind;

}  // namespace

void back_off(FeedState& state, Instant now) {
  state.retry_at = now + worker::relay_backoff(state.failures);
  ++state.failures;
}

std::uint64_t next_feed_seq(std::optional<std::uint64_t> landed_seq, std::uint64_t unix_now) {
  const std::uint64_t after = landed_seq.value_or(0);
  // UINT64_MAX stays put: adding one would wrap to 0 and let the number fall back to the clock.
  const std::uint64_t next = after == UINT64_MAX ? after : after + 1;
  return std::min(std::max(next, unix_now), kMaxSeq);
}

Digest content_digest(std::string_view key_id, std::span<const std::uint8_t> feed_json) {
  crypto::Sha256 hash;
  hash.update(crypto::view(key_id));
  // The separator keeps the boundary in the hash: "ab" with "c" and "a" with "bc" would otherwise
  // digest alike.
  const std::uint8_t nul = 0;
  hash.update(crypto::ByteView(&nul, 1));
  hash.update(feed_json);
  return hash.finish();
}

bool has_audience(std::span<const vault::TrustedDevice> devices, std::string_view team_id, std::string_view own_uuid) {
  return std::ranges::any_of(devices, [&](const vault::TrustedDevice& d) {
    const bool in_team = d.relay_devices.contains(std::string(team_id));
    switch (d.kind) {
      case TrustedDeviceKind::Mac: return d.uuid != own_uuid && in_team;
      case TrustedDeviceKind::Iphone: return in_team || d.relay_devices.empty();
      case TrustedDeviceKind::Watch: return false;
    }
    return false;
  });
}

bool bind_state(FeedState& state, std::string_view team_id, Instant now) {
  if (state.binding_key != team_id) {
    // landed_seq and unsupported_until are dropped too, so the new team numbers from the clock and
    // is not held by the old team's pause.
    FeedState fresh;
    fresh.small_limit = state.small_limit;
    fresh.unreadable_at = state.unreadable_at;
    fresh.binding_key = std::string(team_id);
    state = std::move(fresh);
    return true;
  }
  return !(state.unsupported_until && *state.unsupported_until > now);
}

bool stale(const FeedState& state, std::chrono::nanoseconds refresh, Instant now) {
  return !state.published_at || now - *state.published_at >= refresh;
}

PublishStep decide(FeedState& state, const BuiltMark& mark, const PublisherSettings& settings, Instant now) {
  const bool changed = state.dirty || !state.built || *state.built != mark;
  // Returning before built is touched leaves a change visible to the pass after the retry time.
  if (state.retry_at && *state.retry_at > now) return PauseFor{settings.pause};
  if (!changed && !stale(state, settings.refresh, now) && !state.upload) return PauseFor{settings.pause};
  if (state.published_at && now - *state.published_at < settings.spacing) {
    // built takes the new mark below, so the next pass would see no change; dirty carries it until
    // the spacing is over.
    if (changed) state.dirty = true;
    state.built = mark;
    return PauseFor{std::min<std::chrono::nanoseconds>(settings.spacing - (now - *state.published_at), settings.pause)};
  }
  state.built = mark;
  state.dirty = false;
  return PublishNow{stale(state, settings.refresh, now)};
}

void record_landed(FeedState& state, std::uint64_t seq, const Digest& digest, Instant now) {
  state.landed_seq = seq;
  state.published_at = now;
  state.published = true;
  state.digest = digest;
  state.landed = true;
  state.failures = 0;
  state.retry_at.reset();
  state.unsupported_until.reset();
}

// landed_seq stays, so a later publication still gets a higher number.
void record_deleted(FeedState& state) {
  state.landed = false;
  state.withdraw = false;
  state.published_at.reset();
  state.published = false;
  state.upload.reset();
  state.dirty = false;
  state.retry_at.reset();
  state.failures = 0;
}

void record_switch(FeedState& state, bool on, bool feed_cleanup) {
  state.withdraw = on ? false : feed_cleanup;
  // With no landing time the feed counts as stale, so the next decide neither waits for the
  // spacing nor needs a change.
  state.published_at.reset();
  state.published = false;
  state.upload.reset();
  state.retry_at.reset();
  state.failures = 0;
}

}  // namespace tovrel::questions::feed
