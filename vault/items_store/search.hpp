// Finding items by part of a title, a note, a tag, or an identity (a non-secret user
// name, website or host). One pass over the vault, comparing lower-cased texts in
// memory; no secret value is compared or returned. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// A listing holds at most this many items: those with the lowest ids. A query that
// matches more is still answered (with the first 1,000) instead of failing, so that a
// large vault can always be listed.
inline constexpr std::size_t kSearchLimit = 1000;

// Items whose title, notes or tags contain the query (case-insensitive), ascending id,
// at most kSearchLimit. An empty query matches every item.
Result<std::vector<ItemSummary>> search_metadata(sql::Connection& conn, std::string_view query);

// The metadata matches together with the items whose non-secret "username", "website"
// or "host" field contains the query (one-time-code seeds excepted); ascending id, at
// most kSearchLimit in all.
Result<std::vector<ItemSummary>> search_identities_in(sql::Connection& conn, std::string_view query);

// The "service" and "project" values of a list row.
struct ListLabels {
  std::string service;
  std::string project;
  friend bool operator==(const ListLabels&, const ListLabels&) = default;
};

// For each of `items`, in their order: the value of its first "service" and its first
// "project" field in stored order (position, then rowid), empty when it has none, as
// reading each one by itself gives. One statement over the listed items' fields instead
// of one per value.
Result<std::vector<ListLabels>> list_labels_in(sql::Connection& conn, std::span<const ItemSummary> items);

// What a list of logins needs of a listed item, as its details and reveals give it.
struct ListedFields {
  // Names and secret marks in stored order, passkey fields left out.
  std::vector<FieldSummary> fields;
  // (name, value) for each name that was asked for: its first value in stored order.
  std::vector<std::pair<std::string, SecretText>> values;
  bool archived = false;

  // The value of `name`, when it was asked for and the item has such a field.
  const SecretText* value(std::string_view name) const;
};

// For each of `items`, in their order, its fields, the values of the names `wanted`
// selects, and whether it is archived: two statements over the listed items instead of
// several per item.
Result<std::vector<ListedFields>> listed_fields_in(sql::Connection& conn, std::span<const ItemSummary> items,
                                                   const std::function<bool(std::string_view)>& wanted);

}  // namespace tovrel::vault
