// The schema steps that do more than run one block of SQL: renaming reserved field names
// (17), deriving agent exceptions from older grants (18), moving the relay device (19),
// building the scope triggers (20, 32) and rebuilding tables whose rules widened (22, 24).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/schema.hpp"
#include "vault/merge/sync_schema.hpp"

namespace tovrel::vault {
namespace {

using std::string_view_literals::operator""sv;

// Returns the first column of each row as text, so a count comes back as "3" and two counts can be
// compared as strings. Whether `bound` is used depends on `bind_first`, not on its value, because
// 0 is itself a value that could be bound.
Result<std::vector<std::string>> collect_texts(sql::Connection& conn, std::string_view sql, std::int64_t bound = 0,
                                               bool bind_first = false) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(VaultErrorKind::Storage);
  if (bind_first) stmt->bind(1, bound);
  std::vector<std::string> out;
  // An error while stepping drops the rows read so far, so a caller gets the full list or an
  // error. No rows gives an empty list, which is a success.
  if (auto ok = each_row(*stmt, [&](sql::Statement& s) { out.push_back(s.column_text(0)); }); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

// Table names cannot be bound as SQL parameters, so they are formatted into the text and must be
// names fixed in code, as they are in each forget_item here. The first failure stops the loop and
// leaves the earlier deletes in place, so undoing them is up to the caller's transaction.
Status delete_item_rows(sql::Connection& conn, std::initializer_list<std::string_view> tables, std::int64_t item_id) {
  for (const std::string_view table : tables) {
    auto stmt = conn.prepare(fmt::format("DELETE FROM {} WHERE item_id = ?1", table));
    if (!stmt || !stmt->bind(1, item_id).run()) return fail(VaultErrorKind::Storage);
  }
  return {};
}

// A clock set before 1970 gives 0 instead of a negative number. derive_exceptions casts the result
// to unsigned, where -1 would become a huge value and make nearly every expiry look past.
std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// The scope invalidation triggers of one item-dependent table.
std::string item_scope_triggers(std::string_view t) {
  // `{0}` repeats the one table name, and the table must have an item_id column. The update
  // trigger matches both OLD and NEW because a row can move between items: changing item_id from 5
  // to 7 clears the scope rows of 5 and of 7. There is no IF NOT EXISTS, so running this twice for
  // one table fails.
  return fmt::format(
      "CREATE TRIGGER bouncer_scope_{0}_insert AFTER INSERT ON {0} BEGIN "
      "DELETE FROM bouncer_scope WHERE item_id = NEW.item_id; END;\n"
      "CREATE TRIGGER bouncer_scope_{0}_delete AFTER DELETE ON {0} BEGIN "
      "DELETE FROM bouncer_scope WHERE item_id = OLD.item_id; END;\n"
      "CREATE TRIGGER bouncer_scope_{0}_update AFTER UPDATE ON {0} BEGIN "
      "DELETE FROM bouncer_scope WHERE item_id = OLD.item_id OR item_id = NEW.item_id; END;\n",
      t);
}

// Facts of an older execution rule that step 18 needs: whether it parsed, its expiry, and
// whether it restricted the grant in any way.
struct LegacyRule {
  // The defaults describe a rule that could not be read: not parsed, yet restrictive. In
  // derive_exceptions such a rule gives no 'only' row but does give an 'always_ask' row, so an
  // unreadable rule ends on the stricter side.
  bool parsed = false;
  // Unix seconds. Empty on a parsed rule means that it does not expire.
  std::optional<std::uint64_t> expires_at;
  bool restrictive = true;
};

// Gives two answers: the return value says whether the array has entries, and `ok` says whether
// its type was right. `ok` is lowered but never raised, so an error from an earlier key survives.
// [] returns false and leaves `ok` alone; ["a", 3] returns true and sets `ok` to false.
bool non_empty_string_array(const json::Json& value, bool& ok) {
  if (!value.is_array()) {
    ok = false;
    return false;
  }
  for (const auto& entry : value) {
    if (!entry.is_string()) ok = false;
  }
  return !value.empty();
}

// Reads the rule all or nothing. "{}" parses and restricts nothing. {"expires_at": 50} parses,
// restricts and carries the expiry. Text that is not a JSON object, an unknown key or a value of
// the wrong type gives the default LegacyRule.
LegacyRule read_legacy_rule(std::string_view text) {
  LegacyRule rule;
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return rule;
  bool ok = true;
  bool restrictive = false;
  for (const auto& [key, value] : doc->items()) {
    if (key == "allowed_prefixes" || key == "forbidden_words") {
      // The call stands to the left of || so that it runs even when `restrictive` is already true.
      // With the operands swapped, a malformed second array would be skipped and the rule would
      // pass as parsed.
      restrictive = non_empty_string_array(value, ok) || restrictive;
    } else if (key == "expires_at") {
      // Null counts as a key that is not set: it neither restricts the rule nor spoils the parse.
      if (value.is_null()) continue;
      // Accepts whole numbers from 0 up. Negative numbers, fractions and strings spoil the whole
      // rule. A time already past is still stored here; derive_exceptions decides whether it has
      // run out.
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        ok = false;
        continue;
      }
      rule.expires_at = value.get<std::uint64_t>();
      restrictive = true;
    } else if (key == "max_runs_per_hour") {
      if (value.is_null()) continue;
      // The accepted range is 0 to 4294967295. The number itself is not kept, since step 18 needs
      // to know just that a limit exists, and a limit of 0 counts as one too.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::uint64_t>() > 0xffffffffULL) {
        ok = false;
        continue;
      }
      restrictive = true;
    } else if (key == "instruction") {
      if (!value.is_string()) {
        ok = false;
        continue;
      }
      const auto& s = value.get_ref<const std::string&>();
      // An instruction that is empty or all whitespace says nothing, so it does not make the rule
      // restrictive.
      if (s.find_first_not_of(" \t\n\r\f\v") != std::string::npos) restrictive = true;
    } else {
      ok = false;
    }
  }
  // Returns a fresh value and not `rule`, because `rule` may already hold an expiry from a key
  // read before the bad one.
  if (!ok) return LegacyRule{};
  rule.parsed = true;
  rule.restrictive = restrictive;
  return rule;
}

// Fills agent_exception in three passes: agents, exec_grant rows, then grant_rule rows. Revoked
// agents are left out of each pass. The key is (agent_id, item_id, kind) and the inserts use OR
// IGNORE, so when two passes yield the same row the earlier one and its created_at stay. The first
// pass gives each agent with see_all = 0 an 'only' row with item_id 0, so that agent has an 'only'
// row even if no grant adds one.
Status derive_exceptions(sql::Connection& conn) {
  if (auto ok = exec_storage(conn,
                             "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                             "SELECT id, 0, 'only', created_at FROM agent WHERE revoked_at IS NULL AND see_all = 0");
      !ok) {
    return ok;
  }
  struct LegacyGrant {
    std::int64_t agent_id;
    std::int64_t item_id;
    bool not_allow;
    std::string rule;
    bool any_folder;
    bool placeholder_hosts;
    std::int64_t created_at;
    bool see_all;
  };
  std::vector<LegacyGrant> grants;
  {
    // The inner joins drop grants whose agent or item is gone. The LEFT JOIN keeps grants whose
    // item has no env_binding row; for those, `placeholder_hosts IS NOT NULL` reads 0, the same as
    // for a binding with a null value.
    auto stmt = conn.prepare(
        "SELECT g.agent_id, g.item_id, g.mode <> 'allow', g.rule, g.any_folder, "
        "b.placeholder_hosts IS NOT NULL, g.created_at, a.see_all "
        "FROM exec_grant g JOIN agent a ON a.id = g.agent_id JOIN item i ON i.id = g.item_id "
        "LEFT JOIN env_binding b ON b.item_id = g.item_id "
        "WHERE a.revoked_at IS NULL ORDER BY g.agent_id, g.item_id");
    if (!stmt) return fail(VaultErrorKind::Storage);
    auto read = each_row(*stmt, [&](sql::Statement& s) {
      grants.push_back({s.column_int(0), s.column_int(1), s.column_int(2) != 0, s.column_text(3), s.column_int(4) != 0,
                        s.column_int(5) != 0, s.column_int(6), s.column_int(7) != 0});
    });
    // The grants are copied out first, so the read statement is finished and closed before the
    // inserts begin.
    if (!read) return read;
  }
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return fail(VaultErrorKind::Storage);
  const auto now = static_cast<std::uint64_t>(unix_now());
  for (const LegacyGrant& g : grants) {
    const LegacyRule rule = read_legacy_rule(g.rule);
    // An unparsed rule is never live, and the comparison is strict, so a rule that expires at this
    // very second is already dead.
    const bool live = rule.parsed && (!rule.expires_at || *rule.expires_at > now);
    // Does not look at `live`, so an expired grant can still leave an 'always_ask' row. With
    // see_all = 0, mode 'allow', any_folder 0 and rule "{}", the grant gives 'only' alone. With
    // any_folder 1 and no placeholder hosts it gives both kinds. With an expiry of 100 and now at
    // 200 it gives 'always_ask' alone.
    const bool always_ask = rule.restrictive || g.not_allow || (g.any_folder && !g.placeholder_hosts);
    for (const auto& [wanted, kind] : {std::pair{live && !g.see_all, "only"sv}, std::pair{always_ask, "always_ask"sv}}) {
      if (!wanted) continue;
      // created_at is the grant's own time, not the time of the migration.
      insert->bind(1, g.agent_id).bind(2, g.item_id).bind(3, kind).bind(4, g.created_at);
      // One prepared statement serves all rows, so it must be reset after each run before it can
      // be bound again.
      if (!insert->run() || !insert->reset()) return fail(VaultErrorKind::Storage);
    }
  }
  // Several grant_rule rows for one agent and item fold into one 'only' row with the earliest
  // time: rules created at 300 and 100 give 100. If the exec_grant pass already wrote that 'only'
  // row, its created_at stays, even when it is later.
  return exec_storage(conn,
                      "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                      "SELECT g.agent_id, g.item_id, 'only', MIN(g.created_at) FROM grant_rule g "
                      "JOIN agent a ON a.id = g.agent_id JOIN item i ON i.id = g.item_id "
                      "WHERE a.revoked_at IS NULL AND a.see_all = 0 GROUP BY g.agent_id, g.item_id");
}

// The item tables here carry no foreign keys, so the database itself does not remove their rows
// with the item; forget_item below does that for eight of them. `kind` is part of the
// agent_exception key, so an agent can hold 'only' and 'always_ask' for the same item at once, as
// derive_exceptions may write. agent.note needs its default because SQLite refuses to add a NOT
// NULL column without one.
constexpr const char* kStep18 = R"sql(
CREATE TABLE folder (
  uuid TEXT PRIMARY KEY,
  parent_uuid TEXT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE item_folder (
  item_id INTEGER PRIMARY KEY,
  folder_uuid TEXT NOT NULL
);
CREATE TABLE item_policy (
  item_id INTEGER PRIMARY KEY,
  always_ask INTEGER NOT NULL DEFAULT 0 CHECK (always_ask IN (0, 1))
);
CREATE TABLE declaration_source (
  item_id INTEGER PRIMARY KEY,
  environment TEXT NOT NULL CHECK (environment IN ('owner', 'signal', 'usage', 'default')),
  risk TEXT NOT NULL CHECK (risk IN ('owner', 'signal', 'usage', 'default')),
  scope TEXT NOT NULL CHECK (scope IN ('owner', 'signal', 'usage', 'default')),
  reversibility TEXT NOT NULL CHECK (reversibility IN ('owner', 'signal', 'usage', 'default'))
);
CREATE TABLE shared_vault (
  uuid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  relay_url TEXT NOT NULL,
  team_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE item_share (
  item_id INTEGER NOT NULL,
  shared_vault_uuid TEXT NOT NULL,
  PRIMARY KEY (item_id, shared_vault_uuid)
);
CREATE TABLE vault_secret (
  name TEXT PRIMARY KEY,
  value BLOB NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL
);
CREATE TABLE agent_exception (
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('never', 'always_ask', 'only')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (agent_id, item_id, kind)
);
CREATE TABLE owner_answer (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  project_key TEXT NOT NULL,
  project_label TEXT NOT NULL,
  action_kind TEXT NOT NULL CHECK (action_kind IN ('read', 'change', 'deploy', 'delete')),
  scope TEXT NOT NULL CHECK (scope IN ('project', 'production')),
  created_at INTEGER NOT NULL,
  answered_on TEXT NOT NULL,
  hosts TEXT NOT NULL DEFAULT '[]',
  UNIQUE (item_id, project_key, action_kind, scope)
);
CREATE TABLE item_use (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  agent_id INTEGER,
  agent_name TEXT NOT NULL,
  project_key TEXT NOT NULL,
  project_label TEXT NOT NULL,
  action_kind TEXT NOT NULL,
  command_summary TEXT NOT NULL,
  hosts TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'refused', 'timed_out')),
  decided_by TEXT NOT NULL CHECK (decided_by IN ('bouncer', 'pattern', 'answer', 'owner', 'rule')),
  answered_on TEXT NOT NULL DEFAULT '',
  decision_log_id INTEGER
);
CREATE TABLE item_origin (
  item_id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  agent_name TEXT NOT NULL,
  project_key TEXT NOT NULL,
  project_label TEXT NOT NULL,
  tool TEXT NOT NULL CHECK (tool IN ('capture', 'generate', 'save', 'ask_owner')),
  created_at INTEGER NOT NULL,
  previous_value TEXT,
  previous_field TEXT,
  previous_at INTEGER,
  previous_use INTEGER
);
CREATE TABLE credential_request (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  agent_name TEXT NOT NULL,
  project_key TEXT NOT NULL,
  project_label TEXT NOT NULL,
  name TEXT NOT NULL,
  purpose TEXT NOT NULL,
  where_to_get TEXT NOT NULL,
  folder_uuid TEXT,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'saved', 'dismissed')),
  item_id INTEGER,
  decided_at INTEGER
);
CREATE TABLE correction (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('environment', 'project')),
  proposed TEXT NOT NULL,
  facts TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'accepted', 'ignored')),
  decided_at INTEGER,
  UNIQUE (item_id, kind, proposed)
);
CREATE TABLE owner_interaction (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('question', 'approval', 'owner_check', 'correction')),
  detail TEXT NOT NULL
);
ALTER TABLE agent ADD COLUMN note TEXT NOT NULL DEFAULT '';
CREATE INDEX folder_parent ON folder(parent_uuid, position);
CREATE INDEX agent_exception_item ON agent_exception(item_id);
CREATE INDEX owner_answer_item ON owner_answer(item_id);
CREATE INDEX item_use_item ON item_use(item_id, at);
CREATE INDEX item_use_agent ON item_use(agent_id, at);
CREATE INDEX item_origin_agent ON item_origin(agent_id, created_at);
CREATE INDEX credential_request_state ON credential_request(state, id);
CREATE INDEX owner_interaction_at ON owner_interaction(at);
)sql";

// The INSERT must come before the DROP, since relay_device holds the device's private key and
// nothing else in this step copies it. The row with id 1 is carried over and given the purposes
// '["sync"]'. If there is no such row, relay_membership starts empty.
constexpr const char* kStep19 = R"sql(
CREATE TABLE trusted_device (
  uuid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('mac', 'iphone')),
  relay_devices TEXT NOT NULL DEFAULT '{}',
  sign_key BLOB NOT NULL,
  answer_key BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE item_home (
  item_id INTEGER PRIMARY KEY,
  shared_vault_uuid TEXT NOT NULL,
  home_uuid TEXT NOT NULL
);
CREATE TABLE relay_membership (
  team_id TEXT PRIMARY KEY,
  relay_url TEXT NOT NULL,
  device_id INTEGER NOT NULL,
  public_key BLOB NOT NULL,
  key_pkcs8 BLOB NOT NULL,
  purposes TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
INSERT INTO relay_membership (team_id, relay_url, device_id, public_key, key_pkcs8, purposes, created_at)
  SELECT team_id, relay_url, device_id, public_key, key_pkcs8, '["sync"]', created_at FROM relay_device WHERE id = 1;
DROP TABLE relay_device;
)sql";

// A bouncer_scope row holds only while the facts behind it stand, so triggers delete it when they
// change. `UPDATE OF` fires when a listed column is named in the SET clause, even if its value
// stays the same. An update of other item columns alone leaves the rows in place, so a new column
// that should end a scope must be added to the list.
constexpr const char* kStep20 = R"sql(
CREATE TABLE bouncer_scope (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  item_uuid TEXT NOT NULL,
  project_key TEXT NOT NULL,
  project_label TEXT NOT NULL,
  action_kind TEXT NOT NULL CHECK (action_kind IN ('read', 'change', 'deploy', 'delete')),
  revision INTEGER NOT NULL,
  hosts TEXT NOT NULL,
  command_binding TEXT,
  answered_on TEXT NOT NULL,
  UNIQUE (agent_id, item_id, project_key, action_kind)
);
CREATE TRIGGER bouncer_scope_item_update AFTER UPDATE OF title, kind, notes, revision, uuid ON item BEGIN
  DELETE FROM bouncer_scope WHERE item_id = OLD.id; END;
CREATE TRIGGER bouncer_scope_item_delete AFTER DELETE ON item BEGIN
  DELETE FROM bouncer_scope WHERE item_id = OLD.id; END;
CREATE TRIGGER bouncer_scope_agent_update AFTER UPDATE OF revoked_at, token, see_all ON agent BEGIN
  DELETE FROM bouncer_scope WHERE agent_id = OLD.id; END;
CREATE TRIGGER bouncer_scope_agent_delete AFTER DELETE ON agent BEGIN
  DELETE FROM bouncer_scope WHERE agent_id = OLD.id; END;
)sql";

// SQLite cannot change a CHECK in place, so the table is rebuilt. The old index follows the
// renamed table and keeps its name, so it is dropped to free that name. The sqlite_sequence
// statements stop old ids from being reused: if the last id given was 12 and the highest row left
// is 9, the copy sets seq to 9 and the UPDATE lifts it to 12. The INSERT covers a copy that left
// no entry for the new table. Both must run before the DROP, which removes the old entry.
constexpr const char* kStep22 = R"sql(
ALTER TABLE access_request RENAME TO access_request_old;
DROP INDEX access_request_state;
CREATE TABLE access_request (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  reason TEXT NOT NULL,
  cwd TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL
    CHECK (state IN ('open', 'granted', 'denied', 'allowed_once', 'expired', 'invalidated')),
  decided_at INTEGER
);
INSERT INTO access_request (id, agent_id, item_id, reason, cwd, created_at, state, decided_at)
  SELECT id, agent_id, item_id, reason, cwd, created_at, state, decided_at FROM access_request_old ORDER BY id;
UPDATE sqlite_sequence
  SET seq = max(seq, (SELECT seq FROM sqlite_sequence WHERE name = 'access_request_old'))
  WHERE name = 'access_request' AND EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'access_request_old');
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'access_request', seq FROM sqlite_sequence WHERE name = 'access_request_old'
    AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'access_request');
DROP TABLE access_request_old;
CREATE INDEX access_request_state ON access_request(state, id);
CREATE TABLE access_request_v1 (
  id INTEGER PRIMARY KEY,
  epoch BLOB NOT NULL,
  card BLOB NOT NULL,
  digest TEXT NOT NULL,
  cancelled INTEGER NOT NULL DEFAULT 0,
  receipt BLOB,
  envelope BLOB,
  check_method TEXT,
  answer_key_fingerprint TEXT,
  answer_mapping TEXT
);
CREATE TABLE access_request_creation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE access_request_clock (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  high_water INTEGER NOT NULL
);
CREATE INDEX access_creation_agent ON access_request_creation(agent_id, at);
)sql";

// Rebuilds the table because its CHECK on `kind` gains 'watch'. The new table is filled under a
// temporary name and takes the real one after the old table is gone. Dropping the old table also
// drops its indexes and triggers, so this block must run between the save and the replay in
// add_schema_v24.
constexpr const char* kTrustedDeviceV24 = R"sql(
CREATE TABLE trusted_device_v24 (
  uuid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('mac', 'iphone', 'watch')),
  relay_devices TEXT NOT NULL DEFAULT '{}',
  sign_key BLOB NOT NULL,
  answer_key BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL,
  deleted_at INTEGER
);
INSERT INTO trusted_device_v24 (uuid, name, kind, relay_devices, sign_key, answer_key, created_at, updated_at,
                                updated_by, deleted_at)
  SELECT uuid, name, kind, relay_devices, sign_key, answer_key, created_at, updated_at, updated_by, deleted_at
  FROM trusted_device;
DROP TABLE trusted_device;
ALTER TABLE trusted_device_v24 RENAME TO trusted_device;
)sql";

// Unlike the tables of step 18, these reference item(id). Where foreign keys are enforced, an item
// cannot be deleted while it has a row here, so forget_item of this step has to run before the
// item's own row goes. item_id is the primary key in both, so an item has at most one row in each.
constexpr const char* kStep32 = R"sql(
CREATE TABLE short_lived (
  item_id INTEGER PRIMARY KEY REFERENCES item(id),
  kind TEXT NOT NULL CHECK (kind IN ('aws_sts', 'github_app', 'google_service_account', 'oauth_refresh',
                                     'cloudflare_token', 'planetscale_password', 'neon_role')),
  settings TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE member_key (
  item_id INTEGER PRIMARY KEY REFERENCES item(id),
  source_uuid TEXT NOT NULL,
  team_id TEXT NOT NULL CHECK (length(team_id) BETWEEN 1 AND 128),
  member_id INTEGER NOT NULL CHECK (member_id >= 1),
  manager TEXT NOT NULL CHECK (manager IN ('cloudflare_token', 'aws_iam')),
  remote_id TEXT NOT NULL CHECK (length(remote_id) BETWEEN 1 AND 256),
  created_at INTEGER NOT NULL
);
CREATE INDEX member_key_source ON member_key(source_uuid);
CREATE INDEX member_key_member ON member_key(team_id, member_id);
)sql";

Status exec_text(sql::Connection& conn, const std::string& sql) { return exec_storage(conn, sql.c_str()); }

// The version is set first because the check looks for the bookkeeping row of `version`. If the
// check then fails, the new version is already written, and the caller's transaction must be
// rolled back to undo it.
Status finish_verified(sql::Connection& conn, int version) {
  if (auto ok = set_schema_version(conn, version); !ok) return ok;
  return verify_expected_columns_in(conn, "main", version);
}

}  // namespace

namespace passkey {

// Tries the converted name itself, then the converted forms of "name (2)" to "name (9)", and takes
// the first that fits in 64 bytes and is free. If none of the nine will do, for example because
// the name is too long, it falls back to legacy_field_1, legacy_field_2 and so on. That loop has
// no upper bound but must end, because `taken` is finite.
std::string legacy_name(std::string_view name, const std::vector<std::string>& taken) {
  const auto is_taken = [&](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), candidate) != taken.end();
  };
  const auto hex_of = access::custom_field_name;
  std::vector<std::string> candidates{hex_of(name)};
  for (int n = 2; n <= 9; ++n) candidates.push_back(hex_of(fmt::format("{} ({})", name, n)));
  for (const std::string& c : candidates) {
    if (c.size() <= 64 && !is_taken(c)) return c;
  }
  for (int n = 1;; ++n) {
    std::string c = fmt::format("legacy_field_{}", n);
    if (!is_taken(c)) return c;
  }
}

// Renames the fields without leaving the items looking newly edited: sync_device.applying is held
// at 1 during the writes, and each item's updated_at and updated_by are saved and written back. An
// early return leaves applying at 1 and the renames half done, so the step relies on the caller
// rolling back.
Status add_schema_v17(sql::Connection& conn) {
  std::vector<std::int64_t> items;
  {
    // Uses substr and not LIKE, because in LIKE the underscore matches any character and ASCII
    // case is ignored. This exact match of the 8 characters agrees with the starts_with test
    // below.
    auto stmt = conn.prepare(
        "SELECT DISTINCT item_id FROM item_field WHERE substr(name, 1, 8) = 'passkey_' ORDER BY item_id");
    if (!stmt) return fail(VaultErrorKind::Storage);
    if (auto ok = each_row(*stmt, [&](sql::Statement& s) { items.push_back(s.column_int(0)); }); !ok) return ok;
  }
  std::int64_t applying = 0;
  {
    auto stmt = conn.prepare("SELECT applying FROM sync_device WHERE id = 1");
    if (!stmt) return fail(VaultErrorKind::Storage);
    auto row = stmt->step();
    if (!row) return fail(VaultErrorKind::Storage);
    // Without a sync_device row `applying` stays 0, and the updates for id 1 below match nothing,
    // which is not an error.
    if (*row) applying = stmt->column_int(0);
  }
  if (auto ok = exec_storage(conn, "UPDATE sync_device SET applying = 1 WHERE id = 1"); !ok) return ok;
  for (const std::int64_t item : items) {
    auto stamp = conn.prepare("SELECT updated_at, updated_by FROM item WHERE id = ?1");
    if (!stamp) return fail(VaultErrorKind::Storage);
    stamp->bind(1, item);
    auto row = stamp->step();
    // A field whose item has no row makes the whole step fail, as there would be no stamp to
    // restore.
    if (!row || !*row) return fail(VaultErrorKind::Storage);
    const std::int64_t updated_at = stamp->column_int(0);
    const std::string updated_by = stamp->column_text(1);
    auto fields = conn.prepare("SELECT rowid, name FROM item_field WHERE item_id = ?1 ORDER BY position, rowid");
    if (!fields) return fail(VaultErrorKind::Storage);
    fields->bind(1, item);
    // The rows are read out in full before the first rename, so item_field is not updated while it
    // is being walked. `taken` gets every field name of the item, not just the reserved ones, so a
    // new name cannot clash with an ordinary field.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    std::vector<std::string> taken;
    auto read = each_row(*fields, [&](sql::Statement& s) {
      rows.emplace_back(s.column_int(0), s.column_text(1));
      taken.push_back(rows.back().second);
    });
    if (!read) return read;
    for (const auto& [rowid, old_name] : rows) {
      if (!old_name.starts_with("passkey_")) continue;
      std::string fresh = legacy_name(old_name, taken);
      // Records the new name so that a later field of the same item cannot be given it too. The
      // old names stay in the list as well.
      taken.push_back(fresh);
      auto rename = conn.prepare("UPDATE item_field SET name = ?1 WHERE rowid = ?2");
      if (!rename || !rename->bind(1, fresh).bind(2, rowid).run()) return fail(VaultErrorKind::Storage);
      // env_binding refers to a field by its name, so it must follow the rename, or the binding
      // would point at a field that no longer exists. The item id is matched as well, because
      // other items may have a field of the same name.
      auto binding = conn.prepare("UPDATE env_binding SET field = ?1 WHERE item_id = ?2 AND field = ?3");
      if (!binding || !binding->bind(1, fresh).bind(2, item).bind(3, old_name).run()) {
        return fail(VaultErrorKind::Storage);
      }
    }
    // Puts the saved stamp back after the last rename of this item, whatever the writes above did
    // to it. This must happen while applying is still 1, as it is itself a write to item.
    auto restore = conn.prepare("UPDATE item SET updated_at = ?1, updated_by = ?2 WHERE id = ?3");
    if (!restore || !restore->bind(1, updated_at).bind(2, updated_by).bind(3, item).run()) {
      return fail(VaultErrorKind::Storage);
    }
  }
  // Restores the value found at the start, not a plain 0, so a file that already had applying set
  // keeps it.
  auto reset = conn.prepare("UPDATE sync_device SET applying = ?1 WHERE id = 1");
  if (!reset || !reset->bind(1, applying).run()) return fail(VaultErrorKind::Storage);
  return set_schema_version(conn, 17);
}

}  // namespace passkey

namespace schema18 {

constexpr std::array<std::string_view, 4> kStampTables{"item_folder", "item_policy", "declaration_source",
                                                       "item_share"};

// The order matters: the tables must exist before triggers can be put on them, and agent_exception
// must exist before derive_exceptions fills it. The version is set last, once the data is in
// place.
Status add_schema_v18(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, kStep18); !ok) return ok;
  if (auto ok = exec_text(conn, merge::child_triggers_sql(kStampTables)); !ok) return ok;
  if (auto ok = derive_exceptions(conn); !ok) return ok;
  return finish_verified(conn, 18);
}

// item_use and credential_request also have an item_id column, but their rows are left alone here.
// A table missing from this list keeps its rows after the item is forgotten, as no foreign key in
// step 18 would object.
Status forget_item(sql::Connection& conn, std::int64_t item_id) {
  return delete_item_rows(conn,
                          {"item_folder", "item_policy", "declaration_source", "item_share", "agent_exception",
                           "owner_answer", "item_origin", "correction"},
                          item_id);
}

}  // namespace schema18

namespace schema19 {

// item_home gets its triggers after kStep19 has created it. The other two tables of the step have
// no item_id and get none.
Status add_schema_v19(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, kStep19); !ok) return ok;
  constexpr std::array<std::string_view, 1> kHome{"item_home"};
  if (auto ok = exec_text(conn, merge::child_triggers_sql(kHome)); !ok) return ok;
  return finish_verified(conn, 19);
}

Status forget_item(sql::Connection& conn, std::int64_t item_id) {
  return delete_item_rows(conn, {"item_home"}, item_id);
}

}  // namespace schema19

namespace schema20 {

// Adds insert, delete and update triggers to eleven item tables, then to the agent and grant
// tables. Some of them come from steps 18 and 19, so those steps must have run. The triggers
// belong to their tables: a later step that drops and rebuilds one has to create them again, and a
// new table that bears on an item's scope needs its own set, as in step 32.
Status add_schema_v20(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, kStep20); !ok) return ok;
  std::string sql;
  for (const std::string_view t : {"item_tag"sv, "item_field"sv, "item_archive"sv, "declaration"sv, "env_binding"sv,
                                   "destination"sv, "item_folder"sv, "item_policy"sv, "declaration_source"sv,
                                   "item_share"sv, "item_home"sv}) {
    sql += item_scope_triggers(t);
  }
  // Matches on the agent alone, so one changed exception clears all of that agent's scopes. A
  // match on the item would miss the rows with item_id 0 that step 18 writes.
  sql +=
      "CREATE TRIGGER bouncer_scope_agent_exception_insert AFTER INSERT ON agent_exception BEGIN "
      "DELETE FROM bouncer_scope WHERE agent_id = NEW.agent_id; END;\n"
      "CREATE TRIGGER bouncer_scope_agent_exception_delete AFTER DELETE ON agent_exception BEGIN "
      "DELETE FROM bouncer_scope WHERE agent_id = OLD.agent_id; END;\n"
      "CREATE TRIGGER bouncer_scope_agent_exception_update AFTER UPDATE ON agent_exception BEGIN "
      "DELETE FROM bouncer_scope WHERE agent_id = OLD.agent_id OR agent_id = NEW.agent_id; END;\n";
  // A grant concerns one agent and one item, so just that pair is cleared. Moving a grant from
  // agent 1, item 5 to agent 1, item 7 clears both pairs and leaves the agent's other items alone.
  for (const std::string_view a : {"grant_rule"sv, "exec_grant"sv}) {
    sql += fmt::format(
        "CREATE TRIGGER bouncer_scope_{0}_insert AFTER INSERT ON {0} BEGIN "
        "DELETE FROM bouncer_scope WHERE agent_id = NEW.agent_id AND item_id = NEW.item_id; END;\n"
        "CREATE TRIGGER bouncer_scope_{0}_delete AFTER DELETE ON {0} BEGIN "
        "DELETE FROM bouncer_scope WHERE agent_id = OLD.agent_id AND item_id = OLD.item_id; END;\n"
        "CREATE TRIGGER bouncer_scope_{0}_update AFTER UPDATE ON {0} BEGIN "
        "DELETE FROM bouncer_scope WHERE (agent_id = OLD.agent_id AND item_id = OLD.item_id) "
        "OR (agent_id = NEW.agent_id AND item_id = NEW.item_id); END;\n",
        a);
  }
  if (auto ok = exec_text(conn, sql); !ok) return ok;
  return finish_verified(conn, 20);
}

}  // namespace schema20

namespace connect {

// CHECK (id = 1) on the primary key holds the table to a single row. team_id and device_id may be
// null, so the row can be stored before they are known, while the other columns must be filled
// from the start.
Status add_schema(sql::Connection& conn) {
  static constexpr const char* kSql = R"sql(
CREATE TABLE relay_connect_pending (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  relay_url TEXT NOT NULL,
  team_name TEXT NOT NULL,
  device_name TEXT NOT NULL,
  key_pkcs8 BLOB NOT NULL,
  team_id TEXT,
  device_id INTEGER
);
)sql";
  return run_batch_step(conn, kSql, 21);
}

}  // namespace connect

namespace access_once {

Status add_schema(sql::Connection& conn) {
  return run_batch_step(conn, kStep22, 22);
}

}  // namespace access_once

namespace answers {

// The defaults decide what existing answers mean after the step: each one includes values (1) but
// not codes (0). SQLite also needs a default here to add a NOT NULL column.
Status add_code_schema(sql::Connection& conn) {
  static constexpr const char* kSql = R"sql(
ALTER TABLE owner_answer ADD COLUMN includes_codes INTEGER NOT NULL DEFAULT 0 CHECK (includes_codes IN (0, 1));
ALTER TABLE owner_answer ADD COLUMN includes_values INTEGER NOT NULL DEFAULT 1 CHECK (includes_values IN (0, 1));
)sql";
  return run_batch_step(conn, kSql, 23);
}

}  // namespace answers

namespace schema24 {

// Saves the SQL of the table's indexes and triggers, rebuilds the table, then replays that SQL.
// The saved text names trusted_device, so it can run only after the rename; running it after the
// copy also means that the triggers do not fire for the copied rows. `sql IS NOT NULL` skips the
// automatic index of the primary key, which the new table makes for itself.
Status add_schema_v24(sql::Connection& conn) {
  auto saved = collect_texts(conn,
                             "SELECT sql FROM sqlite_master WHERE tbl_name = 'trusted_device' "
                             "AND type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name");
  if (!saved) return std::unexpected(saved.error());
  auto before = collect_texts(conn, "SELECT count(*) FROM trusted_device");
  if (!before) return std::unexpected(before.error());
  if (auto ok = exec_storage(conn, kTrustedDeviceV24); !ok) return ok;
  for (const std::string& sql : *saved) {
    if (auto ok = exec_text(conn, sql); !ok) return ok;
  }
  auto after = collect_texts(conn, "SELECT count(*) FROM trusted_device");
  if (!after) return std::unexpected(after.error());
  // The counts are one-element lists of text, so this compares, say, "3" with "3". A difference
  // means that rows were lost or added in the rebuild or the replay, and the error lets the caller
  // roll back to the old table.
  if (*after != *before) return fail(VaultErrorKind::Storage);
  return finish_verified(conn, 24);
}

}  // namespace schema24

namespace schema32 {

// Gives both tables two sets of triggers: those of merge::child_triggers_sql, and the scope
// triggers, which delete from the bouncer_scope table made in step 20. Adding, changing or
// removing a row in either table therefore also ends the item's scopes.
Status add_schema_v32(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, kStep32); !ok) return ok;
  constexpr std::array<std::string_view, 2> kTables{"short_lived", "member_key"};
  if (auto ok = exec_text(conn, merge::child_triggers_sql(kTables)); !ok) return ok;
  std::string scopes;
  for (const std::string_view t : kTables) scopes += item_scope_triggers(t);
  if (auto ok = exec_text(conn, scopes); !ok) return ok;
  return finish_verified(conn, 32);
}

// These deletes fire the scope triggers of step 32, so forgetting an item that has a row here
// clears its bouncer_scope rows too.
Status forget_item(sql::Connection& conn, std::int64_t item_id) {
  return delete_item_rows(conn, {"short_lived", "member_key"}, item_id);
}

}  // namespace schema32

}  // namespace tovrel::vault
