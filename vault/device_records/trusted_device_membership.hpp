// This vault's seats in relay teams (`relay_membership`): the relay, the team, the vault's
// device id and key there, what the team is used for and how the relay's certificate is
// trusted. At most one membership carries the vault's sync. Every row is checked when it
// is read, and one damaged row fails every read until it is repaired or removed.
//
// The module functions take the open connection and run inside the caller's transaction
// where there is one; the operations on the open vault are declared in vault/vault.hpp.
// Values are move-only where they hold a private key; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::trusted_device {

// In this order: the order of sets and of the stored list.
enum class MembershipPurpose : std::uint8_t { Sync = 0, Questions = 1, Share = 2 };

// "sync", "questions" or "share".
std::string_view purpose_text(MembershipPurpose purpose);

using Purposes = std::set<MembershipPurpose>;

struct RelayMembership {
  std::string team_id;
  std::string relay_url;
  std::int64_t device_id = 0;          // this vault's device id in the team, at least 1
  std::vector<std::uint8_t> public_key;  // uncompressed P-256 point, 65 bytes
  SecretBytes key_pkcs8;               // empty when the hosted account holds the key
  Purposes purposes;
  std::int64_t created_at = 0;  // Unix seconds when the row was written
  std::optional<std::string> pin;  // the relay certificate's pin, 43 characters of base64url
  std::vector<std::string> alt;    // alternative addresses of the relay, at most 4

  RelayMembership clone() const;
  bool has(MembershipPurpose purpose) const { return purposes.contains(purpose); }
};

inline constexpr std::size_t kPinLength = 43;
inline constexpr std::size_t kMaxAlternatives = 4;
inline constexpr std::size_t kMaxAlternativeBytes = 263;
inline constexpr std::size_t kMaxAltJsonBytes = 1100;

// Without a pin, no alternatives; with one, a 43-character base64url pin and at most 4
// alternatives of 1 to 263 printable ASCII bytes without space or ","; their JSON at
// most 1,100 bytes.
bool valid_trust(const std::optional<std::string>& pin, const std::vector<std::string>& alt);
// None for an empty list, else the list as a compact JSON array.
std::optional<std::string> alt_json(const std::vector<std::string>& alt);
// The set as a compact JSON array of words in purpose order.
std::string purposes_json(const Purposes& purposes);
// A JSON array of strings; the three words are kept, other words skipped. Anything else
// gives none.
std::optional<Purposes> parse_purposes(std::string_view text);

// All memberships, or the one of `team_id`, ordered by team id; any damaged row is Storage.
Result<std::vector<RelayMembership>> load_memberships(sql::Connection& conn,
                                                      std::optional<std::string_view> team_id);
// The first team other than `team_id`, by team id, whose membership has "sync".
Result<std::optional<std::string>> other_sync_team(sql::Connection& conn, std::string_view team_id);

}  // namespace tovrel::vault::trusted_device
