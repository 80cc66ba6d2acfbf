/*
 * Moves whole records between the database and memory, and hashes and merges them. Loading reads
 * the list tables into maps by item row id, then joins the one-row side tables in a single wide
 * query and builds one Record per uuid. Writing goes the other way: the item row comes first, then
 * its child rows through write_children, which both insert_record and replace_record use. Content
 * hashing works on a Record alone and touches no database. Merging events matches items by uuid,
 * so the items must already be in main. Errors are passed up at once, with the writes made before
 * them left in place.
 */
#include "vault/merge/records.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vault/merge/merge.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/storage/record_sql.hpp"

namespace tovrel::vault::merge {
namespace {

using records::bound;
using records::each_row;
using records::prepare;
using records::run;

// Synced events kept per item, beside its conflict-origin events.
constexpr std::int64_t kEventsKept = 200;

// Which side tables a schema version holds.
struct Holds {
  bool v18 = false;
  bool v19 = false;
  bool v32 = false;
};

// Each flag stays set for later versions: 20 gives v18 and v19 but not v32.
Holds holds(int version) { return {version >= 18, version >= 19, version >= 32}; }

// Lists keyed by the item's row id. Such ids hold within one database only, so a map must be used
// with items of the schema it was loaded from.
template <class T>
using ById = std::map<std::int64_t, std::vector<T>>;

// The sort by uuid fixes the order in which content_hash takes the shares. The table exists from
// version 18 on, so the caller checks the version first.
Status load_shares(sql::Connection& conn, std::string_view s, ById<std::string>& out) {
  auto st = prepare(conn, fmt::format("SELECT item_id, shared_vault_uuid FROM {}.item_share "
                                      "ORDER BY item_id, shared_vault_uuid", s));
  if (!st) return std::unexpected(st.error());
  return each_row(*st, [&](sql::Statement& r) -> Status {
    out[r.column_int(0)].push_back(r.column_text(1));
    return {};
  });
}

// Rows come in storage order and are put in (position, row id) order per item here: an
// ORDER BY over the whole table would make the engine allocate one sorter record per row.
template <class T>
struct Placed {
  std::int64_t position = 0;
  T value;
};

// Orders each item's rows by position and moves the values to `out`, which leaves `placed` with
// emptied values. The sort must be stable: the rows arrive by row id, and that order has to
// survive among equal positions. Rows A, B, C with positions 1, 0, 1 come out as B, A, C.
template <class T>
void put_in_order(std::map<std::int64_t, std::vector<Placed<T>>>& placed, ById<T>& out) {
  for (auto& [item, rows] : placed) {
    std::stable_sort(rows.begin(), rows.end(), [](const Placed<T>& a, const Placed<T>& b) { return a.position < b.position; });
    auto& list = out[item];
    list.reserve(rows.size());
    for (auto& row : rows) list.push_back(std::move(row.value));
  }
}

Status load_tags(sql::Connection& conn, std::string_view s, ById<std::string>& out) {
  auto st = prepare(conn, fmt::format("SELECT item_id, position, tag FROM {}.item_tag ORDER BY rowid", s));
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, std::vector<Placed<std::string>>> placed;
  auto ok = each_row(*st, [&](sql::Statement& r) -> Status {
    placed[r.column_int(0)].push_back({r.column_int(1), r.column_text(2)});
    return {};
  });
  if (!ok) return ok;
  put_in_order(placed, out);
  return {};
}

// Works as load_tags does, with secret read as a flag: any number but 0 counts as true.
Status load_fields(sql::Connection& conn, std::string_view s, ById<Field>& out) {
  auto st = prepare(conn, fmt::format("SELECT item_id, position, name, value, secret FROM {}.item_field ORDER BY rowid", s));
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, std::vector<Placed<Field>>> placed;
  auto ok = each_row(*st, [&](sql::Statement& r) -> Status {
    // The value goes straight into a wiped buffer.
    placed[r.column_int(0)].push_back(
        {r.column_int(1), Field{r.column_text(2), SecretValue(SecretText(r.column_secret(3))), r.column_int(4) != 0}});
    return {};
  });
  if (!ok) return ok;
  put_in_order(placed, out);
  return {};
}

// Builds a select whose column numbers are the same for every version, because record_from_row
// reads by number. Where a version lacks tables, NULLs fill their columns: 20 to 25 for v18, 26
// and 27 for v19, 28 to 38 for v32. A column added or moved here needs the same change in both
// branches and in record_from_row.
std::string record_query(std::string_view s, Holds h) {
  std::string cols =
      "i.id, i.uuid, i.updated_at, i.updated_by, i.title, i.kind, i.notes, i.clock, a.archived_at, "
      "d.project, d.environment, d.risk, d.scope, d.reversibility, d.provider, "
      "b.env_name, b.field, b.placeholder_hosts, c.profile, c.base_url, ";
  std::string joins = fmt::format(
      "FROM {0}.item i LEFT JOIN {0}.item_archive a ON a.item_id = i.id "
      "LEFT JOIN {0}.declaration d ON d.item_id = i.id LEFT JOIN {0}.env_binding b ON b.item_id = i.id "
      "LEFT JOIN {0}.destination c ON c.item_id = i.id ",
      s);
  if (h.v18) {
    cols += "f.folder_uuid, p.always_ask, ds.environment, ds.risk, ds.scope, ds.reversibility, ";
    joins += fmt::format(
        "LEFT JOIN {0}.item_folder f ON f.item_id = i.id LEFT JOIN {0}.item_policy p ON p.item_id = i.id "
        "LEFT JOIN {0}.declaration_source ds ON ds.item_id = i.id ",
        s);
  } else {
    cols += "NULL, NULL, NULL, NULL, NULL, NULL, ";
  }
  if (h.v19) {
    cols += "h.shared_vault_uuid, h.home_uuid, ";
    joins += fmt::format("LEFT JOIN {0}.item_home h ON h.item_id = i.id ", s);
  } else {
    cols += "NULL, NULL, ";
  }
  if (h.v32) {
    cols += "sl.kind, sl.settings, sl.enabled, sl.created_at, sl.updated_at, "
            "mk.source_uuid, mk.team_id, mk.member_id, mk.manager, mk.remote_id, mk.created_at ";
    joins += fmt::format(
        "LEFT JOIN {0}.short_lived sl ON sl.item_id = i.id LEFT JOIN {0}.member_key mk ON mk.item_id = i.id ", s);
  } else {
    cols += "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL ";
  }
  // Items without a uuid are left out, since the uuid is the key of the loaded map.
  return "SELECT " + cols + joins + "WHERE i.uuid IS NOT NULL";
}

// Tests columns first to first + count - 1. A LEFT JOIN without a match gives NULL in all columns
// of its table, so one NULL is enough to treat the whole group as absent.
bool all_present(const sql::Statement& r, int first, int count) {
  for (int c = first; c < first + count; ++c) {
    if (r.column_is_null(c)) return false;
  }
  return true;
}

// Fills all that the joined row holds. Tags, fields and shares can have many rows per item, so
// load_records adds them afterwards.
Record record_from_row(const sql::Statement& r) {
  Record rec;
  rec.id = r.column_int(0);
  rec.uuid = r.column_text(1);
  rec.updated_at = r.column_int(2);
  rec.updated_by = r.column_text(3);
  rec.title = r.column_text(4);
  rec.kind = r.column_text(5);
  rec.notes = r.column_text(6);
  rec.clock = parse_clock(r.column_text(7));
  rec.archived_at = r.column_optional_int(8);
  if (all_present(r, 9, 6)) {
    rec.declaration = RecordDeclaration{r.column_text(9),  r.column_text(10), r.column_text(11),
                                        r.column_text(12), r.column_text(13), r.column_text(14)};
  }
  // The count of 2 covers env_name and field. Column 17, placeholder_hosts, may be NULL in a
  // binding that exists, so it is not part of the test.
  if (all_present(r, 15, 2)) rec.binding = RecordBinding{r.column_text(15), r.column_text(16), r.column_optional_text(17)};
  if (all_present(r, 18, 2)) rec.destination = RecordDestination{r.column_text(18), r.column_text(19)};
  rec.folder_uuid = r.column_optional_text(20);
  // No policy row, a NULL and a stored 0 all read as false, so the record cannot tell them apart.
  // That is why replace_record clears the policy table without looking at the current record.
  rec.always_ask = r.column_optional_int(21).value_or(0) == 1;
  if (all_present(r, 22, 4)) {
    rec.declaration_source =
        RecordDeclarationSource{r.column_text(22), r.column_text(23), r.column_text(24), r.column_text(25)};
  }
  if (all_present(r, 26, 2)) rec.home = RecordHome{r.column_text(26), r.column_text(27)};
  if (all_present(r, 28, 5)) {
    rec.short_lived =
        ShortLivedRow{r.column_text(28), r.column_text(29), r.column_int(30), r.column_int(31), r.column_int(32)};
  }
  if (all_present(r, 33, 6)) {
    rec.member_key = MemberKeyRow{r.column_text(33), r.column_text(34), r.column_int(35),
                                  r.column_text(36), r.column_text(37), r.column_int(38)};
  }
  return rec;
}

// One part of the content hash: its length as 8 bytes, high byte first, then its bytes.
class HashParts {
 public:
  // The length in front keeps neighbouring parts apart: "ab", "c" is hashed as 2, ab, 1, c, while
  // "a", "bc" is hashed as 1, a, 2, bc. Without it both would give the same bytes.
  void part(std::string_view bytes) {
    std::array<std::uint8_t, 8> len{};
    std::uint64_t n = bytes.size();
    for (int i = 7; i >= 0; --i) {
      len[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
    hash_.update(len);
    hash_.update(crypto::view(bytes));
  }
  // Hashed as decimal text, so 12 becomes the part "12" with length 2.
  void number(std::int64_t value) { part(std::to_string(value)); }
  void flag(bool value) { part(value ? "1" : "0"); }
  crypto::Sha256Digest finish() { return hash_.finish(); }

 private:
  crypto::Sha256 hash_;
};

// Tells whether another item already binds this variable. An empty name is never taken, so many
// items may have one, and the item's own row does not count.
Result<bool> binding_taken(sql::Connection& conn, std::string_view env_name, std::int64_t item_id) {
  return records::exists(conn, "SELECT 1 FROM env_binding WHERE ?1 != '' AND env_name = ?1 AND item_id != ?2",
                         env_name, item_id);
}

}  // namespace

// Hashes what the user-visible record holds, part by part in a fixed order. The id, uuid,
// updated_at, updated_by and clock stay out, so two copies with equal content but different edit
// stamps give the same hash; sync_content_digest adds the uuid, stamp and clock itself. Changing
// the order, a marker or a part changes the hash of existing records.
crypto::Sha256Digest Record::content_hash() const {
  HashParts h;
  h.part(title);
  h.part(kind);
  h.part(notes);
  // The count goes before the list so that the end of the tags is fixed. Otherwise a last tag
  // could be read as the start of the fields.
  h.number(static_cast<std::int64_t>(tags.size()));
  for (const auto& tag : tags) h.part(tag);
  h.number(static_cast<std::int64_t>(fields.size()));
  for (const Field& f : fields) {
    h.part(f.name);
    h.part(f.value.view());
    h.flag(f.secret);
  }
  // Only the fact of being archived counts, not the time: archived at 100 and at 200 hash alike.
  h.flag(archived_at.has_value());
  if (declaration) {
    for (std::string_view p : {std::string_view("d"), std::string_view(declaration->project),
                               std::string_view(declaration->environment), std::string_view(declaration->risk),
                               std::string_view(declaration->scope), std::string_view(declaration->reversibility),
                               std::string_view(declaration->provider)}) {
      h.part(p);
    }
  } else {
    h.part("-");
  }
  if (binding) {
    h.part("e");
    h.part(binding->env_name);
    h.part(binding->field);
    if (binding->placeholder_hosts) {
      h.part(*binding->placeholder_hosts);
    } else {
      // A single zero byte stands for absent hosts, which keeps them distinct from an empty
      // string, hashed as a part of length 0.
      h.part(std::string_view("\0", 1));
    }
  } else {
    h.part("-");
  }
  if (destination) {
    h.part("c");
    h.part(destination->profile);
    h.part(destination->base_url);
  } else {
    h.part("-");
  }
  // The block is left out when none of its values is set. A plain record therefore hashes the same
  // whether it was loaded at version 17, where these columns are NULL, or at 18. Once one value is
  // set, the others are written too, as "-", a flag or a count.
  if (folder_uuid || always_ask || declaration_source || !shares.empty()) {
    h.part("v18");
    if (folder_uuid) {
      h.part("f");
      h.part(*folder_uuid);
    } else {
      h.part("-");
    }
    h.flag(always_ask);
    if (declaration_source) {
      h.part("s");
      h.part(declaration_source->environment);
      h.part(declaration_source->risk);
      h.part(declaration_source->scope);
      h.part(declaration_source->reversibility);
    } else {
      h.part("-");
    }
    h.number(static_cast<std::int64_t>(shares.size()));
    for (const auto& s : shares) h.part(s);
  }
  // As with the v18 block, nothing is added when there is no home, so such records keep the hash
  // they have without this table.
  if (home) {
    h.part("v19");
    h.part(home->shared_vault_uuid);
    h.part(home->home_uuid);
  }
  // Either row brings in the block, and "-" marks the missing one. The created_at and updated_at
  // times of these rows are not hashed, so a change to them alone leaves the content hash as it
  // was.
  if (short_lived || member_key) {
    h.part("v32");
    if (short_lived) {
      h.part("l");
      h.part(short_lived->kind);
      h.part(short_lived->settings);
      h.number(short_lived->enabled);
    } else {
      h.part("-");
    }
    if (member_key) {
      h.part("k");
      h.part(member_key->source_uuid);
      h.part(member_key->team_id);
      h.number(member_key->member_id);
      h.part(member_key->manager);
      h.part(member_key->remote_id);
    } else {
      h.part("-");
    }
  }
  return h.finish();
}

// Gives the records of one schema by uuid. `version` must fit that schema, because it decides
// which tables the queries name. The lists are read first, so that the row callback can attach
// them by item id without a query per item.
Result<Records> load_records(sql::Connection& conn, sync::Schema schema, int version) {
  const std::string_view s = sync::schema_name(schema);
  const Holds h = holds(version);
  ById<std::string> shares;
  ById<std::string> tags;
  ById<Field> fields;
  if (h.v18) {
    if (auto ok = load_shares(conn, s, shares); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = load_tags(conn, s, tags); !ok) return std::unexpected(ok.error());
  if (auto ok = load_fields(conn, s, fields); !ok) return std::unexpected(ok.error());
  auto st = prepare(conn, record_query(s, h));
  if (!st) return std::unexpected(st.error());
  Records out;
  auto ok = each_row(*st, [&](sql::Statement& r) -> Status {
    Record rec = record_from_row(r);
    // The lists are moved, not copied, which relies on each item id coming up in one row. Items
    // without rows in a list table keep an empty list.
    if (auto it = tags.find(rec.id); it != tags.end()) rec.tags = std::move(it->second);
    if (auto it = fields.find(rec.id); it != fields.end()) rec.fields = std::move(it->second);
    if (auto it = shares.find(rec.id); it != shares.end()) rec.shares = std::move(it->second);
    // The key is copied before the record is moved, since the move takes rec.uuid with it.
    std::string uuid = rec.uuid;
    out.insert_or_assign(std::move(uuid), std::move(rec));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Inserts the side rows of an item whose own row already exists. It does not clear anything, so
// old rows must be gone first. With `full` false it stops after tags, fields and the folder. A
// binding whose variable is taken is reported and skipped, not treated as an error.
Status write_children(sql::Connection& conn, std::int64_t item_id, const Record& rec, bool full,
                      MergeReport& report) {
  {
    auto st = prepare(conn, "INSERT INTO item_tag (item_id, position, tag) VALUES (?1, ?2, ?3)");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < rec.tags.size(); ++i) {
      // Positions are numbered anew from 0 in list order, so gaps in the source, such as 0, 2, 5,
      // become 0, 1, 2.
      st->bind(1, item_id).bind(2, static_cast<std::int64_t>(i)).bind(3, rec.tags[i]);
      if (!st->run() || !st->reset()) return fail(VaultErrorKind::Storage);
    }
  }
  {
    auto st = prepare(conn, "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
      const Field& f = rec.fields[i];
      st->bind(1, item_id).bind(2, static_cast<std::int64_t>(i)).bind(3, f.name).bind(4, f.value.view());
      st->bind(5, static_cast<std::int64_t>(f.secret ? 1 : 0));
      if (!st->run() || !st->reset()) return fail(VaultErrorKind::Storage);
    }
  }
  if (rec.folder_uuid) {
    if (auto ok = run(conn, "INSERT INTO item_folder (item_id, folder_uuid) VALUES (?1, ?2)", item_id, *rec.folder_uuid);
        !ok) {
      return ok;
    }
  }
  if (!full) return {};
  // A row is written only for true; its absence loads as false.
  if (rec.always_ask) {
    if (auto ok = run(conn, "INSERT INTO item_policy (item_id, always_ask) VALUES (?1, 1)", item_id); !ok) return ok;
  }
  if (const auto& ds = rec.declaration_source) {
    if (auto ok = run(conn,
                      "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      item_id, ds->environment, ds->risk, ds->scope, ds->reversibility);
        !ok) {
      return ok;
    }
  }
  for (const auto& share : rec.shares) {
    if (auto ok = run(conn, "INSERT INTO item_share (item_id, shared_vault_uuid) VALUES (?1, ?2)", item_id, share); !ok) {
      return ok;
    }
  }
  if (const auto& home = rec.home) {
    if (auto ok = run(conn, "INSERT INTO item_home (item_id, shared_vault_uuid, home_uuid) VALUES (?1, ?2, ?3)",
                      item_id, home->shared_vault_uuid, home->home_uuid);
        !ok) {
      return ok;
    }
  }
  if (const auto& sl = rec.short_lived) {
    if (auto ok = run(conn,
                      "INSERT INTO short_lived (item_id, kind, settings, enabled, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      item_id, sl->kind, sl->settings, sl->enabled, sl->created_at, sl->updated_at);
        !ok) {
      return ok;
    }
  }
  if (const auto& mk = rec.member_key) {
    if (auto ok = run(conn,
                      "INSERT INTO member_key (item_id, source_uuid, team_id, member_id, manager, remote_id, "
                      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      item_id, mk->source_uuid, mk->team_id, mk->member_id, mk->manager, mk->remote_id,
                      mk->created_at);
        !ok) {
      return ok;
    }
  }
  if (rec.archived_at) {
    if (auto ok = run(conn, "INSERT INTO item_archive (item_id, archived_at) VALUES (?1, ?2)", item_id, *rec.archived_at);
        !ok) {
      return ok;
    }
  }
  if (const auto& d = rec.declaration) {
    if (auto ok = run(conn,
                      "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      item_id, d->project, d->environment, d->risk, d->scope, d->reversibility, d->provider);
        !ok) {
      return ok;
    }
  }
  if (const auto& b = rec.binding) {
    // The check comes before the insert so that a clash costs this item its binding only, and the
    // rest of the record is still written.
    auto taken = binding_taken(conn, b->env_name, item_id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      report.taken_variables.push_back(b->env_name);
    } else if (auto ok = run(conn,
                             "INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) "
                             "VALUES (?1, ?2, ?3, ?4)",
                             item_id, b->env_name, b->field, b->placeholder_hosts);
               !ok) {
      return ok;
    }
  }
  if (const auto& c = rec.destination) {
    if (auto ok = run(conn, "INSERT INTO destination (item_id, profile, base_url) VALUES (?1, ?2, ?3)", item_id,
                      c->profile, c->base_url);
        !ok) {
      return ok;
    }
  }
  return {};
}

// Adds a record as a new item with revision 1 and returns its row id in this database. rec.id is
// ignored, since it belongs to the database the record was loaded from. The record's own time,
// author and clock are kept.
Result<std::int64_t> insert_record(sql::Connection& conn, const Record& rec, MergeReport& report) {
  if (auto ok = run(conn,
                    "INSERT INTO item (uuid, title, kind, notes, revision, updated_at, updated_by, clock) "
                    "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7)",
                    rec.uuid, rec.title, rec.kind, rec.notes, rec.updated_at, rec.updated_by, clock_text(rec.clock));
      !ok) {
    return std::unexpected(ok.error());
  }
  // Must be read before write_children, whose inserts change the last row id.
  const std::int64_t id = conn.last_insert_rowid();
  if (auto ok = write_children(conn, id, rec, true, report); !ok) return std::unexpected(ok.error());
  if (auto ok = set_stamp(conn, rec.uuid, {rec.updated_at, rec.updated_by}); !ok) return std::unexpected(ok.error());
  return id;
}

// Overwrites an existing item: clears its side rows, updates the item row, then writes the rows of
// `rec`. `current` saves needless deletes and must match what is stored, or old rows stay beside
// the new ones; null clears every table listed. The stored clock is `clock`, not rec.clock.
// `had_binding` says whether the item was bound before.
Status replace_record(sql::Connection& conn, bool had_binding, std::int64_t item_id, const Record& rec,
                      const Clock& clock, MergeReport& report, const Record* current) {
  // Each table with whether the current record shows rows in it; a policy row may hold
  // always_ask 0, which the record does not show, so it is always cleared.
  const bool all = current == nullptr;
  // With no current record this refers to `rec` merely to have something to bind to; `all` is
  // tested first below, so its values are not looked at.
  const Record& c = all ? rec : *current;
  const std::array<std::pair<const char*, bool>, 13> kChildDeletes{{
      {"DELETE FROM item_tag WHERE item_id = ?1", all || !c.tags.empty()},
      {"DELETE FROM item_field WHERE item_id = ?1", all || !c.fields.empty()},
      {"DELETE FROM item_archive WHERE item_id = ?1", all || c.archived_at.has_value()},
      {"DELETE FROM declaration WHERE item_id = ?1", all || c.declaration.has_value()},
      {"DELETE FROM env_binding WHERE item_id = ?1", all || c.binding.has_value()},
      {"DELETE FROM destination WHERE item_id = ?1", all || c.destination.has_value()},
      {"DELETE FROM item_folder WHERE item_id = ?1", all || c.folder_uuid.has_value()},
      {"DELETE FROM item_policy WHERE item_id = ?1", true},
      {"DELETE FROM declaration_source WHERE item_id = ?1", all || c.declaration_source.has_value()},
      {"DELETE FROM item_share WHERE item_id = ?1", all || !c.shares.empty()},
      {"DELETE FROM item_home WHERE item_id = ?1", all || c.home.has_value()},
      {"DELETE FROM short_lived WHERE item_id = ?1", all || c.short_lived.has_value()},
      {"DELETE FROM member_key WHERE item_id = ?1", all || c.member_key.has_value()},
  }};
  // The deletes come before write_children because that function only inserts.
  for (const auto& [sql, needed] : kChildDeletes) {
    if (!needed) continue;
    if (auto ok = run(conn, sql, item_id); !ok) return ok;
  }
  // Raises the local revision by one and leaves the uuid alone, so rec.uuid should be that of
  // item_id; the stamp below is set under it.
  if (auto ok = run(conn,
                    "UPDATE item SET title = ?1, kind = ?2, notes = ?3, revision = revision + 1, updated_at = ?4, "
                    "updated_by = ?5, clock = ?6 WHERE id = ?7",
                    rec.title, rec.kind, rec.notes, rec.updated_at, rec.updated_by, clock_text(clock), item_id);
      !ok) {
    return ok;
  }
  if (auto ok = set_stamp(conn, rec.uuid, {rec.updated_at, rec.updated_by}); !ok) return ok;
  // The report collects over many records, so only its growth tells about this one: 2 names before
  // and 3 after means that this binding was refused.
  const std::size_t taken_before = report.taken_variables.size();
  if (auto ok = write_children(conn, item_id, rec, true, report); !ok) return ok;
  // The binding was written unless write_children reported its variable as taken.
  const bool bound_now = rec.binding.has_value() && report.taken_variables.size() == taken_before;
  // Process grants were given for the variable; without it they would run unbound.
  if (!bound_now && had_binding) return run(conn, "DELETE FROM exec_grant WHERE item_id = ?1", item_id);
  return {};
}

// Copies synced events from the attached sync_remote database into main, then trims each item that
// got new ones. Row ids differ between the two, so the path goes from the remote item id to its
// uuid to the local item id. Events of items that main does not have are dropped by the join, so
// records have to be merged first.
Status merge_events(sql::Connection& conn) {
  // One statement for all events: a bound row per event would cost the engine an
  // allocation per value.
  std::int64_t last_id = 0;
  {
    // An empty table gives 0, which lets every inserted row count as new below.
    auto row = records::first_row(conn, "SELECT COALESCE(MAX(id), 0) FROM item_event");
    if (!row) return std::unexpected(row.error());
    if (*row) last_id = (*row)->column_int(0);
  }
  // The NOT EXISTS test on the event uuid skips events that main already has, so events held on
  // both sides are not doubled.
  if (auto ok = run(conn, fmt::format("INSERT INTO item_event (item_id, at, kind, detail, uuid) "
                                      "SELECT m.id, e.at, e.kind, e.detail, e.uuid FROM sync_remote.item_event e "
                                      "JOIN sync_remote.item r ON r.id = e.item_id JOIN main.item m ON m.uuid = r.uuid "
                                      "WHERE e.uuid IS NOT NULL AND r.uuid IS NOT NULL AND e.kind IN ({}) "
                                      "AND NOT EXISTS (SELECT 1 FROM main.item_event x WHERE x.uuid = e.uuid)",
                                      event_kinds_sql()));
      !ok) {
    return ok;
  }
  // Event ids only grow, so the rows just inserted are those above the old largest id.
  std::vector<std::int64_t> touched;
  {
    // The ids are gathered in full before the loop below deletes from the same table.
    auto st = bound(conn, "SELECT DISTINCT item_id FROM item_event WHERE id > ?1 ORDER BY item_id", last_id);
    if (!st) return std::unexpected(st.error());
    auto ok = each_row(*st, [&](sql::Statement& r) -> Status {
      touched.push_back(r.column_int(0));
      return {};
    });
    if (!ok) return ok;
  }
  for (const std::int64_t item : touched) {
    // Sorted newest first, with the higher id first at equal times, the rows after the first 200
    // are deleted; LIMIT -1 means no limit and is there because OFFSET needs one. With 203 such
    // events the 3 oldest go. Conflict-origin events neither count nor get deleted. The same holds
    // for a 'created' event with a NULL detail, as the NOT condition is then NULL. Other events
    // count whatever their kind.
    if (auto ok = run(conn,
                      "DELETE FROM item_event WHERE item_id = ?1 AND id IN (SELECT id FROM item_event WHERE item_id = "
                      "?1 AND NOT (kind = 'created' AND detail LIKE 'tovrel:conflict-origin:v1:%') "
                      "ORDER BY at DESC, id DESC LIMIT -1 OFFSET ?2)",
                      item, kEventsKept);
        !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace tovrel::vault::merge
