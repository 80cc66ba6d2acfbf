#include "vault/storage/schema.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vault/storage/keying.hpp"
#include "vault/merge/sync_schema.hpp"

namespace tovrel::vault {

// Steps owned by the modules whose tables they create; defined beside those tables.
namespace connect {
// Declared by hand, so a change to the parameters at the definition surfaces as a link error. Runs
// as step 21.
Status add_schema(sql::Connection& conn);
}
namespace access_once {
Status add_schema(sql::Connection& conn);
}
namespace answers {
Status add_code_schema(sql::Connection& conn);
}
namespace schema20 {
Status add_schema_v20(sql::Connection& conn);
}
namespace schema24 {
Status add_schema_v24(sql::Connection& conn);
}

namespace {

// Runs only on a database without these tables, since CREATE TABLE has no IF NOT EXISTS. The CHECK
// on vault_meta.id allows a single row, and the INSERT must create it here: set_schema_version
// only updates that row. AUTOINCREMENT keeps the id of a deleted item from being given out again,
// which matters because the tables below that hold an item_id declare no foreign key.
constexpr const char* kStep1 = R"sql(
CREATE TABLE vault_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  schema_version INTEGER NOT NULL
);
CREATE TABLE item (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  notes TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 1)
);
CREATE TABLE item_tag (
  item_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  tag TEXT NOT NULL
);
CREATE TABLE item_field (
  item_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  secret INTEGER NOT NULL CHECK (secret IN (0, 1))
);
CREATE INDEX item_tag_item_id ON item_tag(item_id);
CREATE INDEX item_field_item_id ON item_field(item_id);
INSERT INTO vault_meta (id, schema_version) VALUES (1, 1);
PRAGMA user_version = 1;
)sql";

// grant_rule holds at most one row per agent, item and operation. Its primary key starts with
// agent_id, so the extra index serves lookups by item alone. In activity both ids may be NULL but
// agent_name may not. Its own id rises with each insert, which lets keep_newest treat the highest
// ids as the newest.
constexpr const char* kStep2 = R"sql(
CREATE TABLE agent (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  token BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE TABLE destination (
  item_id INTEGER PRIMARY KEY,
  profile TEXT NOT NULL,
  base_url TEXT NOT NULL
);
CREATE TABLE grant_rule (
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  operation TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (agent_id, item_id, operation)
);
CREATE TABLE activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  agent_id INTEGER,
  agent_name TEXT NOT NULL,
  item_id INTEGER,
  operation TEXT NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('allow', 'deny', 'error')),
  reason TEXT NOT NULL
);
CREATE INDEX grant_rule_item_id ON grant_rule(item_id);
)sql";

// The key of exec_grant leaves out project_dir and mode, so an agent has one grant per item: a
// grant for a second folder has to replace the row, not join it.
constexpr const char* kStep3 = R"sql(
CREATE TABLE env_binding (
  item_id INTEGER PRIMARY KEY,
  env_name TEXT NOT NULL,
  field TEXT NOT NULL
);
CREATE TABLE exec_grant (
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  project_dir TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('ask', 'allow')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (agent_id, item_id)
);
CREATE INDEX exec_grant_item_id ON exec_grant(item_id);
)sql";

// SQLite adds a NOT NULL column only with a non-null default, so existing grants take '{}' as
// their rule. run_log has no unique key, so runs with the same time each keep a row. The index
// suits counting one agent and item's rows since a given time.
constexpr const char* kStep4 = R"sql(
ALTER TABLE exec_grant ADD COLUMN rule TEXT NOT NULL DEFAULT '{}';
CREATE TABLE run_log (
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX run_log_agent_item ON run_log(agent_id, item_id, at);
)sql";

// One row per item. The texts have no CHECK, so the database accepts any word, and an item without
// a declaration has no row rather than a row of NULLs.
constexpr const char* kStep5 = R"sql(
CREATE TABLE declaration (
  item_id INTEGER PRIMARY KEY,
  project TEXT NOT NULL,
  environment TEXT NOT NULL,
  risk TEXT NOT NULL,
  scope TEXT NOT NULL,
  reversibility TEXT NOT NULL
);
)sql";

// The closing UPDATE is needed because the new column starts at 0 in existing rows: an agent
// created at 1000 would otherwise have a token issued at 0, and now gets 1000. On a new vault the
// agent table is empty and nothing changes.
constexpr const char* kStep6 = R"sql(
ALTER TABLE agent ADD COLUMN token_issued_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE vault_meta ADD COLUMN token_lifetime_days INTEGER NOT NULL DEFAULT 30;
CREATE TABLE restore_review (
  item_id INTEGER PRIMARY KEY,
  restored_at INTEGER NOT NULL
);
UPDATE agent SET token_issued_at = created_at;
)sql";

// remembered_pattern is unique over six columns together, so the same template under another
// policy or cwd_rel is a separate row with its own approvals, blocked and uses. The words allowed
// in decision and decided_by are part of the stored table: writing a new one fails until a later
// step changes the CHECK.
constexpr const char* kStep7 = R"sql(
CREATE TABLE decision_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  agent_name TEXT NOT NULL,
  project_dir TEXT NOT NULL,
  cwd_rel TEXT NOT NULL,
  items TEXT NOT NULL,
  user_request TEXT NOT NULL,
  user_request_source TEXT NOT NULL,
  command TEXT NOT NULL,
  purpose TEXT NOT NULL,
  env_names TEXT NOT NULL,
  declarations TEXT NOT NULL,
  rule_flags TEXT NOT NULL,
  known_safe INTEGER NOT NULL,
  model_facts TEXT NOT NULL,
  pattern TEXT NOT NULL,
  grant_asks INTEGER NOT NULL,
  asked INTEGER NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('allow', 'deny')),
  decided_by TEXT NOT NULL CHECK (decided_by IN ('rule', 'model', 'pattern', 'owner', 'no_answer')),
  remembered INTEGER NOT NULL,
  policy TEXT NOT NULL,
  note TEXT NOT NULL,
  instruction TEXT NOT NULL
);
CREATE TABLE remembered_pattern (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  project_dir TEXT NOT NULL,
  items TEXT NOT NULL,
  policy TEXT NOT NULL,
  cwd_rel TEXT NOT NULL,
  template TEXT NOT NULL,
  display TEXT NOT NULL,
  approvals INTEGER NOT NULL,
  blocked INTEGER NOT NULL CHECK (blocked IN (0, 1)),
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  uses INTEGER NOT NULL,
  UNIQUE (agent_id, project_dir, items, policy, cwd_rel, template)
);
CREATE TABLE calibration (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  task_match REAL NOT NULL,
  report TEXT NOT NULL
);
CREATE TABLE waiting_run (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  agent_id INTEGER,
  agent_name TEXT NOT NULL,
  item_id INTEGER,
  operation TEXT NOT NULL,
  purpose TEXT NOT NULL
);
CREATE INDEX decision_log_at ON decision_log(at);
)sql";

// suggestion_outcome is keyed by item_id, so it keeps one outcome per item and a later one must
// replace the first.
constexpr const char* kStep8 = R"sql(
ALTER TABLE declaration ADD COLUMN provider TEXT NOT NULL DEFAULT '';
CREATE TABLE suggestion_outcome (
  item_id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  provider TEXT NOT NULL,
  environment TEXT NOT NULL,
  risk TEXT NOT NULL,
  scope TEXT NOT NULL,
  reversibility TEXT NOT NULL,
  from_signals TEXT NOT NULL,
  changed TEXT NOT NULL,
  accepted INTEGER NOT NULL CHECK (accepted IN (0, 1))
);
)sql";

// model_activation stores version and url itself, since its candidate_id may be NULL.
// shadow_decision and model_activation are both on keep_newest's list, so readers must not count
// on their oldest rows being there.
constexpr const char* kStep9 = R"sql(
CREATE TABLE model_candidate (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version TEXT NOT NULL,
  url TEXT NOT NULL,
  checkpoint TEXT NOT NULL,
  checkpoint_sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('shadow', 'promoted', 'replaced', 'rolled_back')),
  ended_at INTEGER,
  report TEXT NOT NULL
);
CREATE TABLE shadow_decision (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  candidate_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  real_outcome TEXT NOT NULL CHECK (real_outcome IN ('run', 'ask')),
  candidate_outcome TEXT NOT NULL CHECK (candidate_outcome IN ('run', 'ask', 'no_answer')),
  owner_decision TEXT NOT NULL CHECK (owner_decision IN ('allow', 'deny', 'none')),
  facts TEXT NOT NULL
);
CREATE TABLE model_activation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('promote', 'rollback')),
  version TEXT NOT NULL,
  url TEXT NOT NULL,
  candidate_id INTEGER,
  previous_version TEXT NOT NULL,
  previous_url TEXT NOT NULL,
  report TEXT NOT NULL
);
CREATE INDEX shadow_decision_candidate ON shadow_decision(candidate_id);
)sql";

// The last statement gives each item that existed before this step a 'tracked' event, stamped with
// the time of the migration, not the time the item was made. strftime returns text, hence the
// CAST. With items 3 and 5 present, two events are added in that order; a new vault has no items
// yet and gets none.
constexpr const char* kStep10 = R"sql(
CREATE TABLE item_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE TABLE item_archive (
  item_id INTEGER PRIMARY KEY,
  archived_at INTEGER NOT NULL
);
CREATE TABLE activity_item (
  activity_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL
);
CREATE INDEX item_event_item ON item_event(item_id, id);
CREATE INDEX activity_item_item ON activity_item(item_id);
INSERT INTO item_event (item_id, at, kind, detail)
  SELECT id, CAST(strftime('%s', 'now') AS INTEGER), 'tracked', '' FROM item ORDER BY id;
)sql";

// There is no default, so existing bindings hold NULL here and readers must handle it.
constexpr const char* kStep11 = R"sql(
ALTER TABLE env_binding ADD COLUMN placeholder_hosts TEXT;
)sql";

// Both flags start at 0, so the upgrade turns neither on for existing agents or grants. The index
// lets a query for one state walk its requests in id order without a sort. No CHECK ties
// decided_at to state, so the writer must keep the two in agreement.
constexpr const char* kStep12 = R"sql(
ALTER TABLE agent ADD COLUMN see_all INTEGER NOT NULL DEFAULT 0 CHECK (see_all IN (0, 1));
ALTER TABLE exec_grant ADD COLUMN any_folder INTEGER NOT NULL DEFAULT 0 CHECK (any_folder IN (0, 1));
CREATE TABLE access_request (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  reason TEXT NOT NULL,
  cwd TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'granted', 'denied')),
  decided_at INTEGER
);
CREATE INDEX access_request_state ON access_request(state, id);
)sql";

// The setting and the certificate can hold one row each. Only the setting is seeded, switched off
// with port 48620, so later code can update it without inserting first, while a reader of the
// certificate must cope with no row.
constexpr const char* kStep15 = R"sql(
CREATE TABLE companion_setting (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  port INTEGER NOT NULL CHECK (port BETWEEN 1024 AND 65535)
);
CREATE TABLE companion_certificate (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cert_der BLOB NOT NULL,
  key_pkcs8 BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE companion_device (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  request_key BLOB NOT NULL,
  approval_key BLOB NOT NULL,
  paired_at INTEGER NOT NULL,
  last_seen_at INTEGER
);
INSERT INTO companion_setting (id, enabled, port) VALUES (1, 0, 48620);
)sql";

// One row at most. Its probe ends at version 18; from 19 the probes look for relay_membership,
// which has the same columns except id, plus purposes.
constexpr const char* kStep16 = R"sql(
CREATE TABLE relay_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  team_id TEXT NOT NULL,
  relay_url TEXT NOT NULL,
  device_id INTEGER NOT NULL,
  public_key BLOB NOT NULL,
  key_pkcs8 BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// Existing agents become 'local'. An item has at most one uid, no two items share one, and a uid
// that is not 32 characters long is refused. cloud_node is a single seeded row with route_on 0 and
// no team or port, so readers must accept NULL for both.
constexpr const char* kStep26 = R"sql(
ALTER TABLE agent ADD COLUMN kind TEXT NOT NULL DEFAULT 'local' CHECK (kind IN ('local', 'cloud'));
CREATE TABLE cloud_agent (
  agent_id INTEGER PRIMARY KEY,
  relay_agent_id INTEGER NOT NULL CHECK (relay_agent_id >= 1),
  token_expires_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE TABLE cloud_item (
  item_id INTEGER PRIMARY KEY,
  uid TEXT NOT NULL UNIQUE CHECK (length(uid) = 32)
);
CREATE TABLE cloud_node (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  team_id TEXT,
  port INTEGER CHECK (port IS NULL OR port BETWEEN 49152 AND 65535),
  route_on INTEGER NOT NULL DEFAULT 0 CHECK (route_on IN (0, 1))
);
INSERT INTO cloud_node (id, team_id, port, route_on) VALUES (1, NULL, NULL, 0);
)sql";

// Relies on earlier steps: without decision_log from 7, item_use from 18 and cloud_agent from 26
// the batch fails. Old decisions become 'run' with a NULL wait_ms, and old cloud agents become
// 'token'. The indexes find the runs and item uses of one decision without a scan.
constexpr const char* kStep27 = R"sql(
ALTER TABLE decision_log ADD COLUMN request TEXT NOT NULL DEFAULT 'run'
  CHECK (request IN ('run', 'browser_fill', 'connector'));
ALTER TABLE decision_log ADD COLUMN wait_ms INTEGER CHECK (wait_ms IS NULL OR wait_ms >= 0);
ALTER TABLE cloud_agent ADD COLUMN client_id TEXT
  CHECK (client_id IS NULL OR length(client_id) BETWEEN 1 AND 255);
ALTER TABLE cloud_agent ADD COLUMN connected_with TEXT NOT NULL DEFAULT 'token'
  CHECK (connected_with IN ('oauth', 'token'));
CREATE TABLE cloud_run (
  relay_run_id INTEGER PRIMARY KEY CHECK (relay_run_id >= 1),
  decision_log_id INTEGER,
  agent_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  ended_at INTEGER,
  forwarded INTEGER NOT NULL DEFAULT 0 CHECK (forwarded >= 0),
  refused INTEGER NOT NULL DEFAULT 0 CHECK (refused >= 0),
  failed INTEGER NOT NULL DEFAULT 0 CHECK (failed >= 0)
);
CREATE INDEX cloud_run_decision ON cloud_run(decision_log_id);
CREATE INDEX item_use_decision ON item_use(decision_log_id);
)sql";

// Apart from tailnet_on, the new columns are NULL in existing rows. Once filled, a value has to
// meet its length or range: a tailnet_port of 1023 is refused and 1024 accepted.
constexpr const char* kStep28 = R"sql(
ALTER TABLE relay_membership ADD COLUMN pin TEXT CHECK (pin IS NULL OR length(pin) = 43);
ALTER TABLE relay_membership ADD COLUMN alt TEXT CHECK (alt IS NULL OR length(alt) BETWEEN 2 AND 1100);
ALTER TABLE cloud_node ADD COLUMN tailnet_on INTEGER NOT NULL DEFAULT 0 CHECK (tailnet_on IN (0, 1));
ALTER TABLE cloud_node ADD COLUMN tailnet_port INTEGER
  CHECK (tailnet_port IS NULL OR tailnet_port BETWEEN 1024 AND 65535);
ALTER TABLE cloud_node ADD COLUMN node_origin TEXT
  CHECK (node_origin IS NULL OR length(node_origin) BETWEEN 12 AND 300);
ALTER TABLE cloud_node ADD COLUMN push_gateway TEXT
  CHECK (push_gateway IS NULL OR length(push_gateway) BETWEEN 9 AND 300);
)sql";

// Keyed by role, so hosting and training have one host each at most, and changing it means
// overwriting the row. Older candidates become 'local' with NULL job columns. No CHECK ties origin
// to job_host or job_id, so the writer has to fill them together.
constexpr const char* kStep29 = R"sql(
CREATE TABLE bouncer_host (
  role TEXT PRIMARY KEY CHECK (role IN ('hosting', 'training')),
  kind TEXT NOT NULL CHECK (kind IN ('own_server', 'connect')),
  url TEXT NOT NULL,
  bearer BLOB,
  consent_version INTEGER NOT NULL,
  consented_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
ALTER TABLE model_candidate ADD COLUMN origin TEXT NOT NULL DEFAULT 'local'
  CHECK (origin IN ('local', 'remote_job'));
ALTER TABLE model_candidate ADD COLUMN job_host TEXT;
ALTER TABLE model_candidate ADD COLUMN job_id TEXT;
ALTER TABLE model_candidate ADD COLUMN uploaded_to TEXT;
ALTER TABLE model_activation ADD COLUMN heads_sha256 TEXT;
)sql";

// The CHECK ties two columns: 'vault' needs a non-empty key_pkcs8 and 'account' an empty one. A
// switch must change both in the same UPDATE, since a half-changed row is refused. Existing rows
// take 'vault', which fits only if they hold a key.
constexpr const char* kStep34 = R"sql(
ALTER TABLE relay_membership ADD COLUMN key_source TEXT NOT NULL DEFAULT 'vault'
  CHECK ((key_source = 'vault' AND length(key_pkcs8) > 0) OR (key_source = 'account' AND length(key_pkcs8) = 0));
)sql";

// N becomes the recorded version. It must equal the number in the same kSteps row, or the database
// would claim a version whose step has not run.
template <int N>
Status batch_step(sql::Connection& conn, const char* sql) {
  return run_batch_step(conn, sql, N);
}

// A step that ends with the check of its own version's columns.
Status verified(sql::Connection& conn, int version) { return verify_expected_columns_in(conn, "main", version); }

// run is a plain function pointer, so a row's lambda cannot capture anything. A step runs inside
// the caller's open transaction and must not begin or commit one.
struct Step {
  int number;
  Status (*run)(sql::Connection&);
};

// Rows must stay in rising order: they run as listed, and later steps alter tables made by earlier
// ones. The numbers 30, 31 and 33 have no row. The array size has to follow the rows: one too many
// does not compile, and one too few leaves an entry with a null run pointer. Step 1 calls
// exec_storage directly because its SQL writes the version itself.
const std::array<Step, 31> kSteps{{
    {1, [](sql::Connection& c) { return exec_storage(c, kStep1); }},
    {2, [](sql::Connection& c) { return batch_step<2>(c, kStep2); }},
    {3, [](sql::Connection& c) { return batch_step<3>(c, kStep3); }},
    {4, [](sql::Connection& c) { return batch_step<4>(c, kStep4); }},
    {5, [](sql::Connection& c) { return batch_step<5>(c, kStep5); }},
    {6, [](sql::Connection& c) { return batch_step<6>(c, kStep6); }},
    {7, [](sql::Connection& c) { return batch_step<7>(c, kStep7); }},
    {8, [](sql::Connection& c) { return batch_step<8>(c, kStep8); }},
    {9, [](sql::Connection& c) { return batch_step<9>(c, kStep9); }},
    {10, [](sql::Connection& c) { return batch_step<10>(c, kStep10); }},
    {11, [](sql::Connection& c) { return batch_step<11>(c, kStep11); }},
    {12, [](sql::Connection& c) { return batch_step<12>(c, kStep12); }},
    {13, [](sql::Connection& c) { return sync::add_schema_v13(c); }},
    {14, [](sql::Connection& c) { return merge::add_schema_v14(c); }},
    {15, [](sql::Connection& c) { return batch_step<15>(c, kStep15); }},
    {16, [](sql::Connection& c) { return batch_step<16>(c, kStep16); }},
    {17, [](sql::Connection& c) { return passkey::add_schema_v17(c); }},
    {18, [](sql::Connection& c) { return schema18::add_schema_v18(c); }},
    {19, [](sql::Connection& c) { return schema19::add_schema_v19(c); }},
    {20, [](sql::Connection& c) { return schema20::add_schema_v20(c); }},
    {21, [](sql::Connection& c) { return connect::add_schema(c); }},
    {22, [](sql::Connection& c) { return access_once::add_schema(c); }},
    {23, [](sql::Connection& c) { return answers::add_code_schema(c); }},
    {24, [](sql::Connection& c) { return schema24::add_schema_v24(c); }},
    {25,
     [](sql::Connection& c) {
       // This step changes no table and only raises the version. That has to come before the
       // check, which compares the stored number with 25.
       if (auto ok = set_schema_version(c, 25); !ok) return ok;
       return verified(c, 25);
     }},
    {26,
     [](sql::Connection& c) {
       // batch_step already records 26, so the check can follow at once. It sees the uncommitted
       // changes on the same connection, and a failure makes the caller roll back this step with
       // those before it.
       if (auto ok = batch_step<26>(c, kStep26); !ok) return ok;
       return verified(c, 26);
     }},
    {27,
     [](sql::Connection& c) {
       if (auto ok = batch_step<27>(c, kStep27); !ok) return ok;
       return verified(c, 27);
     }},
    {28,
     [](sql::Connection& c) {
       if (auto ok = batch_step<28>(c, kStep28); !ok) return ok;
       return verified(c, 28);
     }},
    {29,
     [](sql::Connection& c) {
       if (auto ok = batch_step<29>(c, kStep29); !ok) return ok;
       return verified(c, 29);
     }},
    {32, [](sql::Connection& c) { return schema32::add_schema_v32(c); }},
    {34,
     [](sql::Connection& c) {
       // The check that follows prepares the probes of every step still in range, not only
       // key_source, so a column lost from an older table stops the upgrade while it can still be
       // rolled back.
       if (auto ok = batch_step<34>(c, kStep34); !ok) return ok;
       return verified(c, 34);
     }},
}};

// One probe: the columns that `step` created in or added to `table`.
struct Probe {
  // First version that has these columns; a table that grows has several rows. agent is listed at
  // 2, 6, 12, 18 and 26, so version 11 uses only the rows of 2 and 6.
  int step;
  const char* table;
  // Placed into a SELECT as written. Must not contain " FROM ", where verify_expected_columns_in
  // splits the text.
  const char* columns;
  // Inclusive. The default lies far above the step numbers and so means no end.
  int last_version = 1 << 30;  // relay_device exists only up to version 18
};

// Extend this with each step that adds columns, as a column left out here is not missed when it is
// absent. Steps 17, 24 and 25 have no row, so version 25 probes the same columns as 23. The size
// must match the rows: a leftover entry would have step 0, pass the version test and hand null
// pointers to the formatter.
const std::array<Probe, 81> kProbes{{
    {1, "item", "id, title, kind, notes, revision"},
    {1, "item_tag", "item_id, position, tag"},
    {1, "item_field", "item_id, position, name, value, secret"},
    {2, "agent", "id, name, token, created_at, revoked_at"},
    {2, "destination", "item_id, profile, base_url"},
    {2, "grant_rule", "agent_id, item_id, operation, created_at"},
    {2, "activity", "id, at, agent_id, agent_name, item_id, operation, decision, reason"},
    {3, "env_binding", "item_id, env_name, field"},
    {3, "exec_grant", "agent_id, item_id, project_dir, mode, created_at"},
    {4, "exec_grant", "rule"},
    {4, "run_log", "agent_id, item_id, at"},
    {5, "declaration", "item_id, project, environment, risk, scope, reversibility"},
    {6, "agent", "token_issued_at"},
    {6, "vault_meta", "token_lifetime_days"},
    {6, "restore_review", "item_id, restored_at"},
    {7, "decision_log",
     "id, at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, user_request_source, command, "
     "purpose, env_names, declarations, rule_flags, known_safe, model_facts, pattern, grant_asks, asked, decision, "
     "decided_by, remembered, policy, note, instruction"},
    {7, "remembered_pattern",
     "id, agent_id, project_dir, items, policy, cwd_rel, template, display, approvals, blocked, created_at, "
     "last_used_at, uses"},
    {7, "calibration", "id, at, task_match, report"},
    {7, "waiting_run", "id, at, agent_id, agent_name, item_id, operation, purpose"},
    {8, "declaration", "provider"},
    {8, "suggestion_outcome",
     "item_id, at, provider, environment, risk, scope, reversibility, from_signals, changed, accepted"},
    {9, "model_candidate", "id, version, url, checkpoint, checkpoint_sha256, created_at, state, ended_at, report"},
    {9, "shadow_decision", "id, candidate_id, at, real_outcome, candidate_outcome, owner_decision, facts"},
    {9, "model_activation",
     "id, at, action, version, url, candidate_id, previous_version, previous_url, report"},
    {10, "item_event", "id, item_id, at, kind, detail"},
    {10, "item_archive", "item_id, archived_at"},
    {10, "activity_item", "activity_id, item_id"},
    {11, "env_binding", "placeholder_hosts"},
    {12, "agent", "see_all"},
    {12, "exec_grant", "any_folder"},
    {12, "access_request", "id, agent_id, item_id, reason, cwd, created_at, state, decided_at"},
    {13, "sync_meta", "id, vault_id, generation, pushed_by, pushed_at, content_digest"},
    {14, "item", "uuid, updated_at, updated_by, clock"},
    {14, "item_event", "uuid"},
    {14, "sync_tombstone", "uuid, deleted_at, deleted_by, clock"},
    {14, "sync_stamp", "uuid, updated_at, updated_by"},
    {14, "sync_device", "id, device_id, device_name, applying"},
    {14, "sync_peer", "device_id, name, seen_at"},
    {15, "companion_setting", "id, enabled, port"},
    {15, "companion_certificate", "id, cert_der, key_pkcs8, created_at"},
    {15, "companion_device", "device_id, name, request_key, approval_key, paired_at, last_seen_at"},
    {16, "relay_device", "id, team_id, relay_url, device_id, public_key, key_pkcs8, created_at", 18},
    {18, "folder", "uuid, parent_uuid, name, position, created_at, updated_at, updated_by, deleted_at"},
    {18, "item_folder", "item_id, folder_uuid"},
    {18, "item_policy", "item_id, always_ask"},
    {18, "declaration_source", "item_id, environment, risk, scope, reversibility"},
    {18, "shared_vault", "uuid, name, color, relay_url, team_id, created_at, updated_at, updated_by, deleted_at"},
    {18, "item_share", "item_id, shared_vault_uuid"},
    {18, "vault_secret", "name, value, updated_at, updated_by"},
    {18, "agent_exception", "agent_id, item_id, kind, created_at"},
    {18, "owner_answer",
     "id, item_id, project_key, project_label, action_kind, scope, created_at, answered_on, hosts"},
    {18, "item_use",
     "id, at, item_id, agent_id, agent_name, project_key, project_label, action_kind, command_summary, hosts, "
     "outcome, decided_by, answered_on, decision_log_id"},
    {18, "item_origin",
     "item_id, agent_id, agent_name, project_key, project_label, tool, created_at, previous_value, "
     "previous_field, previous_at, previous_use"},
    {18, "credential_request",
     "id, agent_id, agent_name, project_key, project_label, name, purpose, where_to_get, folder_uuid, "
     "created_at, state, item_id, decided_at"},
    {18, "correction", "id, item_id, kind, proposed, facts, created_at, state, decided_at"},
    {18, "owner_interaction", "id, at, kind, detail"},
    {18, "agent", "note"},
    {19, "trusted_device",
     "uuid, name, kind, relay_devices, sign_key, answer_key, created_at, updated_at, updated_by, deleted_at"},
    {19, "item_home", "item_id, shared_vault_uuid, home_uuid"},
    {19, "relay_membership", "team_id, relay_url, device_id, public_key, key_pkcs8, purposes, created_at"},
    {20, "bouncer_scope",
     "id, agent_id, item_id, item_uuid, project_key, project_label, action_kind, revision, hosts, "
     "command_binding, answered_on"},
    {21, "relay_connect_pending", "id, relay_url, team_name, device_name, key_pkcs8, team_id, device_id"},
    {22, "access_request_v1",
     "id, epoch, card, digest, cancelled, receipt, envelope, check_method, answer_key_fingerprint, "
     "answer_mapping"},
    {22, "access_request_creation", "id, agent_id, at"},
    {22, "access_request_clock", "id, high_water"},
    {23, "owner_answer", "includes_codes, includes_values"},
    {26, "agent", "kind"},
    {26, "cloud_agent", "agent_id, relay_agent_id, token_expires_at, last_used_at"},
    {26, "cloud_item", "item_id, uid"},
    {26, "cloud_node", "id, team_id, port, route_on"},
    {27, "decision_log", "request, wait_ms"},
    {27, "cloud_agent", "client_id, connected_with"},
    {27, "cloud_run", "relay_run_id, decision_log_id, agent_id, at, ended_at, forwarded, refused, failed"},
    {28, "relay_membership", "pin, alt"},
    {28, "cloud_node", "tailnet_on, tailnet_port, node_origin, push_gateway"},
    {29, "bouncer_host", "role, kind, url, bearer, consent_version, consented_at, updated_at"},
    {29, "model_candidate", "origin, job_host, job_id, uploaded_to"},
    {29, "model_activation", "heads_sha256"},
    {32, "short_lived", "item_id, kind, settings, enabled, created_at, updated_at"},
    {32, "member_key", "item_id, source_uuid, team_id, member_id, manager, remote_id, created_at"},
    {34, "relay_membership", "key_source"},
}};

}  // namespace

// Writes both copies of the version. The UPDATE succeeds even when vault_meta has no row, so step
// 1 must have inserted it. The copies differ between the two writes, so call this inside a
// transaction, where a rollback undoes both.
Status set_schema_version(sql::Connection& conn, int version) {
  auto update = conn.prepare("UPDATE vault_meta SET schema_version = ?1 WHERE id = 1");
  if (!update || !update->bind(1, version).run()) return fail(VaultErrorKind::Storage);
  // The pragma takes no parameters; the number is ours, never outside input.
  const std::string pragma = fmt::format("PRAGMA user_version = {}", version);
  return exec_storage(conn, pragma.c_str());
}

// Records the version only after the SQL has succeeded, so a failed batch is not marked as done.
// It opens no transaction: what the batch changed before failing is for the caller to roll back.
Status run_batch_step(sql::Connection& conn, const char* sql, int version) {
  if (auto ok = exec_storage(conn, sql); !ok) return ok;
  return set_schema_version(conn, version);
}

// Runs the steps from first to last, both included, and leaves the transaction to the caller. With
// 30 and 34, steps 32 and 34 run. A range that ends at 31 runs nothing after 29, so 29 stays the
// recorded version. A range without steps succeeds and changes nothing.
Status apply_schema_steps(sql::Connection& conn, int first, int last) {
  for (const Step& step : kSteps) {
    if (step.number < first || step.number > last) continue;
    if (auto ok = step.run(conn); !ok) return ok;
  }
  return {};
}

// Finds the next step for a stored version. Versions up to 1 give 2, because step 1 only builds a
// new vault. In the unbroken run the answer is one more than the version; after it come the jumps
// over numbers without a step. No result means "nothing to do": the current version also gives
// kCurrentSchemaVersion, so the caller must compare versions first.
int first_step_after(int version) {
  if (version <= 1) return 2;
  if (version < kLastUnbrokenStep) return version + 1;
  if (version < kStepAfterGap) return kStepAfterGap;
  return kCurrentSchemaVersion;
}

// Expects an older vault and no open transaction, because SQLite refuses a nested BEGIN. The steps
// share one transaction, so a failed step leaves the vault at its old version.
Status migrate_to_current(sql::Connection& conn, int version) {
  // IMMEDIATE takes the write lock now, so another writer makes this fail before the first step
  // and not halfway through.
  if (!conn.exec("BEGIN IMMEDIATE")) return fail(VaultErrorKind::Storage);
  if (auto ok = apply_schema_steps(conn, first_step_after(version), kCurrentSchemaVersion); !ok) {
    (void)conn.exec("ROLLBACK");
    // Passes on the step's own error. The result of ROLLBACK is dropped because SQLite ends the
    // transaction itself after some errors, and ROLLBACK then fails with nothing left to undo.
    return ok;
  }
  // A COMMIT that fails, for example because the database is busy, can leave the transaction open,
  // so it is rolled back to free the connection.
  if (!conn.exec("COMMIT")) {
    (void)conn.exec("ROLLBACK");
    return fail(VaultErrorKind::Storage);
  }
  // Runs after COMMIT: a mismatch is reported, but the new schema stays in the file.
  return verify_expected_columns_in(conn, "main", kCurrentSchemaVersion);
}

// Builds a new vault from the same steps an upgrade runs. A smaller last_step gives an older
// layout, which 18 ends before relay_membership. If the tables of step 1 already exist, the first
// CREATE TABLE fails and the rollback leaves them as they were. Unlike migrate_to_current, it
// makes no check of its own after COMMIT.
Status initialize_schema(sql::Connection& conn, int last_step) {
  if (!conn.exec("BEGIN IMMEDIATE")) return fail(VaultErrorKind::Storage);
  if (auto ok = apply_schema_steps(conn, 1, last_step); !ok) {
    (void)conn.exec("ROLLBACK");
    return ok;
  }
  if (!conn.exec("COMMIT")) {
    (void)conn.exec("ROLLBACK");
    return fail(VaultErrorKind::Storage);
  }
  return {};
}

// Builds one SELECT for each probe in range. At 18 relay_device is included, as that is its last
// version, and relay_membership is not; at 19 it is the other way round.
std::vector<std::string> column_probes(int version) {
  std::vector<std::string> out;
  for (const Probe& p : kProbes) {
    if (p.step > version || version > p.last_version) continue;
    out.push_back(fmt::format("SELECT {} FROM {} LIMIT 0", p.columns, p.table));
  }
  return out;
}

// Checks the stored version, then the expected column names, in main or an attached database.
// schema_name goes into the SQL as it stands, so it must be a plain identifier from the code.
// Engine errors also come back as UnsupportedSchema. Column types, constraints, indexes, extra
// columns and user_version are not compared.
Status verify_expected_columns_in(sql::Connection& conn, std::string_view schema_name, int version) {
  {
    auto stmt = conn.prepare(fmt::format("SELECT id, schema_version FROM {}.vault_meta WHERE id = 1", schema_name));
    if (!stmt) return fail(VaultErrorKind::UnsupportedSchema);
    auto row = stmt->step();
    if (!row || !*row) return fail(VaultErrorKind::UnsupportedSchema);
    // The type is tested as well as the value because SQLite can store text in an INTEGER column
    // and converts it on reading: '34x' would read as 34.
    if (stmt->column_type(0) != 1 /* SQLITE_INTEGER */ || stmt->column_int(0) != 1 ||
        stmt->column_type(1) != 1 || stmt->column_int(1) != version) {
      return fail(VaultErrorKind::UnsupportedSchema);
    }
  }
  for (const std::string& probe : column_probes(version)) {
    // Puts the schema name before the table; 6 is the length of " FROM ". For main, "SELECT
    // item_id, archived_at FROM item_archive LIMIT 0" becomes "SELECT item_id, archived_at FROM
    // main.item_archive LIMIT 0".
    const auto from = probe.find(" FROM ");
    const std::string qualified =
        fmt::format("{} FROM {}.{}", probe.substr(0, from), schema_name, probe.substr(from + 6));
    // Preparing is enough: SQLite resolves table and column names while compiling, so a missing
    // one fails here without a row being read.
    if (!conn.prepare(qualified)) return fail(VaultErrorKind::UnsupportedSchema);
  }
  return {};
}

}  // namespace tovrel::vault
