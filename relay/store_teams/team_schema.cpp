/*
 * Holds the SQL text that builds a team store file and the helpers its migrations lean on. A new
 * file gets the pieces joined in version order, while an older file runs just the pieces above its
 * own version, so both routes have to end in the same tables. The probes ask SQLite's catalog
 * whether a column or table is already there, which lets a step skip a change that would fail the
 * second time. Before a step opens its transaction, the store file is copied aside under a name
 * made from the target version. Editing a piece changes new files and later migrations, but not
 * files that have already passed that version.
 */
#include "relay/store_teams/team_schema.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::store {
namespace team_schema {

// Just the column list, because the version-3 step creates the table as `member_v3`, copies the
// rows and renames it to `member`. The same columns are written out again in `kBase`; a change to
// one without the other makes migrated files differ from new ones.
const char* const kMemberTable =
    "id INTEGER PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL CHECK (role IN ('owner','manager','member')), "
    "kind TEXT NOT NULL DEFAULT 'person' CHECK (kind IN ('person','shared')), token_hash BLOB UNIQUE, "
    "created_at INTEGER NOT NULL, revoked_at INTEGER";

// The references name `member`, not `member_v3`, since that is the table's name once the rebuild
// is done. The step copies neither `grants` nor `shared` from old invites, so the defaults here,
// '[]' and 0, are what those rows receive.
const char* const kInviteTable =
    "id INTEGER PRIMARY KEY, code_hash BLOB NOT NULL UNIQUE, "
    "role TEXT NOT NULL CHECK (role IN ('owner','manager','member')), name TEXT, grants TEXT NOT NULL DEFAULT '[]', "
    "shared INTEGER NOT NULL DEFAULT 0, created_by INTEGER NOT NULL REFERENCES member(id), "
    "created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_by INTEGER REFERENCES member(id), "
    "used_at INTEGER, revoked_at INTEGER";

// `member` and `invite` already have their version-3 shape here, but `agent` and `team` still lack
// the columns that later pieces add, so this text is not a complete schema alone. The CHECK on
// `team.id` limits the table to one row. The partial unique indexes cover live rows only: a
// revoked member's name, an archived item's `env_name` or a revoked grant's pair can be used again
// without deleting the old row. The default of `member_tokens_until` is worked out at insert;
// 1209600 repeats `kMemberTokenWindowSeconds` and must change with it.
const char* const kBase = R"sql(
CREATE TABLE team (id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL, created_at INTEGER NOT NULL,
  member_tokens_until INTEGER DEFAULT (unixepoch() + 1209600));
CREATE TABLE member (id INTEGER PRIMARY KEY, name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('owner','manager','member')),
  kind TEXT NOT NULL DEFAULT 'person' CHECK (kind IN ('person','shared')), token_hash BLOB UNIQUE,
  created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE UNIQUE INDEX member_name_live ON member(name) WHERE revoked_at IS NULL;
CREATE TABLE invite (id INTEGER PRIMARY KEY, code_hash BLOB NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('owner','manager','member')), name TEXT, grants TEXT NOT NULL DEFAULT '[]',
  shared INTEGER NOT NULL DEFAULT 0, created_by INTEGER NOT NULL REFERENCES member(id),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_by INTEGER REFERENCES member(id),
  used_at INTEGER, revoked_at INTEGER);
CREATE TABLE collection (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, policy TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE item (id INTEGER PRIMARY KEY, collection_id INTEGER NOT NULL REFERENCES collection(id),
  name TEXT NOT NULL, env_name TEXT NOT NULL, uid TEXT NOT NULL UNIQUE, sealed BLOB NOT NULL, provider TEXT,
  hosts TEXT NOT NULL, environment TEXT NOT NULL, risk TEXT NOT NULL, scope TEXT NOT NULL,
  reversibility TEXT NOT NULL, created_by INTEGER NOT NULL REFERENCES member(id), created_at INTEGER NOT NULL,
  archived_at INTEGER);
CREATE UNIQUE INDEX item_env ON item(collection_id, env_name) WHERE archived_at IS NULL;
CREATE TABLE access_grant (id INTEGER PRIMARY KEY, collection_id INTEGER NOT NULL REFERENCES collection(id),
  member_id INTEGER NOT NULL REFERENCES member(id), created_by INTEGER NOT NULL REFERENCES member(id),
  created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE UNIQUE INDEX grant_live ON access_grant(collection_id, member_id) WHERE revoked_at IS NULL;
CREATE TABLE agent (id INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES member(id), name TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE run (id INTEGER PRIMARY KEY, agent_id INTEGER NOT NULL REFERENCES agent(id),
  member_id INTEGER NOT NULL REFERENCES member(id), items TEXT NOT NULL, command TEXT NOT NULL,
  purpose TEXT NOT NULL, user_request TEXT, cwd TEXT, ttl_secs INTEGER NOT NULL, flags TEXT NOT NULL,
  note TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN ('pending','ready','denied','timed_out','ended')),
  decided_by TEXT, approver_id INTEGER REFERENCES member(id), code TEXT, created_at INTEGER NOT NULL,
  expires_at INTEGER, decided_at INTEGER, session_expires_at INTEGER);
CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  run_id INTEGER, detail TEXT NOT NULL);
)sql";

// Needs `member`, `invite` and `agent` to exist. `device_key_holder` indexes only live rows with
// `key_holder` = 1, so the whole file can have one live key holder at most; the current one must
// be revoked or cleared before another is set. A public key is likewise unique among live devices
// only. The column added to `agent` must be nullable: SQLite refuses to add a REFERENCES column
// with a non-NULL default while foreign keys are enforced, and agents made earlier have no device.
const char* const kDevicePiece = R"sql(
CREATE TABLE device (id INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES member(id), name TEXT NOT NULL,
  public_key BLOB NOT NULL, key_holder INTEGER NOT NULL DEFAULT 0 CHECK (key_holder IN (0,1)),
  created_at INTEGER NOT NULL, last_seen_at INTEGER, revoked_at INTEGER);
CREATE UNIQUE INDEX device_key_live ON device(public_key) WHERE revoked_at IS NULL;
CREATE UNIQUE INDEX device_key_holder ON device(key_holder) WHERE key_holder = 1 AND revoked_at IS NULL;
CREATE INDEX device_member ON device(member_id);
CREATE TABLE join_request (id INTEGER PRIMARY KEY, invite_id INTEGER NOT NULL REFERENCES invite(id),
  name TEXT NOT NULL, device_name TEXT NOT NULL, public_key BLOB NOT NULL, safety TEXT NOT NULL,
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','confirmed','refused','expired')),
  decided_by INTEGER REFERENCES member(id), decided_at INTEGER, member_id INTEGER REFERENCES member(id),
  device_id INTEGER REFERENCES device(id));
CREATE INDEX join_request_key ON join_request(public_key);
CREATE TABLE device_link (id INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES member(id),
  code_hash BLOB NOT NULL UNIQUE, made_by_device INTEGER NOT NULL REFERENCES device(id),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, device_name TEXT, public_key BLOB, safety TEXT,
  requested_at INTEGER,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open','pending','confirmed','refused','expired')),
  decided_at INTEGER, device_id INTEGER REFERENCES device(id));
CREATE INDEX device_link_key ON device_link(public_key);
ALTER TABLE agent ADD COLUMN device_id INTEGER REFERENCES device(id);
)sql";

// `version` is the primary key, so a second head with the same number is refused rather than
// stored beside the first. `sync_receipt` is keyed by device and holds one row for each, which
// means a newer receipt has to replace the older.
const char* const kV4Piece = R"sql(
CREATE TABLE sync_head (version INTEGER PRIMARY KEY CHECK (version >= 1), vault_id TEXT NOT NULL,
  snapshot_sha256 BLOB NOT NULL, size INTEGER NOT NULL, previous_sha256 BLOB NOT NULL, head_sha256 BLOB NOT NULL,
  device_id INTEGER NOT NULL REFERENCES device(id), head_time INTEGER NOT NULL, head TEXT NOT NULL,
  signature BLOB NOT NULL, pushed_at INTEGER NOT NULL);
CREATE TABLE sync_receipt (device_id INTEGER PRIMARY KEY REFERENCES device(id), version INTEGER NOT NULL,
  at INTEGER NOT NULL);
)sql";

// The new `team` column needs its DEFAULT, because SQLite cannot add a NOT NULL column to a table
// without a non-NULL one. Deleting a question deletes its answers through the cascade, but only on
// a connection with foreign keys on. `push_token` keeps one row per device, and
// `device_wrapped_key` one per device and name.
const char* const kV5Piece = R"sql(
ALTER TABLE team ADD COLUMN question_seq INTEGER NOT NULL DEFAULT 0;
CREATE TABLE question (qid TEXT PRIMARY KEY, device_id INTEGER NOT NULL REFERENCES device(id),
  member_id INTEGER NOT NULL REFERENCES member(id), to_approvers INTEGER NOT NULL CHECK (to_approvers IN (0,1)),
  key_id TEXT NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open','settled','expired')), settled_at INTEGER, settle_nonce BLOB,
  settle_ciphertext BLOB);
CREATE INDEX question_seq ON question(seq);
CREATE INDEX question_open ON question(state, expires_at);
CREATE TABLE question_answer (id INTEGER PRIMARY KEY, qid TEXT NOT NULL REFERENCES question(qid) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES device(id), member_id INTEGER NOT NULL REFERENCES member(id),
  role TEXT NOT NULL CHECK (role IN ('owner','manager','member')), key_id TEXT NOT NULL, nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL, at INTEGER NOT NULL);
CREATE INDEX question_answer_qid ON question_answer(qid, id);
CREATE TABLE push_token (device_id INTEGER PRIMARY KEY REFERENCES device(id), token BLOB NOT NULL,
  environment TEXT NOT NULL CHECK (environment IN ('development','production')), bundle_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL, failed_at INTEGER);
CREATE TABLE device_wrapped_key (device_id INTEGER NOT NULL REFERENCES device(id), name TEXT NOT NULL,
  wrapped BLOB NOT NULL, by_device INTEGER NOT NULL REFERENCES device(id), at INTEGER NOT NULL,
  PRIMARY KEY (device_id, name));
)sql";

// `feed` is keyed by device, so a device has one current row. `outcome` may stay NULL in spite of
// its CHECK, since SQLite rejects a row only when the expression is false, and NULL IN (...) is
// NULL.
const char* const kV6Piece = R"sql(
ALTER TABLE team ADD COLUMN feed_change INTEGER NOT NULL DEFAULT 0;
ALTER TABLE team ADD COLUMN feed_action_seq INTEGER NOT NULL DEFAULT 0;
CREATE TABLE feed (device_id INTEGER PRIMARY KEY REFERENCES device(id), member_id INTEGER NOT NULL REFERENCES member(id),
  seq INTEGER NOT NULL CHECK (seq >= 1), key_id TEXT NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL,
  change_seq INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX feed_change ON feed(change_seq);
CREATE TABLE feed_action (action_id TEXT PRIMARY KEY, seq INTEGER NOT NULL,
  from_device INTEGER NOT NULL REFERENCES device(id), to_device INTEGER NOT NULL REFERENCES device(id),
  member_id INTEGER NOT NULL REFERENCES member(id), key_id TEXT NOT NULL, nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open','settled','expired')),
  outcome TEXT CHECK (outcome IN ('applied','refused','stale')), settled_at INTEGER, settle_key_id TEXT,
  settle_nonce BLOB, settle_ciphertext BLOB);
CREATE INDEX feed_action_to ON feed_action(to_device, seq);
CREATE INDEX feed_action_created ON feed_action(created_at);
)sql";

// Kept apart from the other pieces because step 7 runs it only if `has_column` finds no `items`:
// SQLite has no IF NOT EXISTS for ADD COLUMN, and a repeat would fail the step.
const char* const kAgentItems = "ALTER TABLE agent ADD COLUMN items TEXT;";

// Step 8 runs this only when the table is missing. If it is there already, the step keeps it and
// deletes the handles of revoked devices and members instead.
const char* const kPushHandle = R"sql(
CREATE TABLE push_handle (device_id INTEGER PRIMARY KEY REFERENCES device(id), gateway TEXT NOT NULL,
  handle BLOB NOT NULL, secret BLOB NOT NULL, updated_at INTEGER NOT NULL, failed_at INTEGER);
)sql";

const std::string& full() {
  // Order matters: later pieces alter `team` and `agent` and refer to `device`, which earlier ones
  // create. Starting from a std::string makes each + a concatenation, as two plain pointers cannot
  // be added. The static is built once, on the first call, so the reference and its c_str() stay
  // valid afterwards. With the version set to 8 here, `open_team` finds no step to run on a new
  // file.
  static const std::string text = std::string(kBase) + kDevicePiece + kV4Piece + kV5Piece + kV6Piece + kAgentItems +
                                  kPushHandle + fmt::format("PRAGMA user_version = {};", kTeamSchemaVersion);
  return text;
}

}  // namespace team_schema

namespace {

// `sql` must select a count as its first column and use ?1, plus ?2 exactly when `second` is
// given. A failed prepare or step comes back as an error, distinct from false, so a migration
// stops instead of taking an unreadable catalog for a missing column.
error::RelayResult<bool> count_above_zero(tovrel::sql::Connection& conn, std::string_view sql,
                                          std::string_view first, std::optional<std::string_view> second) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, first);
  if (second) stmt->bind(2, *second);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // No row at all also counts as false.
  return *row && stmt->column_int(0) > 0;
}

}  // namespace

error::RelayResult<bool> has_column(tovrel::sql::Connection& conn, std::string_view table, std::string_view column) {
  return count_above_zero(conn, "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column);
}

// The type filter matters because indexes are listed in sqlite_master too: `feed_change` is the
// name of an index in this schema, and asking for it here gives false.
error::RelayResult<bool> has_table(tovrel::sql::Connection& conn, std::string_view name) {
  return count_above_zero(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name,
                          std::nullopt);
}

// The caller must keep writes away from the file while it is copied; `run_migration_step` does so
// by holding the store's mutex and calling this before BEGIN. An error here ends the step before
// the database is changed.
error::RelayStatus write_pre(const std::filesystem::path& path, std::string_view suffix) {
  // The suffix is joined as text, since the path operator / would make it a child of the file. For
  // "t.db" and ".pre-v4" the copy is "t.db.pre-v4" and the temporary "t.db.pre-v4.tmp".
  const std::filesystem::path copy = path.string() + std::string(suffix);
  const std::filesystem::path temporary = copy.string() + ".tmp";
  // An interrupted attempt can leave this name behind. ENOENT is the usual case and not an error.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return tovrel::fail("relay_error", fmt::format("An old {}.tmp cannot be removed.", suffix));
  }
  // A partial copy stays under the temporary name, so the final name never shows one. The result
  // of the clean-up is ignored to let the copy's own error reach the caller.
  if (auto copied = copy_private(path, temporary); !copied) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(copied.error());
  }
  // Both names are in one folder, so the rename replaces a copy left by an earlier attempt at the
  // same step in a single move.
  if (::rename(temporary.c_str(), copy.c_str()) != 0) {
    return tovrel::fail("relay_error", fmt::format("The {} backup cannot be moved into place.", suffix));
  }
  // The rename is durable once the folder is; a failure here leaves a good copy all the same.
  (void)tovrel::files::sync_dir(path.parent_path());
  return {};
}

}  // namespace tovrel_relay::server::store
