// The in-memory sign-in state of one team: the challenges it issued to its devices and the
// access tokens it handed out, each bounded per device and in all. Nothing of it reaches
// the team store, so a restart or a clearing signs every device out.
//
// Thread-safety: one DeviceAuthState is shared by the team's request threads; every
// operation takes its mutex for the whole of its work. The mutex may be taken while the
// team store's connection is held, never the reverse.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/device_sign_in/store_nonces.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::devices {

using error::RelayResult;
using error::RelayStatus;

inline constexpr std::uint64_t kChallengeSeconds = 60;
inline constexpr std::size_t kChallengesPerDevice = 4;
inline constexpr std::size_t kChallengeTable = 1000;
inline constexpr std::uint64_t kAccessTokenSeconds = 900;
inline constexpr std::size_t kTokensPerDevice = 8;

struct Held {
  ids::DeviceId device;
  std::uint64_t expires_at = 0;
};

// What the team's audit table holds of "device_signed_in" rows up to one row id: the latest
// `at` of each device's rows. Audit rows are only appended, so a sign-in that must know
// whether its device has a row of the last hour reads only the rows after `through`, not
// the team's whole history, which no index covers.
struct SignedInRows {
  std::optional<std::int64_t> through;
  std::map<ids::DeviceId, std::uint64_t> latest;

  // Takes in a read of the rows after this one's `through`.
  void merge(const SignedInRows& read);
};

// One device's part of `SignedInRows`, with the generation it was read in.
struct SignedInMark {
  std::optional<std::int64_t> through;
  std::optional<std::uint64_t> latest;
  std::uint64_t generation = 0;
};

// The tables and the orders of their keys. A key in an order queue whose entry left its
// map is dead; `compact` drops the dead keys and keeps the order of the rest.
struct State {
  std::unordered_map<std::string, Held> challenges;
  std::deque<std::string> challenge_order;
  std::map<secret::TokenHash, Held> tokens;
  std::deque<secret::TokenHash> token_order;
  // An account team's challenges are stateless store nonces instead.
  StoreNonces store_nonces;
  // Only rows that were committed.
  SignedInRows signed_in_rows;

  // Removes every challenge and token whose expiry is at or before `now`, then compacts.
  void purge(std::uint64_t now);
  void compact();
};

class DeviceAuthState {
 public:
  DeviceAuthState() = default;
  DeviceAuthState(const DeviceAuthState&) = delete;
  DeviceAuthState& operator=(const DeviceAuthState&) = delete;

  // Records a new challenge of the device: busy when the table holds 1000, and a device's
  // fifth drops its oldest.
  RelayStatus issue_challenge(std::string nonce, ids::DeviceId device, std::uint64_t expires_at,
                              std::uint64_t now);
  // Takes the challenge out of the table, whatever the request that names it turns out to be.
  std::optional<Held> spend_challenge(std::string_view nonce);
  // Holds a new access token of the device; its ninth drops its oldest.
  void add_token(const secret::TokenHash& hash, ids::DeviceId device, std::uint64_t expires_at, std::uint64_t now);
  // The device of a live token; token_expired for one held past its end, else unauthenticated.
  RelayResult<ids::DeviceId> resolve(std::string_view token, std::uint64_t now) const;
  // Runs `body(nonces)` on the account team's store nonces under the mutex.
  template <class F>
  auto with_store_nonces(F&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(state_.store_nonces);
  }
  // What is known of the device's "device_signed_in" rows.
  SignedInMark signed_in_mark(ids::DeviceId device) const;
  // Takes in a read made after `signed_in_mark` gave `generation`, once its transaction
  // committed; a read from before a clearing is dropped.
  void merge_signed_in_rows(const SignedInRows& read, std::uint64_t generation);
  // Withdraws one access token.
  void drop_token(const secret::TokenHash& hash);
  // Forgets every token and challenge of these devices.
  void drop_tokens(std::span<const ids::DeviceId> devices);
  void purge(std::uint64_t now);
  // Empties every table.
  void clear();

 private:
  mutable std::mutex mutex_;
  State state_;
  std::uint64_t generation_ = 0;
};

}  // namespace tovrel_relay::server::devices
