// Sync records: one item with everything that hangs off it, as the merge reads, compares
// and writes it. Loading reads what the named database's schema version holds; writing
// always goes to the open vault ("main") inside the merge's transaction. Functions take a
// connection the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "vault/merge/clock.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

struct MergeReport;

struct RecordDeclaration {
  std::string project, environment, risk, scope, reversibility, provider;
};
struct RecordBinding {
  std::string env_name, field;
  std::optional<std::string> placeholder_hosts;
};
struct RecordDestination {
  std::string profile, base_url;
};
struct RecordDeclarationSource {
  std::string environment, risk, scope, reversibility;
};
struct RecordHome {
  std::string shared_vault_uuid, home_uuid;
};
struct ShortLivedRow {
  std::string kind;
  std::string settings;  // a JSON object
  std::int64_t enabled = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
struct MemberKeyRow {
  std::string source_uuid, team_id;
  std::int64_t member_id = 0;
  std::string manager, remote_id;
  std::int64_t created_at = 0;
};

// One item as the merge sees it. Field values stay in wiped buffers.
struct Record {
  std::int64_t id = 0;  // the row id in the database it was read from
  std::string uuid;
  std::string title, kind, notes;
  std::int64_t updated_at = 0;  // Unix milliseconds
  std::string updated_by;       // device id of the last writer
  Clock clock;
  std::optional<std::int64_t> archived_at;
  std::vector<std::string> tags;
  std::vector<Field> fields;
  std::optional<RecordDeclaration> declaration;
  std::optional<RecordBinding> binding;
  std::optional<RecordDestination> destination;
  std::optional<std::string> folder_uuid;
  bool always_ask = false;
  std::optional<RecordDeclarationSource> declaration_source;
  std::vector<std::string> shares;
  std::optional<RecordHome> home;
  std::optional<ShortLivedRow> short_lived;
  std::optional<MemberKeyRow> member_key;

  // SHA-256 over the content; times, ids, clock and stamps are left out, and the parts of
  // later schema versions enter only when present, so an old copy hashes the same.
  crypto::Sha256Digest content_hash() const;
};

using Records = std::map<std::string, Record, std::less<>>;

// Every item with a uuid of `schema`, reading only what `version` holds.
Result<Records> load_records(sql::Connection& conn, sync::Schema schema, int version);

// Adds the record to the vault as a new item; the new id.
Result<std::int64_t> insert_record(sql::Connection& conn, const Record& record, MergeReport& report);
// Overwrites item `item_id` with the record's content and `clock`. With `current` (the
// item's record as just loaded), only the side tables that hold rows of it are cleared.
Status replace_record(sql::Connection& conn, bool had_binding, std::int64_t item_id, const Record& record,
                      const Clock& clock, MergeReport& report, const Record* current = nullptr);
// The record's side rows for `item_id`; with `full` false only tags, fields and folder.
Status write_children(sql::Connection& conn, std::int64_t item_id, const Record& record, bool full,
                      MergeReport& report);
// Copies the synced events of "sync_remote" to the vault's items of the same uuid and
// keeps each touched item at its newest 200 (conflict-origin events spared).
Status merge_events(sql::Connection& conn);

}  // namespace tovrel::vault::merge
