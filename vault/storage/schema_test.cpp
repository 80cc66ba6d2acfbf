/*
 * Checks the schema of a vault at version 34: how many tables, indexes and triggers it holds,
 * which single rows it is seeded with, and what its triggers do to real rows. The first two tests
 * only read through conn(), while the TriggerTest cases insert, update and delete, each building
 * its own rows with add_item, add_scope and exec. Most trigger cases give a row a known state, run
 * one statement that should fire or be refused, and then read the row back.
 */
#include "vault/storage/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

bool is_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lower-case hyphenated 8-4-4-4-12 with version 4 and variant bits 10.
bool is_v4_uuid(std::string_view s) {
  // The length test must stand first: the hyphen tests index up to s[23], beyond the end of a
  // shorter string.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  // Dropping the hyphens also proves there are only four: a fifth would leave 31 characters, and
  // is_lower_hex asks for 32.
  for (char c : s) if (c != '-') hex.push_back(c);
  // Index 14 opens the third group and 19 the fourth. The digits 8, 9, a and b are 1000 to 1011 in
  // binary, the four whose top two bits are 10.
  return is_lower_hex(hex, 32) && s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

class NewVaultSchemaTest : public testing::SharedVaultTest {};

TEST_F(NewVaultSchemaTest, HasEveryTableIndexAndTriggerOfVersion34) {
  EXPECT_EQ(query_int(conn(), "PRAGMA user_version"), 34);
  // SQLite makes sqlite_sequence itself for AUTOINCREMENT columns, so it is left out of the count.
  EXPECT_EQ(query_int(conn(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"),
            62);
  // The sqlite_autoindex names belong to indexes SQLite builds for UNIQUE and PRIMARY KEY
  // constraints; only explicitly created ones count here.
  EXPECT_EQ(query_int(conn(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'"),
            25);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 95);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'bouncer_scope_%'"),
            52);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM vault_meta"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT schema_version FROM vault_meta WHERE id = 1"), 34);
  EXPECT_EQ(query_int(conn(), "SELECT token_lifetime_days FROM vault_meta WHERE id = 1"), 30);
  EXPECT_EQ(column_probes(34).size(), 80u);
}

TEST_F(NewVaultSchemaTest, SingleRowsAreSeeded) {
  const std::string vault_id = query_text(conn(), "SELECT vault_id FROM sync_meta WHERE id = 1");
  EXPECT_TRUE(is_v4_uuid(vault_id))
      << vault_id;
  EXPECT_EQ(query_int(conn(), "SELECT generation FROM sync_meta WHERE id = 1"), 0);
  const std::string device = query_text(conn(), "SELECT device_id FROM sync_device WHERE id = 1");
  // Unlike the vault id, the device id has no hyphens: 32 plain hex digits.
  EXPECT_TRUE(is_lower_hex(device, 32)) << device;
  EXPECT_EQ(query_text(conn(), "SELECT device_name FROM sync_device WHERE id = 1"), "");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM companion_setting WHERE id = 1 AND enabled = 0 AND port = 48620"),
            1);
  // IS NULL is needed, as a comparison with = NULL is never true and would make the count 0.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM cloud_node WHERE id = 1 AND team_id IS NULL AND port IS NULL "
                              "AND route_on = 0"),
            1);
}

// The triggers are where sync stamps and scope validity live, so each behaviour is checked
// on real rows.
class TriggerTest : public testing::VaultTest {
 protected:
  // Returns the new item's row id. The check is EXPECT_TRUE because gtest's ASSERT macros work
  // only in functions returning void.
  std::int64_t add_item(const char* title = "Mail") {
    auto stmt = conn().prepare("INSERT INTO item (title, kind, notes, revision) VALUES (?1, 'login', '', 1)");
    EXPECT_TRUE(stmt && stmt->bind(1, title).run());
    return conn().last_insert_rowid();
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test is marked failed but runs on.
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql << ": " << conn().last_error().message; }
  void add_scope(std::int64_t item) {
    auto stmt = conn().prepare(
        "INSERT INTO bouncer_scope (agent_id, item_id, item_uuid, project_key, project_label, action_kind, "
        "revision, hosts, answered_on) VALUES (1, ?1, 'u', 'p', 'P', 'read', 1, '[]', 'mac')");
    ASSERT_TRUE(stmt && stmt->bind(1, item).run());
  }
  std::int64_t scopes(std::int64_t item) {
    auto stmt = conn().prepare("SELECT count(*) FROM bouncer_scope WHERE item_id = ?1");
    stmt->bind(1, item);
    (void)stmt->step();
    return stmt->column_int(0);
  }
};

TEST_F(TriggerTest, NewItemGetsUuidAndDeletionLeavesTombstone) {
  const auto id = add_item();
  const std::string uuid = query_text(conn(), fmt::format("SELECT uuid FROM item WHERE id = {}", id));
  EXPECT_TRUE(is_lower_hex(uuid, 32)) << uuid;
  // A present-day Unix time in seconds has ten digits and this bound has thirteen, so a stamp in
  // seconds would fail.
  EXPECT_GT(query_int(conn(), fmt::format("SELECT updated_at FROM item WHERE id = {}", id)), 1'600'000'000'000);
  exec("DELETE FROM item");
  EXPECT_EQ(query_text(conn(), "SELECT uuid FROM sync_tombstone"), uuid);
}

TEST_F(TriggerTest, FieldInsertStampsItemUnlessApplying) {
  const auto id = add_item();
  // Plants an old, foreign stamp so that a fresh one written by the trigger can be told apart.
  exec("UPDATE item SET updated_at = 5, updated_by = 'other'");
  exec(fmt::format("INSERT INTO item_field VALUES ({}, 0, 'user', 'me', 0)", id).c_str());
  EXPECT_GT(query_int(conn(), "SELECT updated_at FROM item"), 5);
  EXPECT_EQ(query_text(conn(), "SELECT updated_by FROM item"), query_text(conn(), "SELECT device_id FROM sync_device"));

  // The stamp is planted again before applying is set; the checks below also show that a direct
  // write of these columns stands.
  exec("UPDATE item SET updated_at = 5, updated_by = 'other'");
  exec("UPDATE sync_device SET applying = 1");
  exec(fmt::format("INSERT INTO item_field VALUES ({}, 1, 'pass', 'x', 1)", id).c_str());
  EXPECT_EQ(query_int(conn(), "SELECT updated_at FROM item"), 5);
  EXPECT_EQ(query_text(conn(), "SELECT updated_by FROM item"), "other");
}

TEST_F(TriggerTest, ScopesFallWithTheirItemButNotWithStampChanges) {
  const auto id = add_item();
  add_scope(id);
  exec("UPDATE item SET updated_at = updated_at + 1");
  EXPECT_EQ(scopes(id), 1);
  exec("UPDATE item SET title = 'Renamed'");
  EXPECT_EQ(scopes(id), 0);

  // The rename removed the first scope, so a new one is needed to show that adding a binding alone
  // removes it too.
  add_scope(id);
  exec(fmt::format("INSERT INTO env_binding (item_id, env_name, field) VALUES ({}, 'TOKEN', 'pass')", id).c_str());
  EXPECT_EQ(scopes(id), 0);
}

TEST_F(TriggerTest, EngineEnforcesKeySourceAndShortLivedReference) {
  // The two inserts differ in key_pkcs8: with key_source 'account' the one-byte key is refused and
  // the empty one accepted. This calls conn().exec directly because the helper exec asserts
  // success.
  EXPECT_FALSE(conn().exec("INSERT INTO relay_membership (team_id, relay_url, device_id, public_key, key_pkcs8, "
                           "purposes, created_at, key_source) VALUES ('t', 'u', 1, x'01', x'02', '[]', 0, 'account')"));
  exec("INSERT INTO relay_membership (team_id, relay_url, device_id, public_key, key_pkcs8, purposes, created_at, "
       "key_source) VALUES ('t', 'u', 1, x'01', x'', '[]', 0, 'account')");

  const auto id = add_item();
  exec(fmt::format("INSERT INTO short_lived (item_id, kind, created_at, updated_at) VALUES ({}, 'aws_sts', 0, 0)", id)
           .c_str());
  EXPECT_FALSE(conn().exec("DELETE FROM item"));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM item"), 1);
  // A refused DELETE is undone as a whole, so no tombstone may remain for an item that still
  // exists.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sync_tombstone"), 0);
}

}  // namespace
}  // namespace tovrel::vault
