// The names digest: a fingerprint of an agent name, an item title and a device name exactly
// as the owner was shown them. A phone signs the digest of the names it showed with a feed
// action, and this computer recomputes the digests from its own vault, so an action only counts
// when the owner saw the names that this computer holds.
//
// The pure functions are thread-safe; names_in_vault runs under the caller's hold of the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::questions::feed {

// The agent name as the feed shows it: cleaned to at most 64 bytes, "Agent" when empty.
std::string feed_agent_name(std::string_view stored_name);

// Lower-case hex SHA-256 of the three texts joined by single NUL bytes.
std::string names_digest(std::string_view agent, std::string_view item, std::string_view device);

// The digests of the stored names, once with the stored title and once with the title as
// the feed shows it; one entry when both are the same.
std::vector<std::string> names_here(std::string_view agent_name, std::string_view item_title,
                                    std::string_view device_name);

// names_here for the agent, the item and the live trusted device of the vault; none when
// one of the three is not there.
vault::Result<std::optional<std::vector<std::string>>> names_in_vault(vault::Vault& vault, std::uint64_t agent_id,
                                                                      std::uint64_t item_id,
                                                                      std::string_view device_uuid);

}  // namespace tovrel::questions::feed
