// The sharing part of the account state: a pin per peer account (its root key and how far
// this computer followed its signed list) and a record per vault store that takes part in
// sharing. Both are kept in "account.json", which refuses keys it does not know.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::trust {
struct Verified;
}

namespace tovrel::connect::share {

inline constexpr std::size_t kMaxPeerKnown = 16;
inline constexpr std::size_t kMaxPeerLeft = 32;
inline constexpr std::size_t kMaxDirectPins = 64;
inline constexpr std::size_t kMaxIndirectPins = 256;
inline constexpr std::size_t kMaxStoreShares = 192;
inline constexpr std::size_t kMaxStoreAccounts = 64;

struct PeerPin {
  std::string account_id;
  std::string root;               // base64url of the peer's 65-byte root key
  std::optional<std::string> via;  // the store owner whose list named the peer; none for a direct pin
  std::string name;
  std::uint64_t list_version = 0;  // 0: nothing learned under this root
  std::string list_head;
  std::vector<std::string> known;
  std::vector<std::string> left;
  bool suspended = false;

  friend bool operator==(const PeerPin&, const PeerPin&) = default;

  // A pin that has learned nothing under `root`.
  static PeerPin make(std::string account_id, std::string root, std::optional<std::string> via);
  // Takes over a verified list of the peer that continues the pinned head; whether the pin
  // changed. The account, root, via and suspension stay.
  bool learn(const trust::Verified& list);
  // Starts again under a new root, keeping the keys it knew as former keys.
  void repin(std::span<const std::uint8_t> root_key);
  // The pinned root as a valid 65-byte point, or an empty key.
  tovrel_relay::device::Bytes root_key() const;

  static constexpr std::string_view kName = "PeerPin";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = PeerPin;
    using json::fields::field;
    return std::tuple{field("account_id", &M::account_id), field("root", &M::root),
                      field("via", &M::via),               field("name", &M::name),
                      field("list_version", &M::list_version), field("list_head", &M::list_head),
                      field("known", &M::known),           field("left", &M::left),
                      field("suspended", &M::suspended)};
  }
};

struct StoreShare {
  std::string team_id;
  std::string owner;  // "self", or the account that owns the store
  std::vector<std::string> members;
  std::vector<std::string> ended;

  friend bool operator==(const StoreShare&, const StoreShare&) = default;

  static constexpr std::string_view kName = "StoreShare";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = StoreShare;
    using json::fields::field;
    return std::tuple{field("team_id", &M::team_id), field("owner", &M::owner), field("members", &M::members),
                      field("ended", &M::ended)};
  }
};

// A name as a list entry carries it: no white space at either end, 1 to 64 bytes, not "-",
// no control character. The relay checks names by the same rule.
bool valid_name(std::string_view name);

// A base64url text of a 65-byte P-256 point; at most `limit` such texts; 43 characters of a
// 32-byte hash.
bool valid_key(std::string_view text);
bool valid_keys(const std::vector<std::string>& keys, std::size_t limit);
bool valid_hash(std::string_view text);

// Whether the pins and stores of the account `own_account_id` form a well-made sharing state.
bool valid_state(std::string_view own_account_id, const std::vector<PeerPin>& pins,
                 const std::vector<StoreShare>& stores);

}  // namespace tovrel::connect::share
