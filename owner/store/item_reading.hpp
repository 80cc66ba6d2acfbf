// Reading items for the owner: the rows of the item list and the plain values they show.
// No secret value reaches a row. All functions here run with the vault slot held on the
// open vault (see owner_session.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "owner/model/item_draft.hpp"
#include "owner/store/owner_session.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

// A field's value as plain text; empty when the item has no such field.
[[nodiscard]] ModelResult<std::string> plain_value(Vault& vault, std::int64_t item, std::string_view field);
// The list row of a stored item: its summary with its "service" and "project" values.
[[nodiscard]] ModelResult<OwnerSummary> row_in(Vault& vault, const vault::ItemSummary& summary);
[[nodiscard]] ModelResult<OwnerSummary> row_from(const SharedVaultSlot& slot, const vault::ItemSummary& summary);

}  // namespace tovrel::owner::owner_store
