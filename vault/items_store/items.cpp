/*
 * Reads and writes items with their tags, fields, archive marks and history events on a given
 * connection. Changes go through store::write, with checks against the stored item made inside the
 * callback, next to the writes that depend on them. Updates and deletes compare the caller's
 * revision with the stored one and answer Conflict when they differ. Fields whose names begin with
 * passkey_ are left out of details and edit comparison, and an update carries them over. Callers
 * check id ranges beforehand; a missing item is mostly NotFound, though some lookups return an
 * empty or false answer.
 */
#include "vault/items_store/items.hpp"

#include "vault/agent_records/agents.hpp"
#include "vault/items_store/draft.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/records_usage/overview.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/storage/schema.hpp"
#include "vault/storage/write.hpp"

namespace tovrel::vault {
namespace {

using detail::stored;
using detail::prepare;
using detail::storage;

using detail::each_row;
using detail::first_row;
using detail::run;

using detail::pass;

// A stored field with its value, held only while edit_changes compares it with a draft.
struct StoredField {
  std::string name;
  SecretValue value;
  bool secret = false;
};

Result<std::vector<StoredField>> visible_fields_with_values(sql::Connection& conn, std::int64_t item_id) {
  // The prefix is compared with substr because LIKE would treat the underscore as a wildcard and
  // ignore ASCII case. "passkey_id" is left out, while "passkey" is an ordinary visible field.
  auto st = detail::bound(conn,
                          "SELECT name, value, secret FROM item_field WHERE item_id = ?1"
                          " AND substr(name, 1, 8) <> 'passkey_' ORDER BY position, rowid",
                          item_id);
  if (!st) return pass(st);
  std::vector<StoredField> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    out.push_back(StoredField{row.column_text(0), SecretValue(SecretText(row.column_secret(1))), row.column_int(2) == 1});
    return {};
  });
  if (!walked) return pass(walked);
  return out;
}

Result<std::int64_t> insert_item_row(sql::Connection& conn, const ItemDraft& draft) {
  if (auto ok = run(conn, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, ?3, 1)", draft.title,
                    kind_text(draft.kind), draft.notes);
      !ok) {
    return pass(ok);
  }
  // This must follow the item insert directly: a later insert of a tag, field or event would
  // replace the connection's last row id.
  std::int64_t id = conn.last_insert_rowid();
  if (id < 1) return storage();
  return id;
}

}  // namespace

// ---- module functions ----

Result<void> insert_tags_and_fields(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft) {
  // One statement serves all tags and is reset after each run so that it can be bound again. The
  // position is the index in the draft, which is how load_tags can return the tags in the order
  // given.
  auto st = prepare(conn, "INSERT INTO item_tag (item_id, position, tag) VALUES (?1, ?2, ?3)");
  if (!st) return pass(st);
  for (std::size_t i = 0; i < draft.tags.size(); ++i) {
    st->bind(1, item_id).bind(2, static_cast<std::int64_t>(i)).bind(3, draft.tags[i]);
    if (auto ok = stored(st->run()); !ok) return ok;
    if (auto ok = stored(st->reset()); !ok) return ok;
  }
  // Visible fields take positions from 0, so any hidden ones must start after them; see update_in.
  return insert_fields(conn, item_id, 0, draft.fields);
}

Result<void> insert_fields(sql::Connection& conn, std::int64_t item_id, std::int64_t first_position,
                           std::span<const Field> fields) {
  if (fields.empty()) return {};
  auto st = prepare(conn, "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return pass(st);
  // Positions run on from the given start. After three visible fields at 0, 1 and 2, update_in
  // passes 3 and the hidden ones get 3, 4 and so on.
  std::int64_t position = first_position;
  for (const Field& f : fields) {
    st->bind(1, item_id).bind(2, position++).bind(3, f.name).bind(4, f.value.view()).bind(5, f.secret);
    if (auto ok = stored(st->run()); !ok) return ok;
    if (auto ok = stored(st->reset()); !ok) return ok;
  }
  return {};
}

Result<std::vector<std::string>> load_tags(sql::Connection& conn, std::int64_t item_id) {
  // Both queries must select the same columns in the same order, because one lambda reads the rows
  // of either: position, rowid, then the payload in column 2. Rowid settles the order of equal
  // positions.
  return detail::rows_in_stored_order(
      conn, "SELECT position, rowid, tag FROM item_tag WHERE item_id = ?1",
      "SELECT position, rowid, tag FROM item_tag WHERE item_id = ?1 ORDER BY position, rowid",
      [](sql::Statement& row) { return row.column_text(2); }, item_id);
}

Result<std::int64_t> current_revision(sql::Connection& conn, std::int64_t item_id) {
  auto row = first_row(conn, "SELECT revision FROM item WHERE id = ?1", item_id);
  if (!row) return pass(row);
  // The outer result tells whether the query worked and the inner one whether there was a row, so
  // a failed read is not mistaken for a missing item.
  if (!*row) return fail(VaultErrorKind::NotFound);
  return (*row)->column_int(0);
}

Result<std::pair<std::int64_t, CredentialKind>> current_revision_and_kind(sql::Connection& conn, std::int64_t item_id) {
  auto row = first_row(conn, "SELECT revision, kind FROM item WHERE id = ?1", item_id);
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  auto kind = kind_from_str((*row)->column_text(1));
  // The row exists but its kind text is not one this code knows, so it is reported as an
  // unsupported schema and not as a missing item.
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  return std::pair{(*row)->column_int(0), *kind};
}

// Lists what a save would change by comparing the draft with the rows still stored, so it must run
// before those rows are replaced. Entries carry field names, not values. A renamed field appears
// twice: the new name as added and the old one as removed.
Result<std::vector<EditChange>> edit_changes(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft) {
  std::vector<EditChange> changes;
  auto row = first_row(conn, "SELECT title, notes FROM item WHERE id = ?1", item_id);
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  if ((*row)->column_text(0) != draft.title) changes.push_back(EditChange::title());
  if ((*row)->column_text(1) != draft.notes) changes.push_back(EditChange::notes());

  auto tags = load_tags(conn, item_id);
  if (!tags) return pass(tags);
  // The order matters: stored tags a, b against a draft with b, a count as a change.
  if (*tags != draft.tags) changes.push_back(EditChange::tags());

  auto stored = visible_fields_with_values(conn, item_id);
  if (!stored) return pass(stored);
  auto find_stored = [&](std::string_view name) -> const StoredField* {
    // If a name is stored twice, the first in position order is the one compared. The pointer
    // refers into the list, which is not altered while pointers are in use.
    for (const StoredField& s : *stored) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  auto change_for = [](const std::string& name, bool secret) {
    return secret ? EditChange::secret(name) : EditChange::field(name);
  };
  for (const Field& f : draft.fields) {
    const StoredField* s = find_stored(f.name);
    if (s == nullptr) {
      changes.push_back(change_for(f.name, f.secret));
    } else if (!s->value.equals(f.value.view()) || s->secret != f.secret) {
      // A field that was secret before or is secret now is listed as secret, so making a secret
      // field plain does not list it as a plain one.
      changes.push_back(change_for(f.name, s->secret || f.secret));
    }
  }
  for (const StoredField& s : *stored) {
    bool kept = false;
    // Names alone decide here; differing values were already dealt with in the loop above.
    for (const Field& f : draft.fields) kept = kept || f.name == s.name;
    if (!kept) changes.push_back(change_for(s.name, s.secret));
  }
  return changes;
}

Result<void> delete_item_rows(sql::Connection& conn, std::int64_t item_id) {
  // The item row goes last, after everything that refers to it. The steps stop at the first error,
  // so run this inside a write, as delete_in does.
  if (auto ok = run(conn, "DELETE FROM item_field WHERE item_id = ?1", item_id); !ok) return ok;
  if (auto ok = run(conn, "DELETE FROM item_tag WHERE item_id = ?1", item_id); !ok) return ok;
  if (auto ok = agents::delete_item_links(conn, item_id); !ok) return ok;
  if (auto ok = schema18::forget_item(conn, item_id); !ok) return ok;
  if (auto ok = schema19::forget_item(conn, item_id); !ok) return ok;
  // short_lived and member_key declare their reference, so they must go before the item.
  if (auto ok = schema32::forget_item(conn, item_id); !ok) return ok;
  if (auto ok = history::forget_item(conn, item_id); !ok) return ok;
  return run(conn, "DELETE FROM item WHERE id = ?1", item_id);
}

Result<void> add::place_item(sql::Connection& conn, std::int64_t item_id, const Place& place) {
  if (auto ok = run(conn, "INSERT INTO item_folder (item_id, folder_uuid) VALUES (?1, ?2)", item_id, place.folder_uuid);
      !ok) {
    return ok;
  }
  // The event stores the folder's path as text from when the place was looked up, so it does not
  // depend on reading the folder again later.
  return history::record(conn, item_id, ItemEventKind::Moved, place.path);
}

// ---- operations ----

namespace items {

Result<std::optional<Place>> add_place_in(sql::Connection& conn, std::optional<std::string_view> folder_uuid) {
  if (!folder_uuid) return std::optional<Place>();
  // The tree serves twice: to confirm that the folder exists and to spell out its path, so
  // place_item needs no further lookup. An unknown folder is NotFound.
  auto tree = Tree::load(conn);
  if (!tree) return pass(tree);
  if (!tree->contains(*folder_uuid)) return fail(VaultErrorKind::NotFound);
  return std::optional<Place>(Place{std::string(*folder_uuid), folders::path_text(*tree, folder_uuid)});
}

Result<ItemSummary> add_in(sql::Connection& conn, ItemDraft draft, std::optional<std::string_view> folder_uuid) {
  // The draft and the folder are checked before the write begins, so a bad draft or unknown folder
  // leaves nothing to undo. A new item has no hidden fields yet, hence the empty list, and gets no
  // leniency.
  auto gated = validate_draft_with(std::move(draft), {}, false);
  if (!gated) return pass(gated);
  auto place = add_place_in(conn, folder_uuid);
  if (!place) return pass(place);

  return store::write(conn, [&](sql::Connection&) -> Result<ItemSummary> {
    auto id = insert_item_row(conn, *gated);
    if (!id) return pass(id);
    if (auto ok = insert_tags_and_fields(conn, *id, *gated); !ok) return pass(ok);
    if (auto ok = history::record(conn, *id, ItemEventKind::Created, ""); !ok) return pass(ok);
    // The outer result was checked above; this tests the optional inside it. An item added to a
    // folder gets a Created event followed by a Moved one, and one without a folder only the
    // first.
    if (*place) {
      if (auto ok = add::place_item(conn, *id, **place); !ok) return pass(ok);
    }
    // The title is moved out only now, after its last use in the inserts. The 1 must match the
    // revision written by insert_item_row, since callers send it back with their first update.
    return ItemSummary{std::move(gated->title), *id, 1, gated->kind};
  });
}

Result<ItemSummary> update_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision,
                              ItemDraft draft) {
  // The revision is read inside the same write that replaces it. The draft is moved from within
  // the callback, so the callback can do its work only once.
  return store::write(conn, [&](sql::Connection&) -> Result<ItemSummary> {
    auto stored = current_revision_and_kind(conn, item_id);
    if (!stored) return pass(stored);
    auto [revision, kind] = *stored;
    // The hidden fields are loaded now because the delete below removes all the item's fields.
    // They also take part in validating the draft.
    auto hidden = passkey::stored_fields(conn, item_id);
    if (!hidden) return pass(hidden);
    // Leniency needs both a stored login and hidden fields that form a valid passkey; either one
    // alone gets the strict check.
    bool lenient = kind == CredentialKind::Login && passkey::is_valid_passkey(*hidden);
    auto gated = validate_draft_with(std::move(draft), *hidden, lenient);
    if (!gated) return pass(gated);
    // The kind is fixed once the item exists. This and the draft check come before the revision
    // check, so a bad draft with an outdated revision reports the draft and not the conflict.
    if (gated->kind != kind) return fail(VaultErrorKind::InvalidInput);
    if (expected_revision != revision) return fail(VaultErrorKind::Conflict);
    // The highest revision has no successor, so it is refused before the + 1 below.
    if (expected_revision == kMaxRevision) return storage();

    // Has to come before the deletes; afterwards every tag and field of the draft would look new.
    auto changes = edit_changes(conn, item_id, *gated);
    if (!changes) return pass(changes);
    // With expected revision 4 matching the stored 4, the row now holds 5, and a second caller
    // still sending 4 gets Conflict.
    if (auto ok = run(conn, "UPDATE item SET title = ?2, notes = ?3, revision = ?4 WHERE id = ?1", item_id, gated->title,
                      gated->notes, expected_revision + 1);
        !ok) {
      return pass(ok);
    }
    if (auto ok = run(conn, "DELETE FROM item_tag WHERE item_id = ?1", item_id); !ok) return pass(ok);
    // Tags and fields are replaced as a whole, not matched row by row, which also closes gaps in
    // their positions. Hidden fields go too, so the insert_fields call below is what keeps them.
    if (auto ok = run(conn, "DELETE FROM item_field WHERE item_id = ?1", item_id); !ok) return pass(ok);
    if (auto ok = insert_tags_and_fields(conn, item_id, *gated); !ok) return pass(ok);
    if (auto ok = insert_fields(conn, item_id, static_cast<std::int64_t>(gated->fields.size()), *hidden); !ok) {
      return pass(ok);
    }
    // A save that changes nothing still raises the revision but leaves no history event.
    if (!changes->empty()) {
      if (auto ok = history::record(conn, item_id, ItemEventKind::Edited, EditChange::detail(*changes)); !ok) {
        return pass(ok);
      }
    }
    return ItemSummary{std::move(gated->title), item_id, expected_revision + 1, kind};
  });
}

Result<ItemDetails> details_in(sql::Connection& conn, std::int64_t item_id) {
  auto row = first_row(conn, "SELECT title, kind, notes, revision FROM item WHERE id = ?1", item_id);
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  // The reference points into row, which must stay alive until the last column has been read.
  sql::Statement& st = **row;
  auto kind = kind_from_str(st.column_text(1));
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  ItemDetails out;
  out.title = st.column_text(0);
  out.id = item_id;
  out.kind = *kind;
  out.notes = st.column_text(2);
  out.revision = st.column_int(3);
  // New items start at 1 and updates only add to that, so a lower number means damaged data.
  if (out.revision < 1) return storage();
  auto tags = load_tags(conn, item_id);
  if (!tags) return pass(tags);
  out.tags = std::move(*tags);
  // Only names and secret flags are selected; values are left to reveal_in. Hidden names are
  // filtered as in visible_fields_with_values, so both must use the same prefix rule.
  auto fields = detail::rows_in_stored_order(
      conn,
      "SELECT position, rowid, name, secret FROM item_field WHERE item_id = ?1 AND substr(name, 1, 8) <> 'passkey_'",
      "SELECT position, rowid, name, secret FROM item_field WHERE item_id = ?1 AND substr(name, 1, 8) <> 'passkey_'"
      " ORDER BY position, rowid",
      [](sql::Statement& f) { return FieldSummary{f.column_text(2), f.column_int(3) == 1}; }, item_id);
  if (!fields) return pass(fields);
  out.fields = std::move(*fields);
  return out;
}

// Hidden names are not filtered here, so a caller that must keep them back has to check first, as
// Vault::reveal does. Reading a value records nothing; that is the separate record_revealed_in.
Result<SecretValue> reveal_in(sql::Connection& conn, std::int64_t item_id, std::string_view field_name) {
  // The first field of that name in stored order; an item rarely holds a name twice.
  auto values = detail::rows_in_stored_order(
      conn, "SELECT position, rowid, value FROM item_field WHERE item_id = ?1 AND name = ?2",
      "SELECT position, rowid, value FROM item_field WHERE item_id = ?1 AND name = ?2 ORDER BY position, rowid",
      [](sql::Statement& f) { return f.column_secret(2); }, item_id, field_name);
  if (!values) return pass(values);
  if (values->empty()) return fail(VaultErrorKind::NotFound);
  return SecretValue(SecretText(std::move(values->front())));
}

Result<void> delete_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision) {
  return store::write(conn, [&](sql::Connection&) -> Result<void> {
    auto revision = current_revision(conn, item_id);
    if (!revision) return pass(revision);
    // Any difference is a conflict, whether the caller's revision is older or newer, so an item
    // edited since it was read is not deleted.
    if (*revision != expected_revision) return fail(VaultErrorKind::Conflict);
    if (auto ok = delete_item_rows(conn, item_id); !ok) return ok;
    return {};
  });
}

Result<void> record_revealed_in(sql::Connection& conn, std::int64_t item_id, std::string_view detail_text) {
  return store::write(conn, [&](sql::Connection&) -> Result<void> {
    // Confirms the item first, so that no event is written for an id without an item.
    if (auto ok = agents::require_item(conn, item_id); !ok) return ok;
    if (auto ok = history::record(conn, item_id, ItemEventKind::Revealed, detail_text); !ok) return ok;
    return {};
  });
}

Result<void> set_archived_in(sql::Connection& conn, std::int64_t item_id, bool archived) {
  return store::write(conn, [&](sql::Connection&) -> Result<void> {
    if (auto ok = agents::require_item(conn, item_id); !ok) return ok;
    // Archiving an archived item is ignored and keeps its first time; unarchiving one that is not
    // archived deletes nothing. Both succeed.
    auto st = archived ? prepare(conn, "INSERT OR IGNORE INTO item_archive (item_id, archived_at) VALUES (?1, ?2)")
                       : prepare(conn, "DELETE FROM item_archive WHERE item_id = ?1");
    if (!st) return pass(st);
    st->bind(1, item_id);
    if (archived) st->bind(2, detail::now_seconds());
    if (auto ok = stored(st->run()); !ok) return ok;
    // Zero changed rows means the item was already in the wanted state, so repeated calls add no
    // events. The count must be read before history::record, whose own statements would replace
    // it.
    if (conn.changes() > 0) {
      auto kind = archived ? ItemEventKind::Archived : ItemEventKind::Unarchived;
      if (auto ok = history::record(conn, item_id, kind, ""); !ok) return ok;
    }
    return {};
  });
}

Result<bool> is_archived_in(sql::Connection& conn, std::int64_t item_id) {
  // The presence of a row is the whole answer, so an id without an item gives false and not
  // NotFound.
  auto row = first_row(conn, "SELECT 1 FROM item_archive WHERE item_id = ?1", item_id);
  if (!row) return pass(row);
  return row->has_value();
}

Result<std::map<std::int64_t, std::int64_t>> archived_items_in(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT item_id, archived_at FROM item_archive ORDER BY item_id");
  if (!st) return pass(st);
  std::map<std::int64_t, std::int64_t> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    std::int64_t at = row.column_int(1);
    // One bad row fails the whole call, so callers never get a partial map.
    if (id < 1 || at < 0) return storage();
    out.emplace(id, at);
    return {};
  });
  if (!walked) return pass(walked);
  return out;
}

Result<std::optional<std::int64_t>> item_by_uuid_in(sql::Connection& conn, std::string_view uuid) {
  auto row = first_row(conn, "SELECT id FROM item WHERE uuid = ?1", uuid);
  if (!row) return pass(row);
  // No match is an ordinary answer, unlike the NotFound of the lookups by id.
  if (!*row) return std::optional<std::int64_t>();
  std::int64_t id = (*row)->column_int(0);
  if (id < 1) return storage();
  return std::optional<std::int64_t>(id);
}

Result<std::optional<std::string>> item_uuid_in(sql::Connection& conn, std::int64_t item_id) {
  auto row = first_row(conn, "SELECT uuid FROM item WHERE id = ?1", item_id);
  if (!row) return pass(row);
  if (!*row) return std::optional<std::string>();
  auto uuid = (*row)->column_optional_text(0);
  // A missing item, a NULL uuid and a malformed one all give an empty result, so callers cannot
  // tell them apart.
  if (!uuid || !overview::valid_item_uuid(*uuid)) return std::optional<std::string>();
  return uuid;
}

Result<std::map<std::int64_t, std::string>> item_uuids_in(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT id, uuid FROM item WHERE uuid IS NOT NULL ORDER BY id");
  if (!st) return pass(st);
  std::map<std::int64_t, std::string> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    // Uuids are returned as stored, without the format check made in item_uuid_in; item_refs_in
    // does its own.
    out.emplace(id, row.column_text(1));
    return {};
  });
  if (!walked) return pass(walked);
  return out;
}

Result<std::map<std::int64_t, ItemRef>> item_refs_in(sql::Connection& conn) {
  auto uuids = item_uuids_in(conn);
  if (!uuids) return pass(uuids);
  auto st = prepare(conn, "SELECT id, title FROM item ORDER BY id");
  if (!st) return pass(st);
  std::map<std::int64_t, ItemRef> out;
  auto walked = each_row(*st, [&](sql::Statement& row) -> Result<void> {
    std::int64_t id = row.column_int(0);
    if (id < 1) return storage();
    auto uuid = uuids->find(id);
    // An item with a missing or malformed uuid is left out of the map without an error, so the
    // result can hold fewer entries than there are items.
    if (uuid != uuids->end() && overview::valid_item_uuid(uuid->second)) {
      out.emplace(id, ItemRef{uuid->second, row.column_text(1)});
    }
    return {};
  });
  if (!walked) return pass(walked);
  return out;
}

}  // namespace items
}  // namespace tovrel::vault
