/*
 * Turns event kinds and edit descriptions into stored text and back, and runs the SQL that writes,
 * prunes, links and reads item events. An event goes in through `record`, which maps its kind to
 * text, and comes out through `item_events`, which maps the text back. No function here opens a
 * transaction, so when a later statement fails, the rows of the earlier ones stand until the
 * caller rolls back. Nothing is kept in memory between calls; the tables hold all the state.
 */
#include "vault/items_store/history.hpp"

#include <array>
#include <fmt/format.h>

#include "common/text.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/merge/merge_origin.hpp"

namespace tovrel::vault {
namespace {

using detail::stored;
using detail::prepare;

// Indexed by the numeric value of ItemEventKind, so the order must follow the enum: entry 8 is
// "variable_removed" because VariableRemoved is 8. The texts are also what rows contain, so
// rewording one makes `item_events` fail on rows already written with it.
constexpr std::array<std::string_view, 21> kKindTexts = {
    "created",          "tracked",          "edited",         "revealed",       "archived",
    "unarchived",       "declaration",      "variable",       "variable_removed", "connector",
    "connector_removed", "access_given",    "access_removed", "access_requested", "access_denied",
    "rule_changed",     "operation_allowed", "operation_removed", "restored",     "review_confirmed",
    "moved",
};

}  // namespace

// The kind must be one of the enumerators, 0 to 20, because its value is the array index.
std::string_view event_kind_text(ItemEventKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<ItemEventKind> parse_event_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<ItemEventKind>(i);
  }
  return std::nullopt;
}

std::string EditChange::token() const {
  switch (part) {
    case Part::Title: return "title";
    case Part::Notes: return "notes";
    case Part::Tags: return "tags";
    case Part::Field: return "field:" + name;
    case Part::Secret: return "secret:" + name;
  }
  return {};
}

std::string EditChange::detail(std::span<const EditChange> changes) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out += ',';
    out += changes[i].token();
  }
  return out;
}

// Reads back what `detail` writes, one comma-separated piece at a time. "title,bogus,field:url"
// gives Title and Field "url".
std::vector<EditChange> EditChange::parse_detail(std::string_view text) {
  std::vector<EditChange> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // After the last comma the piece runs to the end of the text. Empty text or a trailing comma
    // gives an empty piece, which matches no branch and adds nothing.
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (piece == "title") {
      out.push_back(title());
    } else if (piece == "notes") {
      out.push_back(notes());
    } else if (piece == "tags") {
      out.push_back(tags());
    } else if (piece.starts_with("field:")) {
      // Drops the six bytes of "field:". An empty rest is still kept, as a Field with an empty
      // name.
      out.push_back(field(std::string(piece.substr(6))));
    } else if (piece.starts_with("secret:")) {
      out.push_back(secret(std::string(piece.substr(7))));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace history {

Result<void> record(sql::Connection& conn, std::int64_t item_id, ItemEventKind kind, std::string_view detail_text) {
  std::string_view cut = text::cut_to(detail_text, kDetailMaxBytes);
  // The insert comes before the pruning so that the new row is counted: with 200 ordinary events
  // present, it becomes the 201st and the one with the lowest id goes. If the insert fails,
  // nothing is pruned.
  if (auto ok = detail::run(conn, "INSERT INTO item_event (item_id, at, kind, detail) VALUES (?1, ?2, ?3, ?4)", item_id,
                            detail::now_seconds(), event_kind_text(kind), cut);
      !ok) {
    return ok;
  }

  // Conflict-origin markers neither count toward the 200 nor get pruned.
  return detail::run(conn,
                     "DELETE FROM item_event WHERE item_id = ?1"
                     " AND NOT (kind = 'created' AND detail LIKE 'tovrel:conflict-origin:v1:%')"
                     " AND id NOT IN (SELECT id FROM item_event WHERE item_id = ?1"
                     " AND NOT (kind = 'created' AND detail LIKE 'tovrel:conflict-origin:v1:%')"
                     " ORDER BY id DESC LIMIT ?2)",
                     item_id, kEventsPerItem);
}

Result<void> forget_item(sql::Connection& conn, std::int64_t item_id) {
  if (auto ok = detail::run(conn, "DELETE FROM item_event WHERE item_id = ?1", item_id); !ok) return ok;
  return detail::run(conn, "DELETE FROM item_archive WHERE item_id = ?1", item_id);
}

// Every row gets the same time, bound once. This path does not go through `record`, so an item
// already at 200 ordinary events holds 201 until its next `record` prunes it.
Result<void> record_restore(sql::Connection& conn) {
  return detail::run(conn, "INSERT INTO item_event (item_id, at, kind, detail) SELECT id, ?1, 'restored', '' FROM item",
                     detail::now_seconds());
}

Result<void> link_activity(sql::Connection& conn, std::int64_t activity_id, std::span<const std::int64_t> item_ids) {
  // With no ids the call succeeds without preparing a statement.
  if (item_ids.empty()) return {};
  auto st = prepare(conn, "INSERT INTO activity_item (activity_id, item_id) VALUES (?1, ?2)");
  if (!st) return std::unexpected(st.error());
  for (std::int64_t item_id : item_ids) {
    if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
    st->bind(1, activity_id).bind(2, item_id);
    if (auto ok = stored(st->run()); !ok) return ok;
    // One statement serves all the ids, and SQLite accepts new bindings only once a statement has
    // been reset.
    if (auto ok = stored(st->reset()); !ok) return ok;
  }
  return {};
}

Result<void> prune_activity_links(sql::Connection& conn) {
  return stored(conn.exec("DELETE FROM activity_item WHERE activity_id NOT IN (SELECT id FROM activity)"));
}

Result<std::string> agent_name(sql::Connection& conn, std::int64_t agent_id) {
  auto row = detail::first_row(conn, "SELECT name FROM agent WHERE id = ?1", agent_id);
  if (!row) return std::unexpected(row.error());
  // The result has two layers: a failed query was passed on above, while a query that worked but
  // found no row gives the fallback text.
  if (!*row) return fmt::format("agent {}", agent_id);
  return (*row)->column_text(0);
}

// The join supplies the item's own uuid for the marker check below. It also means that an id
// without a row in `item` gives an empty list, not an error.
Result<std::vector<ItemEvent>> item_events(sql::Connection& conn, std::int64_t item_id, std::uint32_t limit) {
  auto st = prepare(conn,
                    "SELECT e.id, e.at, e.kind, e.detail, e.uuid, i.uuid FROM item_event e"
                    " JOIN item i ON i.id = e.item_id WHERE e.item_id = ?1 ORDER BY e.id DESC LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  // A limit of 500 becomes 200, and 0 returns no events.
  st->bind(1, item_id).bind(2, static_cast<std::int64_t>(std::min<std::uint32_t>(limit, kEventsPerItem)));
  std::vector<ItemEvent> out;
  while (true) {
    auto row = stored(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ItemEvent e;
    e.id = st->column_int(0);
    e.at = st->column_int(1);
    auto kind = parse_event_kind(st->column_text(2));
    // One row with an id below 1, a negative time or an unknown kind fails the whole read; it is
    // not skipped.
    if (e.id < 1 || e.at < 0 || !kind) return detail::storage();
    e.kind = *kind;
    e.detail = st->column_text(3);
    if (e.kind == ItemEventKind::Created && e.detail.starts_with(kConflictOriginPrefix)) {
      auto event_uuid = st->column_optional_text(4);
      auto item_uuid = st->column_optional_text(5);
      // The prefix alone proves nothing, since `record` stores any detail it is given. The text is
      // replaced only when both uuids are present and the event's uuid verifies against the
      // item's; otherwise the stored detail is returned as it is.
      if (event_uuid && item_uuid && merge::verified_conflict_origin(*item_uuid, e.detail, *event_uuid)) {
        e.detail = std::string(kConflictCopyText);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace history
}  // namespace tovrel::vault
