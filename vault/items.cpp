/*
 * Keeps vault items in SQLite: one row in item, with tags and fields in tables of their own keyed
 * by the item id. The operations that write open a transaction, make their changes and commit as
 * the last step, so an early error return leaves the transaction to roll back. The row helpers
 * above them open no transaction and count on the caller's. Updates and deletes carry the revision
 * the caller last saw, and a different stored revision is a Conflict. Fields whose names start
 * with passkey_ stay out of details and edit lists, and an update carries them over unchanged.
 */
#include "vault/items.hpp"

#include <nlohmann/json.hpp>

#include "vault/draft.hpp"
#include "vault/folders.hpp"
#include "vault/item_sql.hpp"
#include "vault/overview.hpp"
#include "vault/passkey_fields.hpp"

namespace tovrel::vault {
namespace {

using detail::db;
using detail::prepare;
using detail::storage;

// Runs one statement that takes the item id as ?1.
Result<void> run_for_item(sql::Connection& conn, std::string_view text, std::int64_t item_id) {
  // A DELETE that matches no row still succeeds, so a caller that needs the item to exist must
  // check that first.
  auto st = prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  st->bind(1, item_id);
  return db(st->run());
}

// Lets a failed result of one type be returned from a function with another result type. Call it
// only on a failed result, because there is no error to read from a successful one.
template <class T>
std::unexpected<VaultError> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

// Drops remembered patterns whose item list names the item; a list that does not parse
// is a storage failure and nothing is deleted.
Result<void> forget_item_patterns(sql::Connection& conn, std::int64_t item_id) {
  // Ids are gathered first and deleted after the walk, so the table does not change under the open
  // SELECT, and a bad list in a later row is met before anything is deleted.
  auto st = prepare(conn, "SELECT id, items FROM remembered_pattern");
  if (!st) return pass(st);
  std::vector<std::int64_t> doomed;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    // With exceptions turned off, malformed text gives a discarded value. That is not an array, so
    // it takes the same Storage path as valid JSON of the wrong shape.
    auto items = nlohmann::json::parse(st->column_text(1), nullptr, false);
    if (!items.is_array()) return storage();
    for (const auto& id : items) {
      if (!id.is_number_integer()) return storage();
      // Stopping at the first match lists a pattern once even if it names the item twice: for item
      // 9, the list [4, 9, 9] adds its row id one time.
      if (id.get<std::int64_t>() == item_id) {
        doomed.push_back(st->column_int(0));
        break;
      }
    }
  }
  for (std::int64_t id : doomed) {
    // Here ?1 is the id of the pattern row, not of the item; the helper only binds a number.
    if (auto ok = run_for_item(conn, "DELETE FROM remembered_pattern WHERE id = ?1", id); !ok) return ok;
  }
  return {};
}

// The agent-side rows of an item being deleted.
Result<void> delete_agent_links(sql::Connection& conn, std::int64_t item_id) {
  // Each statement must take the item id as ?1 and nothing else. The first failure stops the loop,
  // and the deletes already done are undone only by the caller's transaction.
  for (const char* text : {
           "DELETE FROM grant_rule WHERE item_id = ?1",
           "DELETE FROM destination WHERE item_id = ?1",
           "DELETE FROM env_binding WHERE item_id = ?1",
           "DELETE FROM exec_grant WHERE item_id = ?1",
           "DELETE FROM declaration WHERE item_id = ?1",
           "DELETE FROM restore_review WHERE item_id = ?1",
           "DELETE FROM access_request WHERE item_id = ?1",
           "DELETE FROM cloud_item WHERE item_id = ?1",
           "DELETE FROM suggestion_outcome WHERE item_id = ?1",
       }) {
    if (auto ok = run_for_item(conn, text, item_id); !ok) return ok;
  }
  // Patterns hold item ids inside a JSON list rather than in a column, so a plain DELETE by
  // item_id cannot find them.
  return forget_item_patterns(conn, item_id);
}

// One visible field as stored, held only while edit_changes compares it with a draft.
struct StoredField {
  std::string name;
  SecretValue value;
  bool secret = false;
};

// Leaves out the hidden fields: substr counts from 1 and takes 8 characters, the length of
// 'passkey_'. So "passkey_key" is skipped, while "passkeys" is an ordinary field. Rows with equal
// positions fall back to rowid, which keeps the order stable.
Result<std::vector<StoredField>> visible_fields_with_values(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn,
                    "SELECT name, value, secret FROM item_field WHERE item_id = ?1"
                    " AND substr(name, 1, 8) <> 'passkey_' ORDER BY position, rowid");
  if (!st) return pass(st);
  st->bind(1, item_id);
  std::vector<StoredField> out;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    out.push_back(StoredField{st->column_text(0), SecretValue(SecretText(st->column_secret(1))), st->column_int(2) == 1});
  }
  return out;
}

// Writes revision 1, which add_in also reports to its caller, so the two must change together.
Result<std::int64_t> insert_item_row(sql::Connection& conn, const ItemDraft& draft) {
  auto st = prepare(conn, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, ?3, 1)");
  if (!st) return pass(st);
  st->bind(1, draft.title).bind(2, kind_text(draft.kind)).bind(3, draft.notes);
  if (auto ok = db(st->run()); !ok) return pass(ok);
  // Must be read before any other insert on this connection, since the tag, field and history rows
  // that follow would replace it.
  std::int64_t id = conn.last_insert_rowid();
  if (id < 1) return storage();
  return id;
}

}  // namespace

// ---- module functions ----

Result<void> insert_tags_and_fields(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft) {
  // The index in the draft is stored as the position, which is how load_tags can give the tags
  // back in the same order.
  auto st = prepare(conn, "INSERT INTO item_tag (item_id, position, tag) VALUES (?1, ?2, ?3)");
  if (!st) return pass(st);
  for (std::size_t i = 0; i < draft.tags.size(); ++i) {
    st->bind(1, item_id).bind(2, static_cast<std::int64_t>(i)).bind(3, draft.tags[i]);
    if (auto ok = db(st->run()); !ok) return ok;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second tag would fail without this.
    if (auto ok = db(st->reset()); !ok) return ok;
  }
  return insert_fields(conn, item_id, 0, draft.fields);
}

// Numbers the fields upward from first_position, so a second batch can follow the first. With
// three visible fields at 0, 1 and 2, update_in passes 3 and the hidden fields start there.
Result<void> insert_fields(sql::Connection& conn, std::int64_t item_id, std::int64_t first_position,
                           std::span<const Field> fields) {
  if (fields.empty()) return {};
  auto st = prepare(conn, "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return pass(st);
  std::int64_t position = first_position;
  for (const Field& f : fields) {
    st->bind(1, item_id).bind(2, position++).bind(3, f.name).bind(4, f.value.view()).bind(5, f.secret);
    if (auto ok = db(st->run()); !ok) return ok;
    if (auto ok = db(st->reset()); !ok) return ok;
  }
  return {};
}

// An item without tags and an id without an item both give an empty list; callers that must tell
// them apart check the item themselves.
Result<std::vector<std::string>> load_tags(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT tag FROM item_tag WHERE item_id = ?1 ORDER BY position, rowid");
  if (!st) return pass(st);
  st->bind(1, item_id);
  std::vector<std::string> out;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// Tells a missing item (NotFound) from an engine failure (Storage). To be a guard for a write it
// has to run in the same transaction as that write, as in delete_in.
Result<std::int64_t> current_revision(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT revision FROM item WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  return st->column_int(0);
}

// Reads both columns in one statement, so they belong to the same state of the row.
Result<std::pair<std::int64_t, CredentialKind>> current_revision_and_kind(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT revision, kind FROM item WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  auto kind = kind_from_str(st->column_text(1));
  // A kind this code does not recognise is reported as a schema matter, apart from the Storage
  // error of a failed read.
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  return std::pair{st->column_int(0), *kind};
}

// Compares the draft with the rows as they are now, so it must run before update_in overwrites
// them. The list holds title, notes and tags first, then new or changed fields in draft order,
// then removed fields in stored order. It names fields but carries no values.
Result<std::vector<EditChange>> edit_changes(sql::Connection& conn, std::int64_t item_id, const ItemDraft& draft) {
  std::vector<EditChange> changes;
  auto st = prepare(conn, "SELECT title, notes FROM item WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  if (st->column_text(0) != draft.title) changes.push_back(EditChange::title());
  if (st->column_text(1) != draft.notes) changes.push_back(EditChange::notes());

  auto tags = load_tags(conn, item_id);
  if (!tags) return pass(tags);
  // The comparison includes order: stored tags {a, b} against a draft of {b, a} count as a change.
  if (*tags != draft.tags) changes.push_back(EditChange::tags());

  auto stored = visible_fields_with_values(conn, item_id);
  if (!stored) return pass(stored);
  // Returns a pointer into the stored list, which stays valid because that list is not altered
  // afterwards. With duplicate names the first by position wins.
  auto find_stored = [&](std::string_view name) -> const StoredField* {
    for (const StoredField& s : *stored) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  auto change_for = [](const std::string& name, bool secret) {
    return secret ? EditChange::secret(name) : EditChange::field(name);
  };
  // Fields are matched by name and their position is not compared, so reordering them alone
  // reports nothing, unlike tags. A renamed field appears twice: the new name from this loop and
  // the old name from the next one.
  for (const Field& f : draft.fields) {
    const StoredField* s = find_stored(f.name);
    if (s == nullptr) {
      changes.push_back(change_for(f.name, f.secret));
    } else if (!s->value.equals(f.value.view()) || s->secret != f.secret) {
      // Secret on either side is enough to report a secret change, so a field that turns from
      // secret to plain is still listed as secret.
      changes.push_back(change_for(f.name, s->secret || f.secret));
    }
  }
  for (const StoredField& s : *stored) {
    bool kept = false;
    for (const Field& f : draft.fields) kept = kept || f.name == s.name;
    if (!kept) changes.push_back(change_for(s.name, s.secret));
  }
  return changes;
}

// The item row goes last, after the rows that refer to it. There is no transaction here, so a
// caller without one could be left with a half-deleted item when a statement fails.
Result<void> delete_item_rows(sql::Connection& conn, std::int64_t item_id) {
  if (auto ok = run_for_item(conn, "DELETE FROM item_field WHERE item_id = ?1", item_id); !ok) return ok;
  if (auto ok = run_for_item(conn, "DELETE FROM item_tag WHERE item_id = ?1", item_id); !ok) return ok;
  if (auto ok = delete_agent_links(conn, item_id); !ok) return ok;
  for (const char* text : {
           "DELETE FROM item_folder WHERE item_id = ?1",
           "DELETE FROM item_policy WHERE item_id = ?1",
           "DELETE FROM declaration_source WHERE item_id = ?1",
           "DELETE FROM item_share WHERE item_id = ?1",
           "DELETE FROM agent_exception WHERE item_id = ?1",
           "DELETE FROM owner_answer WHERE item_id = ?1",
           "DELETE FROM item_origin WHERE item_id = ?1",
           "DELETE FROM correction WHERE item_id = ?1",
           "DELETE FROM item_home WHERE item_id = ?1",
           "DELETE FROM short_lived WHERE item_id = ?1",
           "DELETE FROM member_key WHERE item_id = ?1",
       }) {
    if (auto ok = run_for_item(conn, text, item_id); !ok) return ok;
  }
  if (auto ok = history::forget_item(conn, item_id); !ok) return ok;
  return run_for_item(conn, "DELETE FROM item WHERE id = ?1", item_id);
}

// Files the item by folder uuid but records the Moved event with the readable path. The row and
// its event belong together, so the caller's transaction must cover both.
Result<void> add::place_item(sql::Connection& conn, std::int64_t item_id, const Place& place) {
  auto st = prepare(conn, "INSERT INTO item_folder (item_id, folder_uuid) VALUES (?1, ?2)");
  if (!st) return pass(st);
  st->bind(1, item_id).bind(2, place.folder_uuid);
  if (auto ok = db(st->run()); !ok) return ok;
  return history::record(conn, item_id, ItemEventKind::Moved, place.path);
}

// ---- operations ----

namespace items {

// No folder asked for is a success with an empty place, while a uuid that the loaded tree does not
// contain is NotFound. The path text is worked out here so that place_item needs no tree.
Result<std::optional<Place>> add_place_in(sql::Connection& conn, std::optional<std::string_view> folder_uuid) {
  if (!folder_uuid) return std::optional<Place>();
  auto tree = Tree::load(conn);
  if (!tree) return pass(tree);
  if (!tree->contains(*folder_uuid)) return fail(VaultErrorKind::NotFound);
  return std::optional<Place>(Place{std::string(*folder_uuid), folders::path_text(*tree, folder_uuid)});
}

// The draft and the folder are checked before the transaction opens, so a refused request writes
// nothing and takes no write lock. The Created event is recorded before the Moved event of the
// folder.
Result<ItemSummary> add_in(sql::Connection& conn, ItemDraft draft, std::optional<std::string_view> folder_uuid) {
  // A new item has no stored passkey fields, hence the empty list and no leniency.
  auto gated = validate_draft_with(std::move(draft), {}, false);
  if (!gated) return pass(gated);
  auto place = add_place_in(conn, folder_uuid);
  if (!place) return pass(place);

  auto tx = detail::begin(conn);
  if (!tx) return pass(tx);
  auto id = insert_item_row(conn, *gated);
  if (!id) return pass(id);
  if (auto ok = insert_tags_and_fields(conn, *id, *gated); !ok) return pass(ok);
  if (auto ok = history::record(conn, *id, ItemEventKind::Created, ""); !ok) return pass(ok);
  // The outer result is known to be good here; this tests the optional inside it, and the double
  // star below reaches the place itself.
  if (*place) {
    if (auto ok = add::place_item(conn, *id, **place); !ok) return pass(ok);
  }
  if (auto ok = detail::commit(*tx); !ok) return pass(ok);
  // The title is moved out of the draft only now, when no later step reads it.
  return ItemSummary{std::move(gated->title), *id, 1, gated->kind};
}

// The stored state is read inside the immediate transaction, so no other writer can change the
// revision between the check and the UPDATE. Checks run in a fixed order: a draft that fails
// validation reports that error even when its revision is stale as well.
Result<ItemSummary> update_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision,
                              ItemDraft draft) {
  auto tx = detail::begin(conn);
  if (!tx) return pass(tx);
  auto stored = current_revision_and_kind(conn, item_id);
  if (!stored) return pass(stored);
  auto [revision, kind] = *stored;
  auto hidden = passkey::stored_fields(conn, item_id);
  if (!hidden) return pass(hidden);
  // Leniency needs both a stored kind of Login and a hidden set that passes the whole passkey
  // check; an incomplete set does not earn it.
  bool lenient = kind == CredentialKind::Login && passkey::is_valid_passkey(*hidden);
  auto gated = validate_draft_with(std::move(draft), *hidden, lenient);
  if (!gated) return pass(gated);
  // The kind is fixed when the item is created. The UPDATE below does not write it, so a differing
  // draft has to be refused.
  if (gated->kind != kind) return fail(VaultErrorKind::InvalidInput);
  if (expected_revision != revision) return fail(VaultErrorKind::Conflict);
  // The revision is about to be raised by one, which would take it past the maximum.
  if (expected_revision == kMaxRevision) return storage();

  // Has to come before the deletes below, or every field and tag would look newly added.
  auto changes = edit_changes(conn, item_id, *gated);
  if (!changes) return pass(changes);
  auto st = prepare(conn, "UPDATE item SET title = ?2, notes = ?3, revision = ?4 WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id).bind(2, gated->title).bind(3, gated->notes).bind(4, expected_revision + 1);
  if (auto ok = db(st->run()); !ok) return pass(ok);
  if (auto ok = run_for_item(conn, "DELETE FROM item_tag WHERE item_id = ?1", item_id); !ok) return pass(ok);
  // This removes the hidden passkey fields too. They survive only because they were loaded into
  // hidden above and are written back after the visible ones.
  if (auto ok = run_for_item(conn, "DELETE FROM item_field WHERE item_id = ?1", item_id); !ok) return pass(ok);
  if (auto ok = insert_tags_and_fields(conn, item_id, *gated); !ok) return pass(ok);
  if (auto ok = insert_fields(conn, item_id, static_cast<std::int64_t>(gated->fields.size()), *hidden); !ok) {
    return pass(ok);
  }
  // Saving an identical draft still raises the revision, so older copies become stale, but it adds
  // no event to the history.
  if (!changes->empty()) {
    if (auto ok = history::record(conn, item_id, ItemEventKind::Edited, EditChange::detail(*changes)); !ok) {
      return pass(ok);
    }
  }
  if (auto ok = detail::commit(*tx); !ok) return pass(ok);
  return ItemSummary{std::move(gated->title), item_id, expected_revision + 1, kind};
}

// Gives field names and secret flags but no values; a value is read one at a time through
// reveal_in.
Result<ItemDetails> details_in(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT title, kind, notes, revision FROM item WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  auto kind = kind_from_str(st->column_text(1));
  if (!kind) return fail(VaultErrorKind::UnsupportedSchema);
  ItemDetails out;
  out.title = st->column_text(0);
  out.id = item_id;
  out.kind = *kind;
  out.notes = st->column_text(2);
  out.revision = st->column_int(3);
  // Items start at revision 1 and only count upward, so a lower number means a damaged row.
  if (out.revision < 1) return storage();
  auto tags = load_tags(conn, item_id);
  if (!tags) return pass(tags);
  out.tags = std::move(*tags);
  auto fields = prepare(conn,
                        "SELECT name, secret FROM item_field WHERE item_id = ?1"
                        " AND substr(name, 1, 8) <> 'passkey_' ORDER BY position, rowid");
  if (!fields) return pass(fields);
  fields->bind(1, item_id);
  while (true) {
    auto f = db(fields->step());
    if (!f) return pass(f);
    if (!*f) break;
    out.fields.push_back(FieldSummary{fields->column_text(0), fields->column_int(1) == 1});
  }
  return out;
}

// With duplicate names the first by position is returned, the same one edit_changes compares.
// NotFound covers both a missing item and a missing field. Nothing is written to the history here;
// that is the separate call record_revealed_in.
Result<SecretValue> reveal_in(sql::Connection& conn, std::int64_t item_id, std::string_view field_name) {
  auto st = prepare(conn,
                    "SELECT value FROM item_field WHERE item_id = ?1 AND name = ?2 ORDER BY position, rowid LIMIT 1");
  if (!st) return pass(st);
  st->bind(1, item_id).bind(2, field_name);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return fail(VaultErrorKind::NotFound);
  return SecretValue(SecretText(st->column_secret(0)));
}

// If the caller saw revision 4 and the row is now at 5, the result is Conflict and nothing is
// deleted.
Result<void> delete_in(sql::Connection& conn, std::int64_t item_id, std::int64_t expected_revision) {
  auto tx = detail::begin(conn);
  if (!tx) return pass(tx);
  auto revision = current_revision(conn, item_id);
  if (!revision) return pass(revision);
  if (*revision != expected_revision) return fail(VaultErrorKind::Conflict);
  if (auto ok = delete_item_rows(conn, item_id); !ok) return ok;
  return detail::commit(*tx);
}

Result<void> record_revealed_in(sql::Connection& conn, std::int64_t item_id, std::string_view detail_text) {
  auto tx = detail::begin(conn);
  if (!tx) return pass(tx);
  // Checked in the same transaction as the insert, so no event is recorded for an id without an
  // item.
  if (auto ok = detail::require_item(conn, item_id); !ok) return ok;
  if (auto ok = history::record(conn, item_id, ItemEventKind::Revealed, detail_text); !ok) return ok;
  return detail::commit(*tx);
}

// Archiving is a row in item_archive, not a column of the item, so the item's revision does not
// move. Repeating a request is a success.
Result<void> set_archived_in(sql::Connection& conn, std::int64_t item_id, bool archived) {
  auto tx = detail::begin(conn);
  if (!tx) return pass(tx);
  if (auto ok = detail::require_item(conn, item_id); !ok) return ok;
  auto st = archived ? prepare(conn, "INSERT OR IGNORE INTO item_archive (item_id, archived_at) VALUES (?1, ?2)")
                     : prepare(conn, "DELETE FROM item_archive WHERE item_id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  // The DELETE has no ?2, so the time is bound only when archiving.
  if (archived) st->bind(2, detail::now_seconds());
  if (auto ok = db(st->run()); !ok) return ok;
  // Read directly after the statement, because the history insert would change the count. Zero
  // means the item was already in the wanted state: no event is added, and the commit just ends
  // the transaction.
  if (conn.changes() > 0) {
    auto kind = archived ? ItemEventKind::Archived : ItemEventKind::Unarchived;
    if (auto ok = history::record(conn, item_id, kind, ""); !ok) return ok;
  }
  return detail::commit(*tx);
}

// Whether a row was found is the answer itself, so an unknown item id gives false rather than
// NotFound.
Result<bool> is_archived_in(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT 1 FROM item_archive WHERE item_id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  return db(st->step());
}

Result<std::map<std::int64_t, std::int64_t>> archived_items_in(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT item_id, archived_at FROM item_archive ORDER BY item_id");
  if (!st) return pass(st);
  std::map<std::int64_t, std::int64_t> out;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    std::int64_t id = st->column_int(0);
    std::int64_t at = st->column_int(1);
    // now_seconds does not go below 0, so a negative time cannot have come from set_archived_in;
    // one bad row fails the whole read.
    if (id < 1 || at < 0) return storage();
    out.emplace(id, at);
  }
  return out;
}

// An unknown uuid is a success with an empty optional, not NotFound, so callers must look at both
// layers.
Result<std::optional<std::int64_t>> item_by_uuid_in(sql::Connection& conn, std::string_view uuid) {
  auto st = prepare(conn, "SELECT id FROM item WHERE uuid = ?1");
  if (!st) return pass(st);
  st->bind(1, uuid);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return std::optional<std::int64_t>();
  std::int64_t id = st->column_int(0);
  if (id < 1) return storage();
  return std::optional<std::int64_t>(id);
}

Result<std::optional<std::string>> item_uuid_in(sql::Connection& conn, std::int64_t item_id) {
  auto st = prepare(conn, "SELECT uuid FROM item WHERE id = ?1");
  if (!st) return pass(st);
  st->bind(1, item_id);
  auto row = db(st->step());
  if (!row) return pass(row);
  if (!*row) return std::optional<std::string>();
  auto uuid = st->column_optional_text(0);
  // A NULL or malformed uuid gives the same empty answer as a missing item.
  if (!uuid || !overview::valid_item_uuid(*uuid)) return std::optional<std::string>();
  return uuid;
}

// Leaves out items whose uuid is NULL but does not check the form of the others; item_refs_in does
// that for itself.
Result<std::map<std::int64_t, std::string>> item_uuids_in(sql::Connection& conn) {
  auto st = prepare(conn, "SELECT id, uuid FROM item WHERE uuid IS NOT NULL ORDER BY id");
  if (!st) return pass(st);
  std::map<std::int64_t, std::string> out;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    std::int64_t id = st->column_int(0);
    if (id < 1) return storage();
    out.emplace(id, st->column_text(1));
  }
  return out;
}

Result<std::map<std::int64_t, ItemRef>> item_refs_in(sql::Connection& conn) {
  auto uuids = item_uuids_in(conn);
  if (!uuids) return pass(uuids);
  auto st = prepare(conn, "SELECT id, title FROM item ORDER BY id");
  if (!st) return pass(st);
  std::map<std::int64_t, ItemRef> out;
  while (true) {
    auto row = db(st->step());
    if (!row) return pass(row);
    if (!*row) break;
    std::int64_t id = st->column_int(0);
    if (id < 1) return storage();
    auto uuid = uuids->find(id);
    // An item without a well-formed uuid is left out quietly, so the result can be smaller than
    // the item table. An id below 1, by contrast, fails the whole call.
    if (uuid == uuids->end() || !overview::valid_item_uuid(uuid->second)) continue;
    out.emplace(id, ItemRef{uuid->second, st->column_text(1)});
  }
  return out;
}

}  // namespace items
}  // namespace tovrel::vault
