/*
 * Keeps a team's outstanding challenges and access tokens in maps, with a queue of keys beside
 * each map that remembers the order of arrival. Adding an entry first purges what expired, then
 * drops the device's oldest entry if it is at its limit, and last records the new one in both map
 * and queue. Whatever erases from a map then compacts, so dead keys do not pile up in the queues.
 * The `DeviceAuthState` methods hold the mutex; the `State` and `SignedInRows` helpers take none
 * and count on their caller for it.
 */
#include "relay/device_sign_in/sign_in_state.hpp"

#include <algorithm>

namespace tovrel_relay::server::devices {
namespace {

template <class Map, class Queue>
void drop_dead(const Map& map, Queue& order) {
  std::erase_if(order, [&](const auto& key) { return !map.contains(key); });
}

// The first key in `order` whose entry belongs to `device`.
template <class Map, class Queue>
void drop_oldest_of(Map& map, Queue& order, ids::DeviceId device) {
  const auto it = std::find_if(order.begin(), order.end(), [&](const auto& key) {
    const auto held = map.find(key);
    return held != map.end() && held->second.device == device;
  });
  if (it != order.end()) map.erase(*it);
  drop_dead(map, order);
}

template <class Map>
std::size_t count_of(const Map& map, ids::DeviceId device) {
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [&](const auto& entry) { return entry.second.device == device; }));
}

}  // namespace

void State::purge(std::uint64_t now) {
  // An entry that expires at 1060 goes at 1060, not a second later; `resolve` draws the line at
  // the same second.
  std::erase_if(challenges, [&](const auto& entry) { return entry.second.expires_at <= now; });
  std::erase_if(tokens, [&](const auto& entry) { return entry.second.expires_at <= now; });
  compact();
}

void SignedInRows::merge(const SignedInRows& read) {
  // Reads may finish in any order: each covers every row up to its own `through`, together
  // with what was known when it began.
  if (read.through && (!through || *read.through > *through)) through = read.through;
  for (const auto& [device, at] : read.latest) {
    // A device seen for the first time starts at 0 here, so the larger of the two is then its read
    // time.
    auto& known = latest[device];
    known = std::max(known, at);
  }
}

void State::compact() {
  drop_dead(challenges, challenge_order);
  drop_dead(tokens, token_order);
}

RelayStatus DeviceAuthState::issue_challenge(std::string nonce, ids::DeviceId device, std::uint64_t expires_at,
                                             std::uint64_t now) {
  std::lock_guard lock(mutex_);
  state_.purge(now);
  // Expired entries are already gone, so the limit counts live ones. A full table refuses even a
  // device that could have made room by dropping its own oldest.
  if (state_.challenges.size() >= kChallengeTable) {
    return tovrel::fail("busy", "The sign-in challenge table is full. Try again later.");
  }
  if (count_of(state_.challenges, device) >= kChallengesPerDevice) {
    drop_oldest_of(state_.challenges, state_.challenge_order, device);
  }
  // The queue takes its copy first, since the next line moves the nonce away.
  state_.challenge_order.push_back(nonce);
  state_.challenges.insert_or_assign(std::move(nonce), Held{device, expires_at});
  return {};
}

std::optional<Held> DeviceAuthState::spend_challenge(std::string_view nonce) {
  std::lock_guard lock(mutex_);
  const auto it = state_.challenges.find(std::string(nonce));
  if (it == state_.challenges.end()) return std::nullopt;
  // Copied out because the erase ends the entry. The expiry comes back unchecked, so the caller
  // has to compare it.
  const Held held = it->second;
  state_.challenges.erase(it);
  state_.compact();
  return held;
}

void DeviceAuthState::add_token(const secret::TokenHash& hash, ids::DeviceId device, std::uint64_t expires_at,
                                std::uint64_t now) {
  std::lock_guard lock(mutex_);
  state_.purge(now);
  if (count_of(state_.tokens, device) >= kTokensPerDevice) drop_oldest_of(state_.tokens, state_.token_order, device);
  state_.tokens.insert_or_assign(hash, Held{device, expires_at});
  state_.token_order.push_back(hash);
}

RelayResult<ids::DeviceId> DeviceAuthState::resolve(std::string_view token, std::uint64_t now) const {
  const auto hash = secret::token_hash(token);
  std::lock_guard lock(mutex_);
  const auto it = state_.tokens.find(hash);
  if (it == state_.tokens.end()) return tovrel::fail("unauthenticated", "The token is missing, unknown, or revoked.");
  // The method is const and does not purge, so a token past its end answers token_expired only
  // until its entry is removed; after that it is unknown.
  if (now >= it->second.expires_at) return tovrel::fail("token_expired", "The access token expired. Sign in again.");
  return it->second.device;
}

SignedInMark DeviceAuthState::signed_in_mark(ids::DeviceId device) const {
  std::lock_guard lock(mutex_);
  const auto& rows = state_.signed_in_rows;
  const auto it = rows.latest.find(device);
  return {rows.through, it == rows.latest.end() ? std::nullopt : std::optional(it->second), generation_};
}

void DeviceAuthState::merge_signed_in_rows(const SignedInRows& read, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) state_.signed_in_rows.merge(read);
}

void DeviceAuthState::drop_tokens(std::span<const ids::DeviceId> devices) {
  const auto listed = [&](const auto& entry) {
    return std::find(devices.begin(), devices.end(), entry.second.device) != devices.end();
  };
  std::lock_guard lock(mutex_);
  std::erase_if(state_.challenges, listed);
  std::erase_if(state_.tokens, listed);
  state_.compact();
}

void DeviceAuthState::drop_token(const secret::TokenHash& hash) {
  std::lock_guard lock(mutex_);
  state_.tokens.erase(hash);
  state_.compact();
}

void DeviceAuthState::purge(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  state_.purge(now);
}

void DeviceAuthState::clear() {
  std::lock_guard lock(mutex_);
  state_ = State{};
  // A read begun before the clearing carries the old number, and `merge_signed_in_rows` then drops
  // it instead of filling the new state with old rows.
  ++generation_;
}

}  // namespace tovrel_relay::server::devices
