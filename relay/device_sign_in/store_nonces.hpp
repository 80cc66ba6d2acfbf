// The stateless sign-in challenges of account teams (the vault stores of hosted accounts):
// a store nonce carries its expiry and a tag under the team's own key, so the relay keeps
// no table of what it issued, only of the nonces already spent, bounded in all and per
// device key. Account teams also check, at each step of a sign-in, that the device is still
// a live device of its vault store in the account directory.
//
// Thread-safety: a StoreNonces belongs to one team's sign-in state and is used under its
// mutex; StoreDeviceCheck locks its own slot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::devices {

using error::RelayResult;
using error::RelayStatus;
using KeyDigest = std::array<std::uint8_t, 32>;

// The one refusal of a missing, unknown or revoked token that sign-in and the nonces give.
inline tovrel::Error unauthenticated() { return {"unauthenticated", "The token is missing, unknown, or revoked."}; }
using StoreNonce = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kStoreNonceSeconds = 60;
inline constexpr std::size_t kMaxStoreNonceText = 46;
inline constexpr std::size_t kSpentStoreNonces = 1000;
inline constexpr std::size_t kSpentPerKey = 30;

// A clock for nonce lives: it starts at the wall clock, follows it forwards and never runs
// back, so setting the wall clock back neither revives nor shortens a nonce.
class NonceClock {
 public:
  std::uint64_t advance(std::uint64_t now);

 private:
  std::uint64_t last_reading_ = 0;
  std::uint64_t clock_ = 0;
};

// A store nonce that verified: its bytes and its expiry on the nonce clock.
struct CheckedNonce {
  StoreNonce bytes{};
  std::uint64_t expires_at = 0;
};

class StoreNonces {
 public:
  // A new nonce for the key, valid for 60 s of the nonce clock.
  RelayResult<std::string> issue(const ids::TeamId& team, const KeyDigest& key, std::uint64_t now);
  // The nonce when its tag is this team's for this key and it has not expired.
  std::optional<CheckedNonce> check(const ids::TeamId& team, std::string_view text, const KeyDigest& key,
                                    std::uint64_t now);
  // Spends the nonce: unauthenticated for a replay, rate_limited past the key's limit,
  // busy when the table is full.
  RelayStatus grant(const CheckedNonce& nonce, const KeyDigest& key, std::uint64_t now, std::size_t table_limit,
                    std::size_t per_key_limit);
  void clear();

 private:
  struct Spent {
    std::uint64_t expires_at = 0;
    KeyDigest key{};
  };
  std::array<std::uint8_t, 16> tag(const ids::TeamId& team, const KeyDigest& key, const StoreNonce& nonce) const;

  std::optional<tovrel::SecretBytes> key_;
  std::map<StoreNonce, Spent> spent_;
  std::map<KeyDigest, std::size_t> per_key_;
  NonceClock clock_;
};

// The account directory's answer whether a store device is still entitled to its vault
// store. The account service installs the question at start; until then no device of an
// account team is live.
class StoreDeviceCheck {
 public:
  using Check = std::function<RelayResult<bool>(tovrel::sql::Connection& directory, const ids::TeamId& store,
                                                std::uint64_t store_device)>;
  void install(Check check);
  // Nothing when live; unauthenticated when not, or a store error.
  RelayStatus live(store::Store& directory, const ids::TeamId& store, ids::DeviceId device) const;

 private:
  mutable std::mutex mutex_;
  Check check_;
};

}  // namespace tovrel_relay::server::devices
