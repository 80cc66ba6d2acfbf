// Reading items for the owner: the rows of the item list and the plain values they show.
// No secret value reaches a row. All functions here run with the vault slot held on the
// open vault (see owner_session.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "owner/model/item_draft.hpp"
#include "owner/store_session/owner_session.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

// A field's value as plain text; empty when the item has no such field.
[[nodiscard]] ModelResult<std::string> plain_value(Vault& vault, std::int64_t item, std::string_view field);
// The list row of a stored item: its summary with its "service" and "project" values.
[[nodiscard]] ModelResult<OwnerSummary> row_in(Vault& vault, const vault::ItemSummary& summary);
[[nodiscard]] ModelResult<OwnerSummary> row_from(const SharedVaultSlot& slot, const vault::ItemSummary& summary);

// The label shown for a stored field name ("password" is "Password", a custom detail name
// its decoded label, anything else the name itself).
std::string field_label(std::string_view field);
// "x_" and the label's bytes in lower-case hex; the label as given (callers trim it).
std::string detail_field_name(std::string_view label);

// Appends a plain field with the trimmed value; a blank value appends nothing.
void push_plain(std::vector<vault::Field>& fields, std::string_view name, std::string_view value);
// Appends a secret field with the value as typed. An empty typed value keeps the stored
// one when `keep_stored` (an edit); a required field left empty fails with `missing`.
[[nodiscard]] ModelStatus push_secret(std::vector<vault::Field>& fields, Vault& vault, bool keep_stored,
                                      std::int64_t item, std::string_view name, SecretText typed, bool required,
                                      std::string_view missing);
// Appends a trimmed search tag once; a new tag longer than 64 bytes fails.
[[nodiscard]] ModelStatus push_tag(std::vector<std::string>& tags, std::string_view value);

// The longest project or service label that can be searched.
inline constexpr std::size_t kMaxTagBytes = 64;
// Activity rows read at most.
inline constexpr std::uint32_t kActivityRowsRead = 500;

// Every item as (id, title), by ascending id, archived ones included. Unlike the metadata
// search, whose listing stops at 1,000 items, this reads them all.
[[nodiscard]] ModelResult<std::vector<std::pair<std::int64_t, std::string>>> all_items(Vault& vault);

// A vault activity record as the owner reads it; the item by its current title.
AgentActivityRow activity_row(Vault& vault, const vault::agents::ActivityRecord& record);

}  // namespace tovrel::owner::owner_store
