// The vault side of a phone's removal of an agent's exception: finding the agent and the
// credential the action names, and the final test and removal under the caller's hold of
// the vault, which writes the removal into the activity log. The relay and the phone's word
// count for nothing here: every test reads this vault.
//
// Functions over a vault the caller holds locked; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "questions/feed_action.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::questions::feed {

// The outcomes a phone is told, as the settle body writes them.
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kStale = "stale";

inline constexpr std::string_view kNotOnThisMac = "the agent or the credential is not on this computer";
inline constexpr std::string_view kLockedDuringCheck = "the vault was locked during the check";
inline constexpr std::string_view kBadSignature = "its signature does not verify";
inline constexpr std::string_view kNamesDiffer = "the names on the iPhone did not match this computer";
inline constexpr std::string_view kListChanged = "the list on this computer changed";
inline constexpr std::string_view kNotRemoved = "the exception could not be removed";

struct Refusal {
  std::string_view outcome;  // kRefused or kStale
  std::string reason;
};

// The agent and the credential of an action as this vault holds them.
struct Target {
  std::uint64_t agent_id = 0;
  std::string agent_name;
  std::int64_t item_id = 0;
};

// The live agent and the item of the action; none when either is not there (or the agent
// was revoked); a vault error as such.
vault::Result<std::optional<Target>> find_target(vault::Vault& vault, const RemovalAction& action);

// The activity phrase of an exception kind: "“Not for this agent”" and so on.
std::string_view kind_phrase(ExceptionKind kind);

// The reason sent when the action carries no names digest and its kind needs one.
std::string update_phone_reason(std::string_view sender_name);

// The last test and the removal, under the caller's hold of the vault: the exception must
// still be the one the phone saw in a feed that landed, and the names must still hold.
// A removal writes the activity entry (and the owner's interaction for kinds that need an
// owner check); failures of those records are ignored. None when the row was removed.
std::optional<Refusal> remove_checked(vault::Vault& vault, const RemovalAction& action, const Target& target,
                                      std::uint64_t landed_seq, std::string_view this_mac_uuid,
                                      std::string_view sender_name);

}  // namespace tovrel::questions::feed
