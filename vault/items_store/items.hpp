// The items folder holds the credentials themselves: items, drafts, their history and
// times, folders, search, one-time codes and passkey fields.
//
// The item store: add (optionally into a folder), update under a revision check with a
// record of what changed, details without values, reveal of one value, delete, the
// archive mark and the lookups between ids, uuids and titles. The `*_in` functions
// are the bodies of the Vault methods and run on its connection; the Vault methods
// check the lock state and arguments first. Not thread-safe (the connection is not).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/items_store/history.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// A folder an item is filed in: its uuid and its path text ("Work / Cloud").
struct Place {
  std::string folder_uuid;
  std::string path;
  friend bool operator==(const Place&, const Place&) = default;
};

// An item's sync identity and title.
struct ItemRef {
  std::string uuid;
  std::string title;
  friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

// Tags at positions 0.., then the fields from position 0.
Result<void> insert_tags_and_fields(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft);
// One item_field row per field, positions counting up from `first_position`.
Result<void> insert_fields(sql::Connection& conn, std::int64_t item_id, std::int64_t first_position,
                           std::span<const Field> fields);
Result<std::vector<std::string>> load_tags(sql::Connection& conn, std::int64_t item_id);
// NotFound when the item does not exist.
Result<std::int64_t> current_revision(sql::Connection& conn, std::int64_t item_id);
// NotFound when missing; UnsupportedSchema for a kind text this version does not know.
Result<std::pair<std::int64_t, CredentialKind>> current_revision_and_kind(sql::Connection& conn, std::int64_t item_id);
// What an update to `draft` changes: title, notes, tags, changed or new fields in draft
// order, then removed fields in storage order.
Result<std::vector<EditChange>> edit_changes(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft);
// Removes the item and every row that refers to it.
Result<void> delete_item_rows(sql::Connection& conn, std::int64_t item_id);

namespace add {
// Files the item in the place's folder and records "moved" with the path.
Result<void> place_item(sql::Connection& conn, std::int64_t item_id, const Place& place);
}  // namespace add

namespace items {

inline constexpr std::int64_t kMaxRevision = INT64_MAX;

Result<std::optional<Place>> add_place_in(sql::Connection& conn, std::optional<std::string_view> folder_uuid);
Result<ItemSummary> add_in(sql::Connection& conn, ItemDraft draft, std::optional<std::string_view> folder_uuid);
Result<ItemSummary> update_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision,
                              ItemDraft draft);
Result<ItemDetails> details_in(sql::Connection& conn, std::int64_t item_id);
Result<SecretValue> reveal_in(sql::Connection& conn, std::int64_t item_id, std::string_view field_name);
Result<void> delete_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision);
Result<void> record_revealed_in(sql::Connection& conn, std::int64_t item_id, std::string_view detail);
Result<void> set_archived_in(sql::Connection& conn, std::int64_t item_id, bool archived);
Result<bool> is_archived_in(sql::Connection& conn, std::int64_t item_id);
Result<std::map<std::int64_t, std::int64_t>> archived_items_in(sql::Connection& conn);
Result<std::optional<std::int64_t>> item_by_uuid_in(sql::Connection& conn, std::string_view uuid);
Result<std::optional<std::string>> item_uuid_in(sql::Connection& conn, std::int64_t item_id);
Result<std::map<std::int64_t, std::string>> item_uuids_in(sql::Connection& conn);
Result<std::map<std::int64_t, ItemRef>> item_refs_in(sql::Connection& conn);

}  // namespace items
}  // namespace tovrel::vault
