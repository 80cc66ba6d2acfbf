// What an agent may use, without any secret value: its connector operations, the
// credentials it may run commands with, whether it sees every credential, the catalogue
// of the credentials it can see, and its newest access requests. Only reads the vault.
//
// Called on broker connection threads; holds the vault slot for the whole listing.
#pragma once

#include <string_view>
#include <vector>

#include "agent/wire.hpp"
#include "common/json.hpp"
#include "vault/access/access.hpp"
#include "vault/store/slot.hpp"

namespace tovrel::broker::decide {

// Newest access requests listed, and the catalogue note shown to agents.
inline constexpr std::int64_t kListedRequests = 20;
extern const std::string_view kCatalogNote;

// The list_access handler.
agent::wire::WireResponse list_access(const vault::SharedVaultSlot& slot, std::string_view token);

// The catalogue entries as the agent sees them.
json::Json catalog(std::vector<vault::access::CatalogEntry> entries);

}  // namespace tovrel::broker::decide
