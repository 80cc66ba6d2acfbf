// The directory's schema, version 1006, as the creation text and the pieces its upgrade
// steps run.
#include "relay/directory/directory_schema.hpp"

namespace tovrel_relay::server::directory::schema {

// This is the team table as it was before account teams, and full() still runs it first because
// kAccountsTeam copies from it. A column added, renamed or dropped here must also be changed in
// that copy's column lists. The partial unique index covers only rows with legacy = 1, so one such
// row can exist beside many with 0. team_code has no kind column here, because kTeamCodeKind adds
// it.
const char* const kTeam1005 = R"sql(
CREATE TABLE team (id TEXT PRIMARY KEY, name TEXT NOT NULL, file_key TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','suspended')),
  legacy INTEGER NOT NULL DEFAULT 0 CHECK (legacy IN (0, 1)), created_at INTEGER NOT NULL, suspended_at INTEGER,
  limits TEXT, kind TEXT NOT NULL DEFAULT 'operator' CHECK (kind IN ('operator','connect')), suspend_reason TEXT);
CREATE UNIQUE INDEX team_legacy ON team(legacy) WHERE legacy = 1;
CREATE TABLE team_code (id INTEGER PRIMARY KEY, code_hash BLOB NOT NULL UNIQUE, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, used_at INTEGER, team_id TEXT);
CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  run_id INTEGER, detail TEXT NOT NULL);
)sql";

// The hash is the primary key, so a second insert of the same key fails until its row is deleted.
// team_id may be NULL and has no REFERENCES clause, so a key row can outlive its team. The index
// on created_at serves lookups by age.
const char* const kConnectKey = R"sql(
CREATE TABLE connect_key (key_hash BLOB PRIMARY KEY, team_id TEXT, created_at INTEGER NOT NULL);
CREATE INDEX connect_key_created ON connect_key(created_at);
)sql";

// code_hash is UNIQUE but may be NULL, and SQLite treats NULLs as distinct, so many requests
// without a code can coexist while two equal codes cannot. connect_request can lack a team and
// agent, but oauth_refresh requires both. Nothing here references another table, so deleting a
// client or team leaves these rows in place. A new status value means rebuilding the table, since
// SQLite cannot alter a CHECK in place.
const char* const kOauth = R"sql(
CREATE TABLE oauth_client (client_id TEXT PRIMARY KEY, client_name TEXT, redirect_uris TEXT NOT NULL,
  created_at INTEGER NOT NULL, used_at INTEGER);
CREATE INDEX oauth_client_created ON oauth_client(created_at);
CREATE TABLE connect_request (id TEXT PRIMARY KEY, client_id TEXT NOT NULL, redirect_uri TEXT NOT NULL, state TEXT,
  code_challenge TEXT NOT NULL, match_code TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','allowed','denied','expired','redeemed')),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, decided_at INTEGER, team_id TEXT, agent_id INTEGER,
  code_hash BLOB UNIQUE, code_expires_at INTEGER);
CREATE INDEX connect_request_client ON connect_request(client_id);
CREATE TABLE oauth_refresh (token_hash BLOB PRIMARY KEY, family TEXT NOT NULL, client_id TEXT NOT NULL,
  team_id TEXT NOT NULL, agent_id INTEGER NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  used_at INTEGER, revoked_at INTEGER);
CREATE INDEX oauth_refresh_family ON oauth_refresh(family);
CREATE INDEX oauth_refresh_agent ON oauth_refresh(team_id, agent_id);
)sql";

// SQLite accepts a NOT NULL column on a table with rows only if it has a non-null default, so
// existing codes become 'operator'. The statement fails if the column is already there, so it can
// run once per file. It carries its own semicolon because full() joins the next piece straight on.
const char* const kTeamCodeKind =
    "ALTER TABLE team_code ADD COLUMN kind TEXT NOT NULL DEFAULT 'operator' CHECK (kind IN ('operator','node'));";

// SQLite cannot widen a CHECK in place, so the table is built under another name, filled, and
// renamed once the old one is dropped. The drop also takes team_legacy with it, so that index is
// made again. Copied rows get NULL account_id and vault_id, which suits the last CHECK: for
// 'operator' it reads 0 = 0. An 'account' row with only account_id set gives 1 = 0 and is refused,
// as is an 'operator' row with both set (0 = 1).
const char* const kAccountsTeam = R"sql(
CREATE TABLE team_accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL, file_key TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','suspended')),
  legacy INTEGER NOT NULL DEFAULT 0 CHECK (legacy IN (0, 1)), created_at INTEGER NOT NULL, suspended_at INTEGER,
  limits TEXT, kind TEXT NOT NULL DEFAULT 'operator' CHECK (kind IN ('operator','connect','account')),
  suspend_reason TEXT, account_id TEXT, vault_id TEXT,
  CHECK ((kind = 'account') = (account_id IS NOT NULL AND vault_id IS NOT NULL)));
INSERT INTO team_accounts (id, name, file_key, state, legacy, created_at, suspended_at, limits, kind, suspend_reason)
  SELECT id, name, file_key, state, legacy, created_at, suspended_at, limits, kind, suspend_reason FROM team;
DROP TABLE team;
ALTER TABLE team_accounts RENAME TO team;
CREATE UNIQUE INDEX team_legacy ON team(legacy) WHERE legacy = 1;
CREATE UNIQUE INDEX team_vault ON team(account_id, vault_id) WHERE kind = 'account';
)sql";

// Deleting an account cascades to its devices, links and joins, and deleting a device reaches
// joins through their link, provided the connection has foreign keys switched on. Tables without
// REFERENCES keep their rows and need explicit deletes; account_id_used, for one, still holds an
// id after its account has gone. UNIQUE on group_member.account_id keeps an account in at most one
// group. The brain_event index covers only rows whose done_at is NULL. "group" is quoted because
// it is an SQL keyword.
const char* const kAccountTables = R"sql(
CREATE TABLE account (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL,
  recovery_key BLOB NOT NULL, create_hash BLOB NOT NULL, group_id TEXT, recover_hash BLOB, recovered_at INTEGER,
  recover_device TEXT, recover_deleted INTEGER, recovery_rotated_at INTEGER, recovery_rotated_by TEXT);
CREATE INDEX account_created ON account(created_at);
CREATE TABLE account_id_used (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE account_device (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  name TEXT NOT NULL, platform TEXT NOT NULL CHECK (platform IN ('mac','iphone','linux')),
  public_key BLOB NOT NULL UNIQUE, created_at INTEGER NOT NULL, last_seen_at INTEGER, revoked_at INTEGER,
  added_by TEXT);
CREATE INDEX account_device_account ON account_device(account_id);
CREATE TABLE account_key (key_hash BLOB PRIMARY KEY, created_at INTEGER NOT NULL, account_id TEXT);
CREATE TABLE account_store_removal (team_id TEXT NOT NULL, store_device INTEGER NOT NULL, device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL,
  PRIMARY KEY (team_id, store_device));
CREATE INDEX account_store_removal_next ON account_store_removal(next_at);
CREATE TABLE account_link (id INTEGER PRIMARY KEY, account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES account_device(id) ON DELETE CASCADE, link_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER);
CREATE INDEX account_link_device ON account_link(device_id);
CREATE TABLE account_join (id INTEGER PRIMARY KEY, link_id INTEGER NOT NULL REFERENCES account_link(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE, name TEXT NOT NULL,
  platform TEXT NOT NULL CHECK (platform IN ('mac','iphone','linux')), public_key BLOB NOT NULL,
  signature BLOB NOT NULL, body_hash BLOB NOT NULL UNIQUE,
  state TEXT NOT NULL CHECK (state IN ('pending','confirmed','refused','cancelled','expired')),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, decided_at INTEGER, device_id TEXT);
CREATE INDEX account_join_key ON account_join(public_key);
CREATE TABLE account_store_device (team_id TEXT NOT NULL, device_id TEXT NOT NULL, account_id TEXT NOT NULL,
  store_device INTEGER NOT NULL, added_at INTEGER NOT NULL, PRIMARY KEY (team_id, device_id));
CREATE INDEX account_store_device_device ON account_store_device(device_id);
CREATE INDEX account_store_device_account ON account_store_device(account_id);
CREATE TABLE brain_event (id INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('revoke','forget')),
  subject TEXT NOT NULL, created_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL,
  done_at INTEGER);
CREATE INDEX brain_event_next ON brain_event(next_at) WHERE done_at IS NULL;
CREATE TABLE "group" (id TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('family','team')),
  owner_account TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE group_member (group_id TEXT NOT NULL, account_id TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('owner','admin','member')), state TEXT NOT NULL CHECK (state IN ('pending','active')),
  created_at INTEGER NOT NULL, joined_at INTEGER, PRIMARY KEY (group_id, account_id));
CREATE TABLE group_invite (id INTEGER PRIMARY KEY, group_id TEXT NOT NULL, code_hash BLOB NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('admin','member')), created_by TEXT NOT NULL, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, used_at INTEGER, used_by TEXT);
CREATE TABLE tunnel_node (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, pin TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX tunnel_node_account ON tunnel_node(account_id);
CREATE TABLE tunnel_grant (id TEXT PRIMARY KEY, node_id TEXT NOT NULL, account_id TEXT NOT NULL,
  granted_by TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE (node_id, account_id));
CREATE INDEX tunnel_grant_account ON tunnel_grant(account_id);
CREATE TABLE tunnel_usage (account_id TEXT NOT NULL, month TEXT NOT NULL, dials INTEGER NOT NULL DEFAULT 0,
  streams INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (account_id, month));
CREATE TABLE account_peer_link (id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES account_device(id) ON DELETE CASCADE, peer_account TEXT NOT NULL,
  link_hash TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER);
CREATE INDEX account_peer_link_device ON account_peer_link(device_id);
CREATE TABLE account_peer_join (id INTEGER PRIMARY KEY,
  link_id INTEGER NOT NULL REFERENCES account_peer_link(id) ON DELETE CASCADE, account_id TEXT NOT NULL,
  device_id TEXT NOT NULL, public_key BLOB NOT NULL, signature BLOB NOT NULL, body_hash BLOB NOT NULL UNIQUE,
  state TEXT NOT NULL CHECK (state IN ('pending','confirmed','refused','cancelled','expired')),
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, decided_at INTEGER);
CREATE INDEX account_peer_join_account ON account_peer_join(account_id);
)sql";

// The last CHECK ties the operation to its columns. 'add' with a key and no peer_account gives 1 =
// 1 and passes; 'add' without a key gives 1 = 0 and fails. 'store' with a key but no peer_account
// gives 0 = 1 and fails too. The primary key allows one row per account and version. A new
// operation must be added to the op list, and existing files then need the table rebuilt.
const char* const kAccountList = R"sql(
CREATE TABLE account_list (account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('root','add','remove','peer','unpeer','share','unshare','join','leave','store')),
  key BLOB, link_hash TEXT, name TEXT, by_key BLOB NOT NULL, signature BLOB NOT NULL, hash TEXT NOT NULL,
  created_at INTEGER NOT NULL, peer_account TEXT, peer_root BLOB, team_id TEXT, PRIMARY KEY (account_id, version),
  CHECK ((op IN ('root','add','remove')) = (key IS NOT NULL AND peer_account IS NULL)));
CREATE INDEX account_list_peer ON account_list(account_id, peer_account) WHERE peer_account IS NOT NULL;
CREATE INDEX account_list_team ON account_list(team_id) WHERE team_id IS NOT NULL;
)sql";

// Each name equals the name of the table or index its sql creates, so it can be looked up in
// sqlite_master. The statements have no closing semicolon, which full() adds. account_list_named
// needs account_list to exist first. account_list_reset repeats the columns of account_list
// without its CHECKs, so a column added to one probably belongs in both. The count of 4 is also
// written in the header.
const std::array<ShareMark, 4> kShareMarks = {{
    {"account_share_void",
     "CREATE TABLE account_share_void (account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE, "
     "peer_account TEXT NOT NULL, version INTEGER NOT NULL, created_at INTEGER NOT NULL, "
     "PRIMARY KEY (account_id, peer_account))"},
    {"account_join_share",
     "CREATE TABLE account_join_share (account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE, "
     "team_id TEXT NOT NULL, share_version INTEGER NOT NULL, created_at INTEGER NOT NULL, "
     "PRIMARY KEY (account_id, team_id))"},
    {"account_list_named",
     "CREATE INDEX account_list_named ON account_list(peer_account) WHERE peer_account IS NOT NULL"},
    {"account_list_reset",
     "CREATE TABLE account_list_reset (account_id TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE, "
     "version INTEGER NOT NULL, op TEXT NOT NULL, key BLOB, link_hash TEXT, name TEXT, by_key BLOB NOT NULL, "
     "signature BLOB NOT NULL, hash TEXT NOT NULL, created_at INTEGER NOT NULL, peer_account TEXT, peer_root BLOB, "
     "team_id TEXT, PRIMARY KEY (account_id, version))"},
}};

// The text is built on the first call and kept in a function-local static, whose initialization
// C++ makes thread-safe. Later calls return the same string, so the reference stays valid until
// the program ends.
const std::string& full() {
  static const std::string text = [] {
    // The order matters: kTeamCodeKind alters team_code and kAccountsTeam copies team, so both
    // must follow kTeam1005. The first piece is made a std::string because two plain char pointers
    // cannot be added.
    std::string s = std::string(kTeam1005) + kConnectKey + kOauth + kTeamCodeKind + kAccountsTeam + kAccountTables +
                    kAccountList;
    // The marks come after kAccountList because one of them indexes account_list.
    for (const auto& mark : kShareMarks) s += std::string(mark.sql) + ";\n";
    // With the version set last, a run that stops at a failed statement never reaches it. The
    // number is written out here and must change together with kDirectoryVersion.
    return s + "PRAGMA user_version = 1006;";
  }();
  return text;
}

}  // namespace tovrel_relay::server::directory::schema
