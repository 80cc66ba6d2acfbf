// What an agent may use, without any secret value: its connector operations, the
// credentials it may run commands with, whether it sees every credential, the catalogue
// of the credentials it can see, and its newest access requests. Only reads the vault.
//
// The answer is written as text straight from the vault's records, since a catalogue of a
// thousand credentials built as a document first costs as much again as reading it.
//
// Called on broker connection threads; holds the vault slot for the whole listing.
#pragma once

#include <string_view>
#include <vector>

#include "agent/wire.hpp"
#include "common/json_writer.hpp"
#include "vault/access/access.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::decide {

// Newest access requests listed, and the catalogue note shown to agents.
inline constexpr std::int64_t kListedRequests = 20;
extern const std::string_view kCatalogNote;

// The list_access handler.
agent::wire::WireResponse list_access(const vault::SharedVaultSlot& slot, std::string_view token);

// Appends the catalogue entries as the agent sees them: a JSON array, each entry an object
// with its members in ascending name order, as every wire object.
void write_catalog(json::TextWriter& out, const std::vector<vault::access::CatalogEntry>& entries);

}  // namespace tovrel::broker::decide
