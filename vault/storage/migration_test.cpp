// Files of older versions are made the way older releases made them: by running the
// schema steps up to that version. Logic checks use unencrypted in-memory databases (the
// steps do not depend on the cipher); a few checks go through real vault files.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "vault/merge/sync_schema.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/schema.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;

// Builds the starting point of the logic tests: a fresh in-memory database on which
// initialize_schema has run the steps up to `version`. Each call returns a separate database, so
// tests and loop rounds share no rows.
sql::Connection memory_at(int version) {
  auto conn = sql::Connection::open_memory();
  EXPECT_TRUE(conn);
  EXPECT_TRUE(initialize_schema(*conn, version)) << version;
  // The connection lives inside the result object, so it has to be moved out explicitly; returning
  // the plain dereferenced value would ask for a copy.
  return std::move(*conn);
}

// Returns void because ASSERT_TRUE needs that. A failed statement marks the test as failed but
// leaves only this helper, so the calling test still runs its next lines.
void exec_sql(sql::Connection& conn, const std::string& sql) {
  ASSERT_TRUE(conn.exec(sql.c_str())) << sql << ": " << conn.last_error().message;
}

using SchemaRows = std::set<std::tuple<std::string, std::string, std::string>>;

// The versions a release wrote: the unbroken run of steps, then the steps after the gap but
// 33, which no release wrote.
std::vector<int> written_versions() {
  // With the steps that FirstStepForEachVersion expects, the gap is 30 and 31, so the list is 1 to
  // 29, then 32 and 34.
  std::vector<int> out;
  for (int version = 1; version <= kLastUnbrokenStep; ++version) out.push_back(version);
  for (int version = kStepAfterGap; version <= kCurrentSchemaVersion; ++version) {
    if (version != 33) out.push_back(version);
  }
  return out;
}

// Collects type, name and creation text of every schema object into a set, so two databases
// compare equal whatever order their objects were created in, but differ as soon as the text of
// one object differs.
SchemaRows schema_of(sql::Connection& conn) {
  SchemaRows rows;
  // The indexes SQLite makes by itself have a NULL sql, which coalesce turns into an empty text.
  // sqlite_sequence is left out because SQLite creates it on its own for AUTOINCREMENT tables; it
  // is no object of a schema step.
  auto stmt = conn.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master WHERE name <> 'sqlite_sequence'");
  EXPECT_TRUE(stmt);
  while (true) {
    auto row = stmt->step();
    // A step result has two layers: the outer one tells whether the step failed, the inner one
    // whether there is a row.
    if (!row || !*row) break;
    rows.emplace(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2));
  }
  return rows;
}

TEST(MigrationTest, FirstStepForEachVersion) {
  // Covers both sides of each jump: 28 still goes to its neighbour 29, while 29, 30 and 31 all
  // continue at 32, and both 32 and 33 continue at 34.
  const std::map<int, int> cases{{1, 2}, {2, 3}, {12, 13}, {28, 29}, {29, 32}, {30, 32}, {31, 32}, {32, 34}, {33, 34}};
  for (const auto& [version, step] : cases) EXPECT_EQ(first_step_after(version), step) << version;
}

TEST(MigrationTest, EverySupportedVersionReachesTheSchemaOfANewVault) {
  auto fresh = memory_at(34);
  const SchemaRows expected = schema_of(fresh);
  for (const int version : written_versions()) {
    // Version 34 is the reference itself, so there is nothing to migrate.
    if (version == 34) continue;
    auto conn = memory_at(version);
    // These two checks prove the starting point: the database really claims the old version and
    // has the columns expected of it, so a later mismatch comes from the migration.
    ASSERT_EQ(query_int(conn, "PRAGMA user_version"), version);
    ASSERT_TRUE(verify_expected_columns_in(conn, "main", version)) << version;
    ASSERT_TRUE(migrate_to_current(conn, version)) << version;
    // The version is stored twice, in the database header and in vault_meta, and a migration has
    // to move both.
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 34) << version;
    EXPECT_EQ(query_int(conn, "SELECT schema_version FROM vault_meta WHERE id = 1"), 34) << version;
    // Compares the creation text too, so a step that reaches the same columns through differently
    // worded SQL fails here.
    EXPECT_EQ(schema_of(conn), expected) << "migrated from " << version;
  }
}

// A migration that fails must leave nothing behind: both version marks stay at 21 and no table of
// the unfinished run remains.
TEST(MigrationTest, FailedStepLeavesTheOldVersion) {
  auto conn = memory_at(21);
  // A table in the way makes step 22 fail after steps before it in the same run.
  exec_sql(conn, "CREATE TABLE access_request_clock (x INTEGER)");
  auto r = migrate_to_current(conn, 21);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultErrorKind::Storage);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 21);
  EXPECT_EQ(query_int(conn, "SELECT schema_version FROM vault_meta WHERE id = 1"), 21);
  // The version marks alone would not reveal a half-done step, so this looks for a table by name.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'access_request_v1'"), 0);
}

TEST(MigrationTest, MissingColumnIsUnsupportedSchema) {
  auto conn = memory_at(34);
  // SQLite refuses to drop a column that a trigger still refers to, so the trigger has to go
  // first.
  exec_sql(conn, "DROP TRIGGER item_sync_delete");
  exec_sql(conn, "ALTER TABLE item DROP COLUMN clock");
  auto r = verify_expected_columns_in(conn, "main", 34);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultErrorKind::UnsupportedSchema);
  exec_sql(conn, "UPDATE vault_meta SET schema_version = 33");
  EXPECT_EQ(verify_expected_columns_in(conn, "main", 34).error(), VaultErrorKind::UnsupportedSchema);
}

// Checks how an old grant's mode, rule and folder scope become exception kinds for its item. Each
// case runs in a fresh database, which is why the literal ids 1 for the agent and the item hold
// every time.
TEST(MigrationTest, ExceptionsAreDerivedFromOlderGrants) {
  struct Case {
    const char* name;
    const char* mode;
    const char* rule;
    int any_folder;
    // Chooses whether the item's env_binding row gets a host or NULL; it makes the difference
    // between the two any-folder cases.
    bool placeholder_hosts;
    std::set<std::string> kinds;
  };
  // An unconditional allow gives just 'only'. Asking, a future expiry or a prefix adds
  // 'always_ask'. An expired, unparsable or unknown rule loses 'only' and keeps 'always_ask'. A
  // blank instruction counts as none. A grant for any folder adds 'always_ask' unless the binding
  // has placeholder hosts.
  const Case cases[] = {
      {"allow, empty rule", "allow", "{}", 0, false, {"only"}},
      {"ask", "ask", "{}", 0, false, {"only", "always_ask"}},
      {"expired rule", "allow", R"({"expires_at":1})", 0, false, {"always_ask"}},
      {"future expiry", "allow", R"({"expires_at":99999999999})", 0, false, {"only", "always_ask"}},
      {"prefix", "allow", R"({"allowed_prefixes":["git"]})", 0, false, {"only", "always_ask"}},
      {"blank instruction", "allow", R"({"instruction":"  "})", 0, false, {"only"}},
      {"unparsable rule", "allow", "{not json", 0, false, {"always_ask"}},
      {"unknown key", "allow", R"({"colour":1})", 0, false, {"always_ask"}},
      {"any folder, value delivery", "allow", "{}", 1, false, {"only", "always_ask"}},
      {"any folder, placeholders", "allow", "{}", 1, true, {"only"}},
  };
  for (const Case& c : cases) {
    auto conn = memory_at(17);
    exec_sql(conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('Key', 'api_key', '', 1)");
    exec_sql(conn, "INSERT INTO agent (name, token, created_at) VALUES ('claude', x'00', 100)");
    auto grant = conn.prepare(
        "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at, rule, any_folder) "
        "VALUES (1, 1, '/p', ?1, 200, ?2, ?3)");
    ASSERT_TRUE(grant && grant->bind(1, c.mode).bind(2, c.rule).bind(3, c.any_folder).run());
    // The last value is spliced in as SQL text, quoted host or bare NULL, and each branch also
    // supplies the closing parenthesis.
    exec_sql(conn, std::string("INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) VALUES (1, 'K', "
                           "'key', ") +
                   (c.placeholder_hosts ? "'api.example.com')" : "NULL)"));
    ASSERT_TRUE(migrate_to_current(conn, 17)) << c.name;
    std::set<std::string> kinds;
    auto rows = conn.prepare("SELECT kind, created_at FROM agent_exception WHERE agent_id = 1 AND item_id = 1");
    while (true) {
      auto row = rows->step();
      if (!row || !*row) break;
      kinds.insert(rows->column_text(0));
      // The agent was created at 100 and the grant at 200, so 200 shows that the time is taken
      // from the grant.
      EXPECT_EQ(rows->column_int(1), 200) << c.name;
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // The row for item 0 is expected exactly once in every case, even where item 1 gets no 'only'.
    // The query above filters on item 1 and so never sees it.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM agent_exception WHERE item_id = 0 AND kind = 'only'"), 1);
  }
}

// The agents get ids 1, 2 and 3 in insertion order. Only the first may receive a row; the revoked
// agent and the one with see_all get none.
TEST(MigrationTest, AgentWithoutGrantsGetsOnlyTheEmptyException) {
  auto conn = memory_at(17);
  exec_sql(conn, "INSERT INTO agent (name, token, created_at) VALUES ('active', x'00', 100)");
  exec_sql(conn, "INSERT INTO agent (name, token, created_at, revoked_at) VALUES ('gone', x'00', 100, 150)");
  exec_sql(conn, "INSERT INTO agent (name, token, created_at, see_all) VALUES ('all', x'00', 100, 1)");
  exec_sql(conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('Key', 'api_key', '', 1)");
  // Belongs to agent 2, the revoked one: even an existing grant on a real item must not produce an
  // exception for it.
  exec_sql(conn, "INSERT INTO grant_rule VALUES (2, 1, 'read', 120)");
  ASSERT_TRUE(migrate_to_current(conn, 17));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM agent_exception"), 1);
  // Joins the whole row into one text, so agent, item, kind and time are checked together. The
  // time 100 is the agent's own creation time, as there is no grant to take it from.
  EXPECT_EQ(query_text(conn, "SELECT agent_id || ':' || item_id || ':' || kind || ':' || created_at FROM "
                             "agent_exception"),
            "1:0:only:100");
}

TEST(MigrationTest, OperationGrantsGiveOnlyWithTheirEarliestTime) {
  auto conn = memory_at(17);
  exec_sql(conn, "INSERT INTO agent (name, token, created_at) VALUES ('a', x'00', 100)");
  exec_sql(conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('Key', 'api_key', '', 1)");
  // Item 1 has grants at 300 and 250, so the earlier 250 must win. The grant at time 1 names item
  // 9, which was never inserted, and must neither create a row nor affect the time of item 1.
  exec_sql(conn, "INSERT INTO grant_rule VALUES (1, 1, 'read', 300), (1, 1, 'write', 250), (1, 9, 'read', 1)");
  ASSERT_TRUE(migrate_to_current(conn, 17));
  EXPECT_EQ(query_int(conn, "SELECT created_at FROM agent_exception WHERE item_id = 1 AND kind = 'only'"), 250);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM agent_exception WHERE item_id = 9"), 0) << "item 9 does not exist";
}

TEST(MigrationTest, RelayDeviceBecomesASyncMembership) {
  auto conn = memory_at(16);
  exec_sql(conn, "INSERT INTO relay_device VALUES (1, 'team', 'https://relay', 7, x'01', x'02', 55)");
  ASSERT_TRUE(migrate_to_current(conn, 16));
  EXPECT_EQ(query_text(conn, "SELECT team_id || ' ' || purposes || ' ' || key_source FROM relay_membership"),
            "team [\"sync\"] vault");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'relay_device'"), 0);
}

TEST(MigrationTest, TrustedDevicesSurviveTheRebuildAndAcceptWatches) {
  auto conn = memory_at(23);
  exec_sql(conn, "INSERT INTO trusted_device (uuid, name, kind, sign_key, created_at, updated_at, updated_by) VALUES "
             "('u1', 'Mac', 'mac', x'01', 1, 2, 'd'), ('u2', 'Phone', 'iphone', x'02', 3, 4, 'd')");
  // The watch must be refused at version 23; otherwise the same insert succeeding at the end would
  // prove nothing about the migration. It calls exec directly because exec_sql would count the
  // refusal as a test failure.
  EXPECT_FALSE(conn.exec("INSERT INTO trusted_device (uuid, name, kind, sign_key, created_at, updated_at, "
                         "updated_by) VALUES ('w', 'Watch', 'watch', x'03', 5, 6, 'd')"));
  ASSERT_TRUE(migrate_to_current(conn, 23));
  // The inner ORDER BY fixes the order in which rows are joined. The old rows must come out with
  // relay_devices as an empty JSON object and their updated_at values 2 and 4 unchanged.
  EXPECT_EQ(query_text(conn, "SELECT group_concat(uuid || name || kind || relay_devices || updated_at, ',') FROM "
                             "(SELECT * FROM trusted_device ORDER BY uuid)"),
            "u1Macmac{}2,u2Phoneiphone{}4");
  exec_sql(conn, "INSERT INTO trusted_device (uuid, name, kind, sign_key, created_at, updated_at, updated_by) VALUES "
             "('w', 'Watch', 'watch', x'03', 5, 6, 'd')");
}

TEST(MigrationTest, AccessRequestsKeepTheirRowsAndNumbers) {
  auto conn = memory_at(21);
  exec_sql(conn, "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES "
             "(1, 1, 'r', '/', 1, 'open'), (1, 2, 'r', '/', 2, 'denied'), (1, 3, 'r', '/', 3, 'granted')");
  // Leaves 2 as the highest stored id although 3 was already handed out. A rebuild that copied
  // only the rows would give the next request number 3 again.
  exec_sql(conn, "DELETE FROM access_request WHERE id = 3");
  ASSERT_TRUE(migrate_to_current(conn, 21));
  EXPECT_EQ(query_text(conn, "SELECT group_concat(id || state, ',') FROM (SELECT * FROM access_request ORDER BY id)"), "1open,2denied");
  exec_sql(conn, "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES "
             "(1, 4, 'r', '/', 4, 'allowed_once')");
  EXPECT_EQ(conn.last_insert_rowid(), 4) << "a deleted request's number is not reused";
}

TEST(MigrationTest, ReservedFieldNamesAreRenamedWithTheirBindings) {
  auto conn = memory_at(16);
  exec_sql(conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('K', 'login', '', 1)");
  exec_sql(conn, "INSERT INTO item_field VALUES (1, 0, 'passkey_x', 'v', 1), (1, 1, 'user', 'u', 0)");
  exec_sql(conn, "INSERT INTO env_binding (item_id, env_name, field) VALUES (1, 'X', 'passkey_x')");
  exec_sql(conn, "UPDATE item SET updated_at = 77, updated_by = 'dev'");
  ASSERT_TRUE(migrate_to_current(conn, 16));
  // The new name is "x_" followed by the old name's bytes in hex: 70 is p, 61 is a, and so on to
  // 5f for the underscore and 78 for x.
  const std::string renamed = "x_" + std::string("706173736b65795f78");
  EXPECT_EQ(query_text(conn, "SELECT name FROM item_field WHERE position = 0"), renamed);
  // The binding finds its field by name, so it has to follow the rename or it would point at a
  // field that no longer exists.
  EXPECT_EQ(query_text(conn, "SELECT field FROM env_binding"), renamed);
  EXPECT_EQ(query_int(conn, "SELECT updated_at FROM item"), 77) << "the rename is not a change of the item";
  EXPECT_EQ(query_int(conn, "SELECT applying FROM sync_device"), 0);
}

TEST(LegacyNameTest, PicksTheFirstFreeCandidate) {
  EXPECT_EQ(passkey::legacy_name("passkey_1", {}), "x_706173736b65795f31");
  // When the first candidate is taken, the hex covers "passkey_1 (2)": 20, 28, 32 and 29 are the
  // space, the opening parenthesis, the digit and the closing parenthesis.
  EXPECT_EQ(passkey::legacy_name("passkey_1", {"x_706173736b65795f31"}),
            "x_" + std::string("706173736b65795f31") + "202832" + "29");
  const std::string long_name = "passkey_" + std::string(24, 'a');  // 32 bytes: 66 characters in hex
  // At this length the hex form is given up for a numbered name, whose number goes up while the
  // name is taken.
  EXPECT_EQ(passkey::legacy_name(long_name, {}), "legacy_field_1");
  EXPECT_EQ(passkey::legacy_name(long_name, {"legacy_field_1"}), "legacy_field_2");
}

// End to end through real files: the unlock migrates and the sync identity is complete.
TEST(MigrationFileTest, VersionOneFileWithTwoItemsOpensAtVersion34) {
  tovrel::testing::TempDir dir;
  const fs::path path = dir / "old.db";
  testing::create_file_at_version(path, 1);
  {
    // Opens and keys the file by hand because open_working_conn would migrate it, and the items
    // must be written while it is still at version 1. The block ends this connection's life before
    // the vault opens the same file.
    auto conn = open_configured(path, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, kTestPassphrase));
    exec_sql(*conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('A', 'login', '', 1), ('B', 'note', '', 3)");
  }
  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->unlock(kTestPassphrase));
  sql::Connection& conn = **v->connection();
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 34);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM item_event WHERE kind = 'tracked' AND length(uuid) = 32"), 2);
  // The join counts a stamp only if its uuid matches an item, so 2 means that both old items
  // received a uuid and a stamp under it.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sync_stamp s JOIN item i ON i.uuid = s.uuid"), 2);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sync_device"), 1);
  // Recomputes the uuid from the vault id, the word item and the row number, so a uuid drawn at
  // random during migration would fail here.
  EXPECT_EQ(query_text(conn, "SELECT uuid FROM item WHERE id = 1"),
            merge::derived_uuid(query_text(conn, "SELECT vault_id FROM sync_meta"), "item", "1"));
}

}  // namespace
}  // namespace tovrel::vault
