/*
 * Finds the passkeys held in login items, decides which login answers for each credential, and
 * removes a passkey from its item. Field rows pass through gather into ListedRows, parse_stored
 * turns one item's fields into a passkey, and choose_holders settles on one login per pair of
 * relying party and credential id. The full listing goes over all passkey rows, while holder_of
 * and credential_known first narrow them to one credential's text. Listings work without key text;
 * canonical_stored is the path that loads the key, and it applies the same choice of holder before
 * handing it out.
 */
#include "vault/items_store/passkey_listing.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "vault/items_store/history.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/items_store/items.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace passkey {
namespace {

using detail::storage;

// Every login's passkey rows with secret values blanked, in item and position order; the
// WHERE clause is completed by the caller with constant text only.
constexpr std::string_view kListedSelect =
    "SELECT f.item_id, i.title, f.name, CASE WHEN f.secret = 1 THEN '' ELSE f.value END, f.secret,"
    " EXISTS (SELECT 1 FROM item_archive a WHERE a.item_id = f.item_id)"
    " FROM item_field f JOIN item i ON i.id = f.item_id"
    " WHERE i.kind = 'login' AND substr(f.name, 1, 8) = 'passkey_'";

// Reads columns by position, so it works just with kListedSelect: id, title, name, value, secret
// flag, archive mark. Fields keep the order in which the rows arrive, which is why both callers
// sort by position. The archive mark is dropped unless the caller passes a set for it.
Status gather(sql::Statement& st, ListedRows& out, std::set<std::int64_t>* archived = nullptr) {
  return detail::each_row(st, [&](sql::Statement& row) -> Status {
    if (row.column_type(0) != SQLITE_INTEGER || row.column_type(1) != SQLITE_TEXT) return storage();
    if (archived != nullptr && row.column_int(5) != 0) archived->insert(row.column_int(0));
    auto& entry = out[row.column_int(0)];
    // The join repeats the title on each row of an item, so it is taken once, while the item has
    // no fields yet.
    if (entry.second.empty()) entry.first = row.column_text(1);
    // A flag of exactly 1 means secret, the same test by which the SELECT blanks the value.
    entry.second.push_back(Field{row.column_text(2), SecretValue(row.column_text(3)), row.column_int(4) == 1});
    return {};
  });
}

// Reduces the origins to their ids, as the callers ask just whether an item is a conflict copy.
Result<std::set<std::int64_t>> conflict_ids(sql::Connection& conn) {
  auto origins = merge::conflict_origins(conn, true);
  if (!origins) return std::unexpected(origins.error());
  std::set<std::int64_t> out;
  for (const auto& [id, origin] : *origins) out.insert(id);
  return out;
}

Result<std::set<std::int64_t>> archived_ids(sql::Connection& conn) {
  auto archived = items::archived_items_in(conn);
  if (!archived) return std::unexpected(archived.error());
  std::set<std::int64_t> out;
  for (const auto& [id, at] : *archived) out.insert(id);
  return out;
}

// The listing's choice over a set of rows: one entry per credential, lowest id first.
Result<std::map<Credential, PasskeyInfo>> choose_holders(const ListedRows& rows, const std::set<std::int64_t>& conflicts,
                                                         const std::set<std::int64_t>& archived) {
  // First pass: collect what logins other than conflict copies claim. Archived logins count, and
  // so do those whose passkey does not parse in full. If login 5 is archived and its conflict copy
  // 9 holds the same pair, 5 is left out as archived and 9 because the pair is claimed, so the
  // pair has no entry instead of coming back through the copy.
  std::set<Credential> claimed;
  for (const auto& [id, row] : rows) {
    if (id < 1) return storage();
    if (conflicts.contains(id)) continue;
    if (auto pair = claimed_credential(row.second)) claimed.insert(std::move(*pair));
  }
  std::map<Credential, PasskeyInfo> chosen;
  for (const auto& [id, row] : rows) {
    if (id < 1) return storage();
    if (archived.contains(id)) continue;
    // Parsed without the key, since these rows have its text blanked.
    auto parsed = parse_stored(row.second, false);
    if (!parsed) continue;
    // Copied, not moved, because info() below still reads both members of parsed.
    Credential pair{parsed->rp_id, parsed->credential_id};
    // A conflict copy gives way to a claim by an ordinary login, but stands when nothing except
    // copies holds the credential.
    if (conflicts.contains(id) && claimed.contains(pair)) continue;
    // The first login to arrive keeps the pair: if 4 and 7 both hold it, 4 is listed.
    if (!chosen.contains(pair)) chosen.emplace(std::move(pair), parsed->info(id, row.first));
  }
  return chosen;
}

// An error means the read failed; an empty optional means the fields do not form a passkey.
// Neither the item's kind nor its archive mark is looked at, so callers check those themselves.
Result<std::optional<StoredPasskey>> parse_item(sql::Connection& conn, std::int64_t item_id, bool with_key) {
  auto fields = stored_fields(conn, item_id);
  if (!fields) return std::unexpected(fields.error());
  return parse_stored(*fields, with_key);
}

}  // namespace

// With include_archived set, the result does not tell archived logins from live ones, so
// all_passkeys loads the archived ids separately.
Result<ListedRows> listed_rows(sql::Connection& conn, bool include_archived) {
  const std::string text =
      std::string(kListedSelect) +
      (include_archived ? "" : " AND NOT EXISTS (SELECT 1 FROM item_archive a WHERE a.item_id = f.item_id)") +
      " ORDER BY f.item_id, f.position, f.rowid";
  auto st = detail::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  ListedRows out;
  if (auto walked = gather(*st, out); !walked) return std::unexpected(walked.error());
  return out;
}

// Matches on the encoded text alone, whatever the item's kind, archive mark or relying party and
// whether or not its fields parse. The result can thus be wider than the set of real holders, and
// canonical_stored uses it just to see whether a closer look is needed.
Result<std::vector<std::int64_t>> credential_items(sql::Connection& conn, ByteView credential_id) {
  // In ascending id, each once, but without DISTINCT: with it the engine walks the item_id
  // index and looks up every field row by its rowid, several times slower than one pass
  // over the table.
  auto st = detail::bound(conn, "SELECT item_id FROM item_field WHERE name = 'passkey_credential_id' AND value = ?1",
                          b64url_encode(credential_id));
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
    out.push_back(row.column_int(0));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // std::unique drops neighbours alone, so equal ids must be brought together first: 7, 3, 7
  // becomes 3, 7, 7 and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The match sits in a subquery so that a matching login comes back with its whole set of passkey
// fields. A direct condition on f.value would return the credential id row by itself, which can't
// be parsed. Archived logins are included and are reported through the set when one is given.
Result<ListedRows> credential_rows(sql::Connection& conn, ByteView credential_id, std::set<std::int64_t>* archived) {
  auto st = detail::bound(conn,
                          std::string(kListedSelect) +
                              " AND f.item_id IN (SELECT item_id FROM item_field"
                              " WHERE name = 'passkey_credential_id' AND value = ?1)"
                              " ORDER BY f.item_id, f.position, f.rowid",
                          b64url_encode(credential_id));
  if (!st) return std::unexpected(st.error());
  ListedRows out;
  if (auto walked = gather(*st, out, archived); !walked) return std::unexpected(walked.error());
  return out;
}

// Looser than parse_stored on purpose of the claim it tests: a relying party field and a decodable
// credential id are enough, without a look at the format, user handle or key. A login with a
// damaged passkey therefore still claims its credential in choose_holders. The first non-secret
// field of each name counts.
std::optional<Credential> claimed_credential(std::span<const Field> fields) {
  const Field* credential = nullptr;
  const Field* rp = nullptr;
  for (const Field& f : fields) {
    if (f.secret) continue;
    if (credential == nullptr && f.name == kCredentialIdField) credential = &f;
    if (rp == nullptr && f.name == kRpIdField) rp = &f;
  }
  if (credential == nullptr) return std::nullopt;
  auto id = b64url_decode(credential->value.view());
  if (!id || rp == nullptr) return std::nullopt;
  return Credential{std::string(rp->value.view()), std::move(*id)};
}

// Includes archived logins and conflict copies and makes no choice between them, so a pair held by
// two logins appears twice.
Result<std::vector<Credential>> known_credentials(sql::Connection& conn) {
  auto rows = listed_rows(conn, true);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Credential> out;
  for (const auto& [id, row] : *rows) {
    if (auto parsed = parse_stored(row.second, false)) out.emplace_back(parsed->rp_id, parsed->credential_id);
  }
  return out;
}

// A null rp_id accepts any relying party. Archived logins and conflict copies count as knowing the
// credential.
Result<bool> credential_known(sql::Connection& conn, ByteView credential_id, const std::string* rp_id) {
  // Only the logins that hold this credential text can parse to it (the encoding is unique).
  auto rows = credential_rows(conn, credential_id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, row] : *rows) {
    auto parsed = parse_stored(row.second, false);
    // The query matched a row's text; this ties the answer to the id that the login as a whole
    // parses to.
    if (!parsed || !std::ranges::equal(parsed->credential_id, credential_id)) continue;
    if (rp_id == nullptr || parsed->rp_id == *rp_id) return true;
  }
  return false;
}

// Gives the same answer as the full listing, because a login that holds or claims this pair has
// its credential id text and so is among the narrowed rows.
Result<std::optional<std::int64_t>> holder_of(sql::Connection& conn, const Credential& credential) {
  std::set<std::int64_t> archived;
  auto rows = credential_rows(conn, credential.second, &archived);
  if (!rows) return std::unexpected(rows.error());
  std::size_t claimants = 0;
  for (const auto& [id, row] : *rows) {
    // An item without a readable claim yields an empty optional, which never equals a credential.
    if (claimed_credential(row.second) == credential) ++claimants;
  }
  // Conflict copies matter only when another login claims the same credential.
  std::set<std::int64_t> conflicts;
  // With a single claimant the answer is the same either way: a lone conflict copy has no ordinary
  // login to give way to. Skipping the lookup saves reading all conflict origins.
  if (claimants > 1) {
    auto ids = conflict_ids(conn);
    if (!ids) return std::unexpected(ids.error());
    conflicts = std::move(*ids);
  }
  auto chosen = choose_holders(*rows, conflicts, archived);
  if (!chosen) return std::unexpected(chosen.error());
  auto found = chosen->find(credential);
  if (found == chosen->end()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(found->second.item_id);
}

Result<bool> is_archived(sql::Connection& conn, std::int64_t item_id) {
  auto row = detail::first_row(conn, "SELECT count(*) FROM item_archive WHERE item_id = ?1", item_id);
  // count(*) yields a row even when nothing matches, so a missing row is a storage failure and not
  // a "no".
  if (!row || !*row) return storage();
  return (*row)->column_int(0) > 0;
}

// MIN over no events yields one row holding NULL, so an item without history gives an empty
// optional, while a missing row is an error. A negative time is treated as unknown.
Result<std::optional<std::int64_t>> first_event_at(sql::Connection& conn, std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto row = detail::first_row(conn, "SELECT MIN(at) FROM item_event WHERE item_id = ?1", item_id);
  if (!row || !*row) return storage();
  const auto at = (*row)->column_optional_int(0);
  if (!at || *at < 0) return std::optional<std::int64_t>();
  return at;
}

// Collects what a login holds besides its passkey. The kind is set to Login without being read, so
// the caller must pass a login.
Result<ItemDraft> generic_draft(sql::Connection& conn, std::int64_t item_id) {
  ItemDraft draft;
  draft.kind = CredentialKind::Login;
  {
    auto row = detail::first_row(conn, "SELECT title, notes FROM item WHERE id = ?1", item_id);
    if (!row || !*row) return storage();
    draft.title = (*row)->column_text(0);
    draft.notes = (*row)->column_text(1);
  }
  auto st = detail::bound(conn,
                          "SELECT name, value, secret FROM item_field WHERE item_id = ?1"
                          " AND substr(name, 1, 8) != 'passkey_' ORDER BY position, rowid",
                          item_id);
  if (!st) return storage();
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
    // Values here are not blanked as in the listing, so they are read through column_secret into
    // secret text.
    draft.fields.push_back(
        Field{row.column_text(0), SecretValue(SecretText(row.column_secret(1))), row.column_int(2) == 1});
    return {};
  });
  if (!walked) return storage();
  auto tags = load_tags(conn, item_id);
  if (!tags) return std::unexpected(tags.error());
  draft.tags = std::move(*tags);
  return draft;
}

}  // namespace passkey

using passkey::PasskeyInfo;
using passkey::StoredPasskey;

// Leaves the creation time empty, because it comes from the item's events and not from its fields;
// callers that need it fill it in. The key is not carried over.
PasskeyInfo StoredPasskey::info(std::int64_t item_id, std::string title) const {
  return PasskeyInfo{std::nullopt, std::move(title), rp_id, credential_id, user_handle, user_name, user_display_name,
                     item_id};
}

Result<std::vector<PasskeyInfo>> Vault::all_passkeys() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto conflicts = passkey::conflict_ids(**conn);
  if (!conflicts) return std::unexpected(conflicts.error());
  auto archived = passkey::archived_ids(**conn);
  if (!archived) return std::unexpected(archived.error());
  auto rows = passkey::listed_rows(**conn, true);
  if (!rows) return std::unexpected(rows.error());
  auto chosen = passkey::choose_holders(*rows, *conflicts, *archived);
  if (!chosen) return std::unexpected(chosen.error());
  std::vector<PasskeyInfo> out;
  for (auto& [pair, info] : *chosen) out.push_back(std::move(info));
  // The map is ordered by credential, so the entries are put back in item order.
  std::ranges::stable_sort(out, {}, &PasskeyInfo::item_id);
  return out;
}

// An empty allowed list means no restriction. Filtering follows the choice of holders, so a login
// that lost its credential to another can't reappear here.
Result<std::vector<PasskeyInfo>> Vault::passkeys(std::string_view rp_id,
                                                 std::span<const std::vector<std::uint8_t>> allowed) {
  if (!passkey::valid_rp_id(rp_id)) return fail(VaultErrorKind::InvalidInput);
  auto all = all_passkeys();
  if (!all) return all;
  std::vector<PasskeyInfo> out;
  for (PasskeyInfo& info : *all) {
    if (info.rp_id != rp_id) continue;
    if (!allowed.empty() && std::ranges::find(allowed, info.credential_id) == allowed.end()) continue;
    out.push_back(std::move(info));
  }
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Looked up after filtering, so the extra query runs just for entries that are returned.
  for (PasskeyInfo& info : out) {
    auto at = passkey::first_event_at(**conn, info.item_id);
    if (!at) return std::unexpected(at.error());
    info.created = *at;
  }
  // Known times come before unknown ones, newer before older, and a higher id breaks ties. Items 3
  // and 9 at time 100, 8 at 200 and 5 without a time come out as 8, 9, 3, 5.
  std::ranges::sort(out, [](const PasskeyInfo& a, const PasskeyInfo& b) {
    if (a.created.has_value() != b.created.has_value()) return a.created.has_value();
    if (a.created && *a.created != *b.created) return *a.created > *b.created;
    return a.item_id > b.item_id;
  });
  return out;
}

// Describes the item as it stands: unlike passkeys() and canonical_stored(), it also answers for
// an archived login or one that is not its credential's holder.
Result<PasskeyInfo> Vault::passkey_info(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = detail::first_row(**conn, "SELECT title FROM item WHERE id = ?1 AND kind = 'login'", item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  std::string title = (*row)->column_text(0);
  auto parsed = passkey::parse_item(**conn, item_id, false);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return fail(VaultErrorKind::NotFound);
  PasskeyInfo info = (*parsed)->info(item_id, std::move(title));
  auto at = passkey::first_event_at(**conn, item_id);
  if (!at) return std::unexpected(at.error());
  info.created = *at;
  return info;
}

// Returns the passkey with its key. A missing item, another kind, an archived login, fields that
// do not parse and a login that is not the holder all give the same NotFound.
Result<std::pair<StoredPasskey, PasskeyInfo>> Vault::canonical_stored(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  sql::Connection& db = **conn;
  // One read for the kind, the title, the archive mark and the first event.
  auto row = detail::first_row(db,
                               "SELECT kind, title, (SELECT count(*) FROM item_archive WHERE item_id = ?1),"
                               " (SELECT MIN(at) FROM item_event WHERE item_id = ?1) FROM item WHERE id = ?1",
                               item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->column_text(0) != "login") return fail(VaultErrorKind::NotFound);
  std::string title = (*row)->column_text(1);
  if ((*row)->column_int(2) > 0) return fail(VaultErrorKind::NotFound);
  const auto first_at = (*row)->column_optional_int(3);
  // Asking for the key also demands its canonical form, so a login can be listed by passkeys() and
  // still be refused here.
  auto parsed = passkey::parse_item(db, item_id, true);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return fail(VaultErrorKind::NotFound);
  // A login that alone holds its credential is its holder (it is a login, live and
  // parses); only when others hold it too must the holder be chosen among them.
  auto holders = passkey::credential_items(db, (*parsed)->credential_id);
  if (!holders) return std::unexpected(holders.error());
  // If 4 and 7 are live logins with the same pair and neither is a conflict copy, the list is 4, 7
  // and the holder is 4, so a request for 7 ends in NotFound.
  if (*holders != std::vector<std::int64_t>{item_id}) {
    auto holder = passkey::holder_of(db, {(*parsed)->rp_id, (*parsed)->credential_id});
    if (!holder) return std::unexpected(holder.error());
    if (*holder != item_id) return fail(VaultErrorKind::NotFound);
  }
  // Must be built before the move below empties the passkey it copies from.
  PasskeyInfo info = (*parsed)->info(item_id, std::move(title));
  if (first_at && *first_at >= 0) info.created = *first_at;
  return std::pair{std::move(**parsed), std::move(info)};
}

Status Vault::refuse_conflict_copy(std::optional<std::int64_t> item_id) {
  if (!item_id) return {};
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto conflicts = passkey::conflict_ids(**conn);
  if (!conflicts) return std::unexpected(conflicts.error());
  if (conflicts->contains(*item_id)) return fail(VaultErrorKind::InvalidInput);
  return {};
}

namespace {

// A login deleted with its passkey must hold nothing else of the owner's: no field but an
// optional "username", no notes and no tags. Anything more keeps the login and loses only
// the passkey fields.
Result<bool> only_the_passkey(sql::Connection& conn, std::int64_t item_id) {
  auto draft = passkey::generic_draft(conn, item_id);
  if (!draft) return std::unexpected(draft.error());
  // generic_draft has already left out the passkey fields, so these are the other ones.
  if (!draft->notes.empty() || !draft->tags.empty() || draft->fields.size() > 1) return false;
  return draft->fields.empty() || draft->fields.front().name == "username";
}

}  // namespace

// The caller passes the revision it last saw. A mismatch gives Conflict before any row is touched.
Status Vault::remove_passkey(std::int64_t item_id, std::int64_t expected_revision) {
  if (item_id <= 0 || expected_revision < 0) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& db) -> Status {
    auto current = current_revision_and_kind(db, item_id);
    if (!current) return std::unexpected(current.error());
    if (current->first != expected_revision) return fail(VaultErrorKind::Conflict);
    // Looks for the name prefix instead of parsing, so a damaged or partial passkey can be removed
    // too. substr compares exactly, whereas in LIKE the underscore would match any character.
    auto any = detail::first_row(db, "SELECT 1 FROM item_field WHERE item_id = ?1 AND substr(name, 1, 8) = 'passkey_'",
                                 item_id);
    if (!any) return std::unexpected(any.error());
    if (!*any) return fail(VaultErrorKind::NotFound);
    auto alone = only_the_passkey(db, item_id);
    if (!alone) return std::unexpected(alone.error());
    // Deleting the whole login ends here, so the revision limit below applies just to a login that
    // is kept.
    if (*alone) return delete_item_rows(db, item_id);
    if (auto ran = detail::run(db, "DELETE FROM item_field WHERE item_id = ?1 AND substr(name, 1, 8) = 'passkey_'",
                               item_id);
        !ran) {
      return ran;
    }
    if (current->first == items::kMaxRevision) return detail::storage();
    // After a removal at revision 6 the item is at 7, so a second call that still expects 6 gets
    // Conflict.
    if (auto ran = detail::run(db, "UPDATE item SET revision = ?1 WHERE id = ?2", current->first + 1, item_id); !ran) {
      return ran;
    }
    const EditChange change = EditChange::secret("passkey");
    return history::record(db, item_id, ItemEventKind::Edited, EditChange::detail(std::span(&change, 1)));
  });
}

}  // namespace tovrel::vault
