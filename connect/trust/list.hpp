// An account's signed, append-only list, believed only after it verified here as a hash
// chain of signed entries from the account's root key: which devices belong to the account,
// and in the same chain which vault stores it made, shared, joined and left. The service
// that serves the list is not trusted. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connect/client/records.hpp"
#include "connect/share/shares.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::trust {

using Key = tovrel_relay::device::Bytes;
using KeyView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxListEntries = 1024;
inline constexpr std::uint64_t kMaxGrowingVersion = 822;
inline constexpr std::size_t kMaxCurrentKeys = 10;
inline constexpr std::size_t kMaxKnownKeys = 64;
inline constexpr std::size_t kMaxLeftKeys = 128;

struct Verified {
  std::vector<std::string> hashes;  // every entry's hash; the last is the list head
  std::vector<Key> keys;            // current device keys, in the order they were added
  std::vector<std::string> names;
  std::vector<Key> added_by;
  std::vector<std::optional<std::string>> link_hashes;
  std::vector<Key> removed_keys;
  std::vector<std::string> removed_names;
  std::string account_name;
  std::uint64_t entry_count = 0;
  share::ListShares share_state;  // after every share entry of the list

  // Whether `key` is current, was added by `by`, under the link `link_hash`.
  bool added(KeyView key, KeyView by, std::string_view link_hash) const;
  // The current name of a current key.
  std::optional<std::string> name_of(KeyView key) const;
};

// The list as verified from `root_key` for the account `account_id` at `origin`; none when
// any entry is malformed, out of chain, wrongly signed, not allowed or past a limit, or is a
// share entry that the share state before it does not accept.
std::optional<Verified> verify_list(std::string_view origin, std::string_view account_id, KeyView root_key,
                                    std::span<const ListEntry> entries);

// The 65 bytes of a base64url P-256 point in uncompressed form.
std::optional<Key> point(std::string_view text);
bool valid_list_hash(std::string_view text);
// The hash of the root entry an account with this root key and name has.
std::string root_hash(std::string_view origin, std::string_view account_id, KeyView root_key, std::string_view name);
// Remembers the account's own device keys between views: current keys become `known` (at
// most 64), keys that went become `left` (the newest 128); whether either changed.
bool learn(std::vector<Key>& known, std::vector<Key>& left, const std::vector<Key>& current,
           const std::vector<Key>& removed);

}  // namespace tovrel::connect::trust
