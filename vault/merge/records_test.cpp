/*
 * Tests how the merge compares and writes records, from single values up to whole vaults. The hash
 * and title tests need no database. The RecordsTest cases plant rows with raw SQL, load them as
 * Record values and write one back through replace_record. The last two tests build their own
 * vaults: one attaches a pushed copy as sync_remote and merges its events twice, the other takes a
 * digest after each change to see which changes count.
 */
#include "vault/merge/records.hpp"

#include <gtest/gtest.h>

#include "vault/merge/conflict_copy.hpp"
#include "vault/merge/merge.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/testing/sync_fixture.hpp"

namespace tovrel::vault::merge {
namespace {

using testing::query_int;
using testing::query_text;

Record plain() {
  Record r;
  r.uuid = "u1";
  r.title = "Mail";
  r.kind = "custom";
  r.fields.push_back(Field{"host", SecretValue("h"), false});
  return r;
}

TEST(ContentHash, LeavesOutTimesClocksAndIdsButNotTheArchiveMark) {
  const auto base = plain().content_hash();
  Record other = plain();
  other.id = 9;
  other.updated_at = 5;
  other.updated_by = "d";
  other.clock = parse_clock("d=3");
  EXPECT_EQ(other.content_hash(), base);
  Record archived = plain();
  archived.archived_at = 1;
  // Whether an archive time is set counts, but the time itself doesn't: 1 and 2 hash alike. Two
  // devices that archive the same item at different moments therefore still agree on its content.
  const auto archived_hash = archived.content_hash();
  EXPECT_NE(archived_hash, base);
  archived.archived_at = 2;
  EXPECT_EQ(archived.content_hash(), archived_hash);
  Record empty_shares = plain();
  empty_shares.shares.clear();
  EXPECT_EQ(empty_shares.content_hash(), base);
  Record filed = plain();
  filed.folder_uuid = "f";
  EXPECT_NE(filed.content_hash(), base);
  // A missing host list and the text "-" are different content, so the hash must keep them apart.
  Record without_hosts = plain();
  without_hosts.binding = RecordBinding{"TOKEN", "host", std::nullopt};
  Record dash_hosts = plain();
  dash_hosts.binding = RecordBinding{"TOKEN", "host", std::string("-")};
  EXPECT_NE(without_hosts.content_hash(), dash_hosts.content_hash());
}

TEST(ConflictCopyTitle, FitsItsTitleAndDeviceInto128Bytes) {
  // Trailing spaces of the title go before the suffix is added. The suffix brings its own leading
  // space, which stays even when the title is empty.
  EXPECT_EQ(conflict_copy_title("Mail  ", "B"), "Mail (conflict copy, B)");
  EXPECT_EQ(conflict_copy_title("", "B"), " (conflict copy, B)");
  // The suffix is 19 bytes, which leaves 109 for the title. The title below has 108 bytes of 'a'
  // and a two-byte character, 110 in all, so it is cut to 108 and the result is 127 bytes long.
  const std::string suffix = " (conflict copy, B)";
  // A two-byte character that would cross the budget is left out whole.
  const std::string title = std::string(128 - suffix.size() - 1, 'a') + "\xc3\xa9";
  EXPECT_EQ(conflict_copy_title(title, "B"), std::string(128 - suffix.size() - 1, 'a') + suffix);
  // With this name the suffix alone is 148 bytes: 17 before the name, 130 of name and the bracket.
  // Nothing of "Mail" is kept, and the suffix itself is cut at 128.
  const std::string long_name(130, 'n');
  const std::string cut = conflict_copy_title("Mail", long_name);
  EXPECT_EQ(cut.size(), 128u);
  EXPECT_EQ(cut, (" (conflict copy, " + long_name).substr(0, 128));
}

class RecordsTest : public ::testing::Test {
 protected:
  testing::TestVault tv_;
  sql::Connection& conn() { return tv_.conn(); }
};

TEST_F(RecordsTest, AnOlderSchemaReadsNoneOfTheLaterSideRows) {
  const std::int64_t id = testing::add_custom(tv_.vault(), "Mail");
  const std::string i = std::to_string(id);
  // These rows are present for all three loads; just the version passed in differs. Version 17
  // must skip all of them, 18 reads the folder but not the home, and 34 reads the home too.
  ASSERT_TRUE(conn().exec(("INSERT INTO item_folder VALUES (" + i + ", 'f'); INSERT INTO item_policy VALUES (" + i +
                           ", 1); INSERT INTO item_home VALUES (" + i + ", 's', 'h')")
                              .c_str()));
  auto at17 = load_records(conn(), sync::Schema::Main, 17);
  auto at18 = load_records(conn(), sync::Schema::Main, 18);
  auto at34 = load_records(conn(), sync::Schema::Main, 34);
  ASSERT_TRUE(at17 && at18 && at34);
  const Record& r17 = at17->begin()->second;
  EXPECT_FALSE(r17.folder_uuid);
  EXPECT_FALSE(r17.always_ask);
  EXPECT_FALSE(r17.home);
  EXPECT_EQ(at18->begin()->second.folder_uuid, "f");
  EXPECT_FALSE(at18->begin()->second.home);
  EXPECT_TRUE(at34->begin()->second.home);
  EXPECT_EQ(r17.fields.size(), 1u);
  EXPECT_EQ(r17.fields[0].value.view(), "h");
}

TEST_F(RecordsTest, ATakenVariableIsDroppedAndTheOldGrantsGo) {
  const std::int64_t holder = testing::add_custom(tv_.vault(), "Holder");
  const std::int64_t other = testing::add_custom(tv_.vault(), "Other");
  ASSERT_TRUE(conn().exec(fmt::format("INSERT INTO env_binding (item_id, env_name, field) VALUES ({}, 'TOKEN', 'host');"
                                      "INSERT INTO env_binding (item_id, env_name, field) VALUES ({}, 'OLD', 'host');",
                                      holder, other)
                              .c_str()));
  auto recs = load_records(conn(), sync::Schema::Main, 34);
  ASSERT_TRUE(recs);
  auto it = std::find_if(recs->begin(), recs->end(), [](const auto& p) { return p.second.title == "Other"; });
  ASSERT_NE(it, recs->end());
  Record incoming = std::move(it->second);
  // Holder already has TOKEN, so this binding collides, while Other still has OLD in the database.
  incoming.binding = RecordBinding{"TOKEN", "host", std::nullopt};
  incoming.tags = {"x", "y"};
  MergeReport report;
  ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(conn().exec(fmt::format("INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) "
                                      "VALUES (1, {}, '/p', 'allow', 1)",
                                      other)
                              .c_str()));
  // The flag says that Other had a binding before. OLD is cleared and TOKEN stays with Holder, so
  // Other ends up with no binding and the report names the variable it lost.
  ASSERT_TRUE(replace_record(conn(), true, other, incoming, incoming.clock, report));
  ASSERT_TRUE(conn().exec("COMMIT"));
  EXPECT_EQ(report.taken_variables, std::vector<std::string>{"TOKEN"});
  const std::string w = " WHERE item_id = " + std::to_string(other);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM env_binding" + w), 0);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM exec_grant" + w), 0);
  EXPECT_EQ(query_text(conn(), "SELECT group_concat(position) FROM item_tag" + w), "0,1");

  // An empty variable name is never taken.
  incoming.binding = RecordBinding{"", "host", std::nullopt};
  // The first report already lists TOKEN, so the check needs a new one. The flag passed below is
  // false because the first replacement left Other without a binding.
  MergeReport second;
  ASSERT_TRUE(replace_record(conn(), false, other, incoming, incoming.clock, second));
  EXPECT_TRUE(second.taken_variables.empty());
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM env_binding" + w), 1);
}

TEST(MergeEvents, CopyOnceAndKeepTheNewest200PlusConflictOrigins) {
  testing::TwoDevices dev;
  testing::add_custom(dev.a(), "Mail");
  dev.send(dev.a(), "A", dev.b());
  // Mail has reached B by now, so the copy that B pushes holds the item under the uuid it has in
  // A.
  const auto path = dev.push(dev.b(), "B");
  auto& a = testing::conn_of(dev.a());
  ASSERT_TRUE(SyncScope::attach(a, path));
  const std::string uuid = query_text(a, "SELECT uuid FROM item WHERE title = 'Mail'");
  const std::string copy_item = "(SELECT id FROM sync_remote.item WHERE uuid = '" + uuid + "')";
  // Adds 250 edits at times 1001 to 1250 and a conflict-origin event at time 1. That event is
  // older than the edits, so it survives the trimming only by being exempt.
  ASSERT_TRUE(a.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                      "INSERT INTO sync_remote.item_event (item_id, at, kind, detail, uuid) SELECT " + copy_item +
                      ", 1000 + i, 'edited', '', 'ev' || i FROM n;"
                      "INSERT INTO sync_remote.item_event (item_id, at, kind, detail, uuid) VALUES (" + copy_item +
                      ", 1, 'created', 'tovrel:conflict-origin:v1:00000000000000000000000000000000', 'origin')")
                         .c_str()));
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(merge_events(a));
  const std::int64_t after_first = query_int(a, "SELECT count(*) FROM item_event");
  // Merging the same copy again must not change the count: events already taken aren't doubled,
  // and old ones trimmed the first time don't pile up.
  ASSERT_TRUE(merge_events(a));
  ASSERT_TRUE(a.exec("COMMIT"));
  // SQLite can't detach a database that a transaction is still using, so the commit comes first.
  detach(a);
  EXPECT_EQ(query_int(a, "SELECT count(*) FROM item_event"), after_first);
  const std::string item = "(SELECT id FROM item WHERE uuid = '" + uuid + "')";
  // The 200 kept events plus the spared origin. One of the 200 is the "created" event, which
  // leaves 199 edits, from 1250 down to 1052.
  EXPECT_EQ(query_int(a, "SELECT count(*) FROM item_event WHERE item_id = " + item), 201);
  EXPECT_EQ(query_int(a, "SELECT count(*) FROM item_event WHERE uuid = 'origin'"), 1);
  // The newest 200: the item's own "created" event and the 199 latest edits.
  EXPECT_EQ(query_int(a, "SELECT min(at) FROM item_event WHERE kind = 'edited' AND item_id = " + item), 1052);
}

TEST(RecordDigest, FollowsSyncedContentOnly) {
  testing::TestVault tv;
  auto& c = tv.conn();
  auto digest = [&](int version = 34) { return *sync_content_digest(c, sync::Schema::Main, version); };
  const auto empty = digest();
  {
    testing::TestVault other;  // another device, another vault: the empty digest is the same
    EXPECT_EQ(*sync_content_digest(other.conn(), sync::Schema::Main, 34), empty);
  }
  const std::int64_t id = testing::add_custom(tv.vault(), "Mail");
  const auto with_item = digest();
  EXPECT_NE(with_item, empty);
  // Changes the item's existing events and adds another. None of this may reach the digest, or
  // merely revealing an item would look like a change to sync.
  ASSERT_TRUE(c.exec(fmt::format("UPDATE item_event SET at = at + 5, detail = 'x' WHERE item_id = {};"
                                 "INSERT INTO item_event (item_id, at, kind, detail) VALUES ({}, 1, 'revealed', '')",
                                 id, id)
                         .c_str()));
  EXPECT_EQ(digest(), with_item);
  // The applying flag keeps the triggers from marking the item as edited here, so the clock alone
  // accounts for the new digest.
  ASSERT_TRUE(c.exec("UPDATE sync_device SET applying = 1; UPDATE item SET clock = 'z=1'; "
                     "UPDATE sync_device SET applying = 0"));
  const auto clocked = digest();
  EXPECT_NE(clocked, with_item);
  // Schema 18 holds no trusted devices and 17 no side tables at all.
  const auto at17 = digest(17);
  const auto at18 = digest(18);
  const auto at19 = digest(19);
  ASSERT_TRUE(c.exec("INSERT INTO trusted_device (uuid, name, kind, sign_key, created_at, updated_at, updated_by) "
                     "VALUES ('d', 'P', 'mac', x'01', 1, 1, 'a')"));
  EXPECT_EQ(digest(18), at18);
  EXPECT_NE(digest(19), at19);
  ASSERT_TRUE(c.exec("INSERT INTO folder (uuid, name, position, created_at, updated_at, updated_by) "
                     "VALUES ('f', 'W', 0, 1, 1, 'a')"));
  EXPECT_EQ(digest(17), at17);
  EXPECT_NE(digest(18), at18);
  // The same bytes as text and as a blob are two values.
  ASSERT_TRUE(c.exec("INSERT INTO vault_secret (name, value, updated_at, updated_by) VALUES ('s', '1', 1, 'a')"));
  const auto as_text = digest();
  ASSERT_TRUE(c.exec("UPDATE vault_secret SET value = x'31'"));
  EXPECT_NE(digest(), as_text);
}

}  // namespace
}  // namespace tovrel::vault::merge
