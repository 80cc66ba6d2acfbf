/*
 * Merges an attached copy of the vault, known to SQL as sync_remote, into the main database.
 * merge_attached checks the copy, loads its records and takes its digest, then does the writing in
 * one transaction: peers, last-writer tables, items, tombstones and events, in that order. Items
 * are decided by their clocks, and stamps settle only what the clocks leave concurrent. Along the
 * way the report collects counts, conflicts and vault_ahead, which says that the vault holds
 * something the copy lacks. The copy must be attached before check_attached or merge_attached is
 * called.
 */
#include "vault/merge/merge.hpp"

#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "vault/items_store/items.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/merge/lww.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/schema.hpp"

namespace tovrel::vault::merge {
namespace {

using records::exists;
using records::first_row;
using records::prepare;
using records::run;

// The vault's own records are loaded at this schema, and a copy below it makes the vault count as
// ahead.
constexpr int kCurrentCopySchema = 34;

Stamp stamp_of(const Record& r) { return {r.updated_at, r.updated_by}; }

// A peer known to both sides takes the copy's name only if the copy saw it later; on equal times
// the local name stays. "WHERE true" is needed because SQLite would otherwise read the ON of the
// upsert as a join condition.
Status insert_peers(sql::Connection& conn) {
  return run(conn,
             "INSERT INTO sync_peer (device_id, name, seen_at) SELECT device_id, name, seen_at FROM "
             "sync_remote.sync_peer WHERE true ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, "
             "seen_at = excluded.seen_at WHERE excluded.seen_at > sync_peer.seen_at");
}

// Schema step 17 renamed passkey fields of older files; a copy from before it still has
// the old names.
void rename_legacy_fields(Records& theirs) {
  for (auto& [uuid, rec] : theirs) {
    // One pair per "passkey_" field, in field order.
    auto renames = passkey::legacy_field_renames(rec.fields);
    auto next = renames.begin();
    for (Field& f : rec.fields) {
      if (next == renames.end() || f.name != next->first) continue;
      // The binding refers to the field by name, so it has to follow the rename. This must come
      // before the next line, which changes f.name and moves the new name out of the pair.
      if (rec.binding && rec.binding->field == f.name) rec.binding->field = next->second;
      f.name = std::move(next->second);
      ++next;
    }
  }
}

Status delete_bouncer_scopes(sql::Connection& conn, std::int64_t item_id) {
  return run(conn, "DELETE FROM bouncer_scope WHERE item_id = ?1", item_id);
}

Status ensure_always_ask(sql::Connection& conn, std::int64_t item_id) {
  return run(conn,
             "INSERT INTO item_policy (item_id, always_ask) VALUES (?1, 1) "
             "ON CONFLICT(item_id) DO UPDATE SET always_ask = 1",
             item_id);
}

// If the winning version already left a row, only its enabled flag changes and its kind and
// settings stay. The given values are used just when the item has no row.
Status enable_short_lived(sql::Connection& conn, std::int64_t item_id, const ShortLivedRow& row) {
  return run(conn,
             "INSERT INTO short_lived (item_id, kind, settings, enabled, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, 1, ?4, ?5) ON CONFLICT(item_id) DO UPDATE SET enabled = 1",
             item_id, row.kind, row.settings, row.created_at, row.updated_at);
}

// An enabled short-lived setting survives a concurrent edit whichever version won.
Status keep_enabled_short_lived(sql::Connection& conn, std::int64_t item_id, const Record& l, const Record& r) {
  const auto& ls = l.short_lived;
  const auto& rs = r.short_lived;
  if (ls && !rs && ls->enabled == 1) return enable_short_lived(conn, item_id, *ls);
  if (ls && rs && ls->kind == rs->kind && (ls->enabled == 1 || rs->enabled == 1)) {
    return run(conn, "UPDATE short_lived SET enabled = 1 WHERE item_id = ?1 AND kind = ?2", item_id, ls->kind);
  }
  if (!ls && rs && rs->enabled == 1) return enable_short_lived(conn, item_id, *rs);
  return {};
}

// Applies the item and tombstone decisions of one merge. items() has to run before tombstones(),
// because the latter asks the item table which uuids are still live. The connection and the report
// are borrowed and must outlive the object.
class Merger {
 public:
  Merger(sql::Connection& conn, MergeReport& report) : conn_(conn), report_(report) {}

  Status items(const Records& ours, const Records& theirs, const Tombstones& tl, const Tombstones& tr) {
    // The views point at the keys of the two record maps, which stay unchanged during the loop.
    // The set visits a uuid held by both sides once, and in a fixed order.
    std::set<std::string_view> uuids;
    for (const auto& [uuid, rec] : ours) uuids.insert(uuid);
    for (const auto& [uuid, rec] : theirs) uuids.insert(uuid);
    for (const std::string_view uuid : uuids) {
      const auto l = ours.find(uuid);
      const auto r = theirs.find(uuid);
      Status ok;
      if (l != ours.end() && r != theirs.end()) {
        ok = both(l->second, r->second);
      } else if (l != ours.end()) {
        ok = ours_only(l->second, tr);
      } else {
        ok = theirs_only(r->second, tl);
      }
      if (!ok) return ok;
    }
    return {};
  }

  // Copies the copy's tombstones the vault has no live item for, joined with its own.
  Status tombstones(const Records& theirs, const Tombstones& tl, const Tombstones& tr) {
    for (const auto& [uuid, t] : tr) {
      auto live = exists(conn_, "SELECT 1 FROM item WHERE uuid = ?1", uuid);
      if (!live) return std::unexpected(live.error());
      if (*live) continue;
      Tombstone merged = t;
      if (auto mine = tl.find(uuid); mine != tl.end()) {
        const Stamp a{mine->second.deleted_at, mine->second.deleted_by};
        const Stamp b{t.deleted_at, t.deleted_by};
        // The later deletion gives the time and device, while the clock is always the join of
        // both. For example, ours at time 9 with a=2 and the copy's at time 5 with b=1 become time
        // 9 with "a=2;b=1". The copy then lacks part of the result, so the vault is ahead.
        if (a > b) {
          merged.deleted_at = a.at;
          merged.deleted_by = a.by;
        }
        merged.clock = joined(mine->second.clock, t.clock);
        if (merged.deleted_at != t.deleted_at || merged.deleted_by != t.deleted_by ||
            compare(merged.clock, t.clock) != ClockOrder::Equal) {
          report_.vault_ahead = true;
        }
      }
      if (auto ok = run(conn_,
                        "INSERT OR REPLACE INTO sync_tombstone (uuid, deleted_at, deleted_by, clock) "
                        "VALUES (?1, ?2, ?3, ?4)",
                        uuid, merged.deleted_at, merged.deleted_by, clock_text(merged.clock));
          !ok) {
        return ok;
      }
      if (auto ok = set_stamp(conn_, uuid, {merged.deleted_at, merged.deleted_by}); !ok) return ok;
    }
    // A tombstone of ours that the copy has neither as a tombstone nor as an item.
    for (const auto& [uuid, t] : tl) {
      // A uuid the copy still holds as an item is left out here because theirs_only has already
      // weighed it against our tombstone.
      if (!tr.contains(uuid) && !theirs.contains(uuid)) report_.vault_ahead = true;
    }
    return {};
  }

 private:
  Status both(const Record& l, const Record& r) {
    switch (compare(l.clock, r.clock)) {
      case ClockOrder::Equal:
        return {};
      case ClockOrder::After:
        report_.vault_ahead = true;
        return {};
      case ClockOrder::Before:
        // The copy's clock covers ours, as "a=1;b=1" covers "a=1", so its author had already seen
        // our version. Nothing is lost by replacing it, and no conflict copy is made.
        if (auto ok = replace_record(conn_, l.binding.has_value(), l.id, r, r.clock, report_, &l); !ok) return ok;
        ++report_.updated;
        return {};
      case ClockOrder::Concurrent:
        // The joined clock is ahead of the copy's, whichever content stays.
        report_.vault_ahead = true;
        return concurrent(l, r);
    }
    return {};
  }

  // Settles two versions of which neither has seen the other. Equal content needs only a common
  // stamp and clock. Otherwise the greater stamp, time first and then device, keeps the item, and
  // the other version becomes a conflict copy. In each case the item ends with the joined clock:
  // "a=2;b=1" and "a=1;b=2" give "a=2;b=2", so a later merge sees the conflict as settled.
  Status concurrent(const Record& l, const Record& r) {
    const bool same = l.content_hash() == r.content_hash();
    // Scoped answers were given for one version; they do not carry over to another.
    if (!same) {
      if (auto ok = delete_bouncer_scopes(conn_, l.id); !ok) return ok;
    }
    const Clock j = joined(l.clock, r.clock);
    if (same) {
      // Taking the greater stamp, not simply ours, lets both devices arrive at the same values
      // whichever of them merges first.
      const Stamp s = std::max(stamp_of(l), stamp_of(r));
      if (auto ok = run(conn_, "UPDATE item SET updated_at = ?1, updated_by = ?2, clock = ?3 WHERE id = ?4", s.at, s.by,
                        clock_text(j), l.id);
          !ok) {
        return ok;
      }
      if (auto ok = set_stamp(conn_, l.uuid, s); !ok) return ok;
    } else if (stamp_of(r) > stamp_of(l)) {
      // Our version loses, so it is the one copied, and the copy's version is named as the
      // incoming one.
      if (auto ok = keep_conflict_copy(conn_, l, r, report_); !ok) return ok;
      if (auto ok = replace_record(conn_, l.binding.has_value(), l.id, r, j, report_, &l); !ok) return ok;
      ++report_.updated;
    } else {
      // The incoming version is also the loser here, so it fills both roles. Our content stays,
      // and only its clock moves forward.
      if (auto ok = keep_conflict_copy(conn_, r, r, report_); !ok) return ok;
      if (auto ok = run(conn_, "UPDATE item SET clock = ?1 WHERE id = ?2", clock_text(j), l.id); !ok) return ok;
    }
    // Either side's wish to be asked survives, even if the winning version had it off. It has to
    // come after replace_record, which writes the winner's content.
    if (l.always_ask || r.always_ask) {
      if (auto ok = ensure_always_ask(conn_, l.id); !ok) return ok;
    }
    return keep_enabled_short_lived(conn_, l.id, l, r);
  }

  // An item missing from the copy is either new to it or deleted there, and the tombstone tells
  // which. The deletion applies only if its clock covers our version: a tombstone at "a=2" removes
  // an item at "a=2", but not one at "a=3" or at "a=2;b=1".
  Status ours_only(const Record& l, const Tombstones& tr) {
    const auto t = tr.find(l.uuid);
    if (t == tr.end()) {
      report_.vault_ahead = true;  // an item the copy has not seen
      return {};
    }
    const ClockOrder order = compare(t->second.clock, l.clock);
    if (order != ClockOrder::Equal && order != ClockOrder::After) {
      report_.vault_ahead = true;  // the edit outlives the deletion
      return {};
    }
    if (auto ok = delete_item_rows(conn_, l.id); !ok) return ok;
    ++report_.deleted;
    return {};
  }

  // The mirror of ours_only: our tombstone keeps the item out only if its clock covers the copy's
  // version. A later or concurrent edit brings the item back.
  Status theirs_only(const Record& r, const Tombstones& tl) {
    if (const auto t = tl.find(r.uuid); t != tl.end()) {
      const ClockOrder order = compare(t->second.clock, r.clock);
      if (order == ClockOrder::Equal || order == ClockOrder::After) {
        report_.vault_ahead = true;  // our deletion covers this version
        return {};
      }
    }
    // Only a conflict copy made earlier in this merge can already hold the uuid.
    auto present = exists(conn_, "SELECT id FROM item WHERE uuid = ?1", r.uuid);
    if (!present) return std::unexpected(present.error());
    if (*present) return {};
    auto id = insert_record(conn_, r, report_);
    if (!id) return std::unexpected(id.error());
    // The item is live again, so a tombstone of ours that did not cover it has to go, or the uuid
    // would be both live and deleted.
    if (auto ok = run(conn_, "DELETE FROM sync_tombstone WHERE uuid = ?1", r.uuid); !ok) return ok;
    ++report_.added;
    return {};
  }

  sql::Connection& conn_;
  MergeReport& report_;
};

// Checked after the events have been merged. EXCEPT leaves the uuids that only the vault has, and
// a single one is enough.
Result<bool> events_ahead(sql::Connection& conn) {
  return exists(conn, fmt::format("SELECT uuid FROM main.item_event WHERE uuid IS NOT NULL AND kind IN ({0}) "
                                  "EXCEPT SELECT uuid FROM sync_remote.item_event WHERE uuid IS NOT NULL",
                                  event_kinds_sql()));
}

Result<MergeReport> merge_in_transaction(sql::Connection& conn, const sync::CopyInfo& copy,
                                         const crypto::Sha256Digest& other_digest, Records theirs) {
  auto own = sync::read_sync_row(conn, sync::Schema::Main);
  if (!own) return std::unexpected(own.error());
  // Clocks and uuids mean something only within one vault, so a copy of another vault is refused
  // before the first write.
  if (own->identity.vault_id != copy.identity.vault_id) return fail(VaultErrorKind::OtherVault);
  if (auto ok = set_applying(conn, true); !ok) return std::unexpected(ok.error());
  if (auto ok = stamp(conn); !ok) return std::unexpected(ok.error());

  MergeReport report;
  report.other = copy.identity;
  report.other_digest = other_digest;
  report.other_schema = copy.schema_version;
  const int v = copy.schema_version;
  // An older copy cannot hold all of the vault: a current one replaces it.
  if (v < kCurrentCopySchema) report.vault_ahead = true;

  // Has to come before the items, since naming a conflict copy looks up the peer table and the
  // device may be known only to the copy.
  if (auto ok = insert_peers(conn); !ok) return std::unexpected(ok.error());
  auto ours = load_records(conn, sync::Schema::Main, kCurrentCopySchema);
  if (!ours) return std::unexpected(ours.error());
  // These steps change the loaded records, not the copy itself, and must be done before items()
  // compares or writes them. The limits add up: a copy at 18 skips the first two steps but takes
  // the last two, and one at 16 takes all four.
  if (v < 17) rename_legacy_fields(theirs);
  if (v <= 17) keep_local_v18(theirs, *ours);
  if (v <= 18) keep_local_v19(theirs, *ours);
  if (v <= 31) keep_local_v32(theirs, *ours);

  for (const LwwTable& table : kLwwTables) {
    auto rows = merge_lww(conn, table, v);
    if (!rows) return std::unexpected(rows.error());
    report.side_rows += *rows;
  }
  // Both sets are read before the items are merged, because theirs_only deletes tombstone rows
  // while the later steps still work from the full sets.
  auto tl = load_tombstones(conn, sync::Schema::Main);
  if (!tl) return std::unexpected(tl.error());
  auto tr = load_tombstones(conn, sync::Schema::SyncRemote);
  if (!tr) return std::unexpected(tr.error());

  Merger merger(conn, report);
  if (auto ok = merger.items(*ours, theirs, *tl, *tr); !ok) return std::unexpected(ok.error());
  if (auto ok = merger.tombstones(theirs, *tl, *tr); !ok) return std::unexpected(ok.error());
  // Restores the rule that a uuid is either live or deleted, including for rows that no branch
  // above has touched.
  if (auto ok = run(conn, "DELETE FROM sync_tombstone WHERE uuid IN (SELECT uuid FROM item WHERE uuid IS NOT NULL)");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = merge_events(conn); !ok) return std::unexpected(ok.error());
  if (auto ok = preserve_legacy_conflict_origins(conn); !ok) return std::unexpected(ok.error());

  // By now the copy's data has been taken in, so a remaining difference is something the vault has
  // and the copy lacks. The queries are skipped once the flag is set, as one difference is enough.
  if (!report.vault_ahead) {
    if (!report.taken_variables.empty()) report.vault_ahead = true;
    for (const LwwTable& table : kLwwTables) {
      if (report.vault_ahead) break;
      auto ahead = lww_vault_ahead(conn, table, v);
      if (!ahead) return std::unexpected(ahead.error());
      report.vault_ahead = *ahead;
    }
    if (!report.vault_ahead) {
      auto ahead = events_ahead(conn);
      if (!ahead) return std::unexpected(ahead.error());
      report.vault_ahead = *ahead;
    }
  }
  if (auto ok = set_applying(conn, false); !ok) return std::unexpected(ok.error());
  return report;
}

std::string lww_column_list(const LwwTable& t) {
  std::string cols(t.key);
  for (const std::string_view c : t.columns) cols += fmt::format(", {}", c);
  return cols;
}

}  // namespace

// Goes from the file's pages up to its meaning: page authentication, database structure, schema
// version, expected columns, then the content digest. Each step relies on the ones before it; the
// columns, for instance, can be checked only once the version is known.
Result<sync::CopyInfo> check_attached(sql::Connection& conn) {
  {
    auto st = conn.prepare("PRAGMA sync_remote.cipher_integrity_check");
    if (!st) return fail(VaultErrorKind::WrongKeyOrCorrupt);
    auto row = st->step();
    if (!row) return fail(VaultErrorKind::WrongKeyOrCorrupt);
    if (*row) return fail(VaultErrorKind::Damaged);
  }
  {
    auto st = conn.prepare("PRAGMA sync_remote.integrity_check");
    if (!st) return fail(VaultErrorKind::Damaged);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != 3 /* SQLITE_TEXT */ || st->column_text(0) != "ok") {
      return fail(VaultErrorKind::Damaged);
    }
  }
  std::int64_t version = 0;
  {
    auto st = conn.prepare("PRAGMA sync_remote.user_version");
    if (!st) return fail(VaultErrorKind::Damaged);
    auto row = st->step();
    if (!row || !*row) return fail(VaultErrorKind::Damaged);
    version = st->column_int(0);
  }
  // The version is tested while still 64 bits wide, before it is narrowed to int.
  if (!sync::is_copy_schema(version)) return fail(VaultErrorKind::UnsupportedSchema);
  const int v = static_cast<int>(version);
  if (auto ok = verify_expected_columns_in(conn, sync::schema_name(sync::Schema::SyncRemote), v); !ok) {
    return std::unexpected(ok.error());
  }
  auto row = sync::read_sync_row(conn, sync::Schema::SyncRemote);
  if (!row) return std::unexpected(row.error());
  if (row->content_digest) {
    auto computed = sync::content_digest(conn, sync::Schema::SyncRemote);
    if (!computed) return std::unexpected(computed.error());
    if (row->content_digest->size() != computed->size() || !constant_time_equal(*row->content_digest, *computed)) {
      return fail(VaultErrorKind::Damaged);
    }
  } else if (row->identity.generation != 0) {
    return fail(VaultErrorKind::Damaged);
  }
  return sync::CopyInfo{std::move(row->identity), v};
}

Result<MergeReport> merge_attached(sql::Connection& conn) {
  if (auto ok = ensure_device(conn); !ok) return std::unexpected(ok.error());
  auto copy = check_attached(conn);
  if (!copy) return std::unexpected(copy.error());
  // The copy is only read, so its records are loaded once, for its digest and the merge.
  auto theirs = load_records(conn, sync::Schema::SyncRemote, copy->schema_version);
  if (!theirs) return std::unexpected(theirs.error());
  // The digest has to describe the copy as it stands, so it is taken before the records are handed
  // over, because the merge renames fields and fills in local values.
  auto digest = sync_content_digest(conn, sync::Schema::SyncRemote, copy->schema_version, *theirs);
  if (!digest) return std::unexpected(digest.error());
  auto tx = records::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto report = merge_in_transaction(conn, *copy, *digest, std::move(*theirs));
  if (!report) return report;  // the transaction rolls back, the applying flag with it
  if (auto ok = records::commit(*tx); !ok) return std::unexpected(ok.error());
  return report;
}

// A copy this old has no place for these values, so its records carry none. Filling in the vault's
// own keeps a winning old version from wiping them. An item the vault does not have is left as
// loaded.
void keep_local_v18(Records& theirs, const Records& ours) {
  for (auto& [uuid, rec] : theirs) {
    const auto mine = ours.find(uuid);
    if (mine == ours.end()) continue;
    rec.folder_uuid = mine->second.folder_uuid;
    rec.always_ask = mine->second.always_ask;
    rec.declaration_source = mine->second.declaration_source;
    rec.shares = mine->second.shares;
  }
}

void keep_local_v19(Records& theirs, const Records& ours) {
  for (auto& [uuid, rec] : theirs) {
    if (const auto mine = ours.find(uuid); mine != ours.end()) rec.home = mine->second.home;
  }
}

void keep_local_v32(Records& theirs, const Records& ours) {
  for (auto& [uuid, rec] : theirs) {
    const auto mine = ours.find(uuid);
    if (mine == ours.end()) continue;
    rec.short_lived = mine->second.short_lived;
    rec.member_key = mine->second.member_key;
  }
}

Result<std::uint64_t> merge_lww(sql::Connection& conn, const LwwTable& t, int copy_version) {
  if (copy_version < t.since) return std::uint64_t{0};
  std::string sets;
  for (const std::string_view c : t.columns) {
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{0} = excluded.{0}", c);
  }
  // SQLite compares the pairs from left to right, so the device decides only between equal times.
  // The comparison is strict, so a row with the same stamp is neither rewritten nor counted.
  const std::string newer = fmt::format("(excluded.updated_at, excluded.updated_by) > ({0}.updated_at, {0}.updated_by)",
                                        t.name);
  // With deletion_wins, stamps matter only between two live or two removed rows. A removal at time
  // 5 beats a live row at time 9, and a live row at time 9 does not bring back one removed at time
  // 5.
  const std::string condition =
      t.deletion_wins
          ? fmt::format("(excluded.deleted_at IS NOT NULL AND {0}.deleted_at IS NULL) OR "
                        "((excluded.deleted_at IS NULL) = ({0}.deleted_at IS NULL) AND {1})",
                        t.name, newer)
          : newer;
  const std::string cols = lww_column_list(t);
  auto changed = records::execute(conn,
                                  fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM sync_remote.{0} WHERE true "
                                              "ON CONFLICT({2}) DO UPDATE SET {3} WHERE {4}",
                                              t.name, cols, t.key, sets, condition));
  if (!changed) return std::unexpected(changed.error());
  return static_cast<std::uint64_t>(*changed);
}

Result<bool> lww_vault_ahead(sql::Connection& conn, const LwwTable& t, int copy_version) {
  if (copy_version < t.since) return exists(conn, fmt::format("SELECT 1 FROM main.{} LIMIT 1", t.name));
  const std::string cols = lww_column_list(t);
  // EXCEPT compares whole rows and treats two NULLs as equal, so a row that is live on both sides,
  // with no deletion time, does not look different.
  return exists(conn, fmt::format("SELECT {1} FROM main.{0} EXCEPT SELECT {1} FROM sync_remote.{0}", t.name, cols));
}

// No key is given, so SQLCipher opens the copy with the main database's key. The path is bound as
// text and therefore has to be valid UTF-8.
Status SyncScope::attach(sql::Connection& conn, const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return fail(VaultErrorKind::InvalidInput);
  auto st = conn.prepare("ATTACH DATABASE ?1 AS sync_remote");
  if (!st) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  st->bind(1, std::string_view(path.native()));
  if (!st->run()) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  return {};
}

// For a copy with a passphrase of its own. Binding it as a parameter means that quotes in it need
// no escaping.
Status SyncScope::attach_with_key(sql::Connection& conn, const std::filesystem::path& path,
                                  std::string_view passphrase) {
  if (!text::is_valid_utf8(path.native())) return fail(VaultErrorKind::InvalidInput);
  auto st = conn.prepare("ATTACH DATABASE ?1 AS sync_remote KEY ?2");
  if (!st) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  st->bind(1, std::string_view(path.native())).bind(2, passphrase);
  if (!st->run()) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  return {};
}

}  // namespace tovrel::vault::merge
