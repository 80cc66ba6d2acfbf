// The share state an account's signed list makes, entry by entry in list order: the vault
// stores it made, with whom it shares them, which stores of other accounts it joined, and
// which accounts it pinned as peers. The same rules check an entry while a list verifies
// and before this computer signs an entry of its own, so an entry this computer appends is one every
// reader accepts. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/client/records.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::share {

using Key = tovrel_relay::device::Bytes;
using trust::ListEntry;

inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::size_t kMaxSharesAndJoins = 128;

// One accepted "share", "unshare", "join" or "leave" entry.
struct StoreOp {
  std::string op;
  std::string team_id;
  std::string account_id;  // the other account; for "join" and "leave" the store's owner
  std::string by;
  std::optional<std::string> ref_hash;  // the hash of the "share" entry the record is about
  friend bool operator==(const StoreOp&, const StoreOp&) = default;
};

enum class Outcome : std::uint8_t { Accepted, OverLimit, Refused };

struct ListShares {
  std::vector<std::pair<std::string, Key>> peers;
  std::vector<std::string> stores;
  std::vector<std::pair<std::string, std::string>> shares;  // (team, account)
  std::vector<std::pair<std::string, std::string>> joins;   // (team, owner)
  std::vector<StoreOp> ops;
  std::vector<std::pair<std::string, Key>> ever_peers;

  // What applying `entry` of the list of `own_account` would give; changes nothing.
  Outcome check(std::string_view own_account, const ListEntry& entry) const;
  // Applies an accepted entry whose hash is `entry_hash`; otherwise changes nothing.
  Outcome apply(std::string_view own_account, const ListEntry& entry, std::string_view entry_hash);

  std::optional<std::string> join_share(std::string_view team, std::string_view owner) const;
  bool left_share(std::string_view team, std::string_view owner, std::string_view hash) const;
  std::optional<std::string> share_hash(std::string_view team, std::string_view account) const;
  bool made(std::string_view team) const;
  // Whether a current share or join names the account.
  bool names(std::string_view account) const;
  static bool joined(const std::vector<StoreOp>& ops, std::string_view team, std::string_view owner,
                     std::string_view root);
  std::optional<std::string> owner_of(std::string_view team) const;
  // The accounts whose share of the store ended, each once, in the order of its newest
  // "unshare".
  std::vector<std::string> ended_of(std::string_view team) const;

 private:
  bool is_peer(std::string_view account) const;
  std::size_t pairs() const { return shares.size() + joins.size(); }
};

// Whether the op adds something to a list (its version is bounded).
bool adds(std::string_view op);

}  // namespace tovrel::connect::share
