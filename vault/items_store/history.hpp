// Item history: the event kinds, the one writer with its detail limit and pruning, the
// tokens that describe an edit, and the small helpers used on delete, restore and
// activity recording. Functions take the vault's connection and run inside the caller's
// transaction where there is one. Not thread-safe (the connection is not).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

enum class ItemEventKind : std::uint8_t {
  Created = 0,
  Tracked,
  Edited,
  Revealed,
  Archived,
  Unarchived,
  Declaration,
  Variable,
  VariableRemoved,
  Connector,
  ConnectorRemoved,
  AccessGiven,
  AccessRemoved,
  AccessRequested,
  AccessDenied,
  RuleChanged,
  OperationAllowed,
  OperationRemoved,
  Restored,
  ReviewConfirmed,
  Moved,
};

// The stored text of a kind ("created", "variable_removed", ...).
std::string_view event_kind_text(ItemEventKind kind);
// Exactly the stored texts, case-sensitive; anything else gives none.
std::optional<ItemEventKind> parse_event_kind(std::string_view text);

// One event as read back.
struct ItemEvent {
  std::int64_t id = 0;
  std::int64_t at = 0;
  ItemEventKind kind = ItemEventKind::Created;
  std::string detail;
  friend bool operator==(const ItemEvent&, const ItemEvent&) = default;
};

// One part of an item changed by an update. The detail of an "edited" event is the
// tokens of its changes joined by ","; it never holds a value.
struct EditChange {
  enum class Part : std::uint8_t { Title, Notes, Tags, Field, Secret };
  Part part = Part::Title;
  std::string name;  // the field name for Field and Secret

  static EditChange title() { return {Part::Title, {}}; }
  static EditChange notes() { return {Part::Notes, {}}; }
  static EditChange tags() { return {Part::Tags, {}}; }
  static EditChange field(std::string n) { return {Part::Field, std::move(n)}; }
  static EditChange secret(std::string n) { return {Part::Secret, std::move(n)}; }

  std::string token() const;
  static std::string detail(std::span<const EditChange> changes);
  // Unknown pieces are skipped; order is kept.
  static std::vector<EditChange> parse_detail(std::string_view text);

  friend bool operator==(const EditChange&, const EditChange&) = default;
};

namespace history {

inline constexpr std::size_t kDetailMaxBytes = 300;
inline constexpr int kEventsPerItem = 200;
// A "created" event whose detail starts with this marks a conflict copy made by a merge.
inline constexpr std::string_view kConflictOriginPrefix = "tovrel:conflict-origin:v1:";
inline constexpr std::string_view kConflictCopyText = "Sync kept this conflict copy.";

// Appends one event stamped now (detail cut to 300 bytes at a character boundary) and
// prunes the item to its 200 newest ordinary events; conflict-origin markers stay.
Result<void> record(sql::Connection& conn, std::int64_t item_id, ItemEventKind kind, std::string_view detail);

// Deletes the item's events, then its archive mark.
Result<void> forget_item(sql::Connection& conn, std::int64_t item_id);

// One "restored" event for every item, in one statement.
Result<void> record_restore(sql::Connection& conn);

// One activity_item row per id, in order; an id below 1 is InvalidInput (earlier rows stay
// for the caller's transaction to keep or roll back).
Result<void> link_activity(sql::Connection& conn, std::int64_t activity_id, std::span<const std::int64_t> item_ids);

// Drops links whose activity no longer exists.
Result<void> prune_activity_links(sql::Connection& conn);

// The agent's name, or "agent <id>" when the agent is gone.
Result<std::string> agent_name(sql::Connection& conn, std::int64_t agent_id);

// The timeline of an item: newest first, at most min(limit, 200) events; a genuine
// conflict-origin marker reads as kConflictCopyText.
Result<std::vector<ItemEvent>> item_events(sql::Connection& conn, std::int64_t item_id, std::uint32_t limit);

}  // namespace history
}  // namespace tovrel::vault
