/*
 * Runs whole merges between vaults on disk and checks the report, the rows and the record digest
 * on both sides. MergeTest starts two devices of one vault from equal content; a test edits them
 * apart, sends copies back and forth, and expects both to end alike. Other tests there merge
 * stale, damaged, foreign or differently keyed copies and check that a refused one leaves no
 * change. The OldCopyMerge tests build a file at an earlier schema by hand and merge it into a
 * current vault. The order of edits and sends matters throughout, as it decides which edits are
 * concurrent and which is later.
 */
#include "vault/merge/merge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vault/access/custom_label.hpp"
#include "vault/merge/merge_origin.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/storage/keying.hpp"
#include "vault/testing/sync_fixture.hpp"

namespace tovrel::vault::merge {
namespace {

using namespace std::chrono_literals;

using testing::conn_of;
using testing::delete_titled;
using testing::id_of;
using testing::kTestPassphrase;
using testing::query_int;
using testing::query_text;
using testing::record_digest;
using testing::rename_item;

// Empty when no item has the title. Two missing items would compare equal, so a test that compares
// uuids should also check that the items exist.
std::string uuid_of(Vault& v, std::string_view title) {
  auto st = conn_of(v).prepare("SELECT uuid FROM item WHERE title = ?1");
  st->bind(1, title);
  auto row = st->step();
  return row && *row ? st->column_text(0) : std::string();
}

std::int64_t count(Vault& v, std::string_view sql) { return query_int(conn_of(v), sql); }

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::add_custom(dev_.a(), "Mail");
    testing::add_custom(dev_.a(), "Bank");
    testing::add_custom(dev_.a(), "Shop");
    // Both devices start from the same content.
    const auto report = dev_.send(dev_.a(), "A", dev_.b());
    ASSERT_EQ(report.added, 3u);
    const auto back = dev_.send(dev_.b(), "B", dev_.a());
    // B holds nothing that A lacks, so the counts in a test's reports come from its own edits and
    // not from the setup.
    ASSERT_EQ(back.added + back.updated + back.deleted, 0u);
  }

  // A's changes go to B, B's come back: the A/B/A passes of two Macs.
  void exchange() {
    // A's copy goes out before A has seen B's edits, so B settles the concurrent ones. B's copy
    // then already holds the result, and one round is enough to bring both to the same state.
    dev_.send(dev_.a(), "A", dev_.b());
    dev_.send(dev_.b(), "B", dev_.a());
  }

  testing::TwoDevices dev_;
};

// Edits of different items are not concurrent versions of one item: the count stays at 3, with no
// conflict copy.
TEST_F(MergeTest, EditsOfDifferentItemsBothArrive) {
  rename_item(dev_.a(), "Mail", "Mail (A)");
  rename_item(dev_.b(), "Bank", "Bank (B)");
  exchange();
  for (Vault* v : {&dev_.a(), &dev_.b()}) {
    EXPECT_NE(id_of(*v, "Mail (A)"), 0);
    EXPECT_NE(id_of(*v, "Bank (B)"), 0);
    EXPECT_EQ(count(*v, "SELECT count(*) FROM item"), 3);
  }
  EXPECT_EQ(record_digest(dev_.a()), record_digest(dev_.b()));
}

TEST_F(MergeTest, ConcurrentEditsOfOneItemKeepOneConflictCopyWithOneUuidOnBoth) {
  rename_item(dev_.a(), "Mail", "Mail from A");
  rename_item(dev_.b(), "Mail", "Mail from B");
  const auto report = dev_.send(dev_.a(), "A", dev_.b());
  ASSERT_EQ(report.conflicts.size(), 1u);
  // B keeps its own winning version, which A's copy lacks, so a new copy has to go out.
  EXPECT_TRUE(report.vault_ahead);
  dev_.send(dev_.b(), "B", dev_.a());
  // The later edit (B's) wins; the other version is kept archived under its device's name.
  for (Vault* v : {&dev_.a(), &dev_.b()}) {
    EXPECT_NE(id_of(*v, "Mail from B"), 0);
    EXPECT_EQ(count(*v, "SELECT count(*) FROM item WHERE title = 'Mail from A (conflict copy, A)'"), 1);
    // The join with item_archive shows that the copy is archived, and the count of 1 that A did
    // not make a second one when B's result came in.
    EXPECT_EQ(count(*v, "SELECT count(*) FROM item i JOIN item_archive a ON a.item_id = i.id "
                        "WHERE i.title LIKE '% (conflict copy, %)'"),
              1);
    // The three items of the setup and the one conflict copy.
    EXPECT_EQ(count(*v, "SELECT count(*) FROM item"), 4);
  }
  // The uuid is derived from the origin and the losing version's own columns, so both devices must
  // hold the copy under the same one. Different uuids would multiply the copies with each
  // exchange.
  EXPECT_EQ(uuid_of(dev_.a(), "Mail from A (conflict copy, A)"), uuid_of(dev_.b(), "Mail from A (conflict copy, A)"));
  // Without the legacy search, so the origin has to be proven by its event and not derived again.
  auto origins = conflict_origins(conn_of(dev_.a()), false);
  ASSERT_TRUE(origins);
  ASSERT_EQ(origins->size(), 1u);
  EXPECT_EQ(origins->begin()->second, uuid_of(dev_.a(), "Mail from B"));
  EXPECT_EQ(record_digest(dev_.a()), record_digest(dev_.b()));
}

// Whichever version becomes the copy, the report names the device the other version came
// from: the owner is told of the other device, never of this one.
TEST_F(MergeTest, AConflictNamesTheOtherDeviceAlsoWhenThisDevicesVersionBecomesTheCopy) {
  rename_item(dev_.b(), "Mail", "Mail from B");
  std::this_thread::sleep_for(5ms);  // A's edit is the later one
  rename_item(dev_.a(), "Mail", "Mail from A");
  // B merges and loses: the copy is made from B's own version, so device_name is B, while the
  // other version came from A.
  const auto report = dev_.send(dev_.a(), "A", dev_.b());
  ASSERT_EQ(report.conflicts.size(), 1u);
  EXPECT_EQ(report.conflicts[0].copy_title, "Mail from B (conflict copy, B)") << "B's own version lost";
  EXPECT_EQ(report.conflicts[0].device_name, "B");
  EXPECT_EQ(report.conflicts[0].other_device_name, "A");

  // A has not received B's merge, yet both hold the item as "Mail from A", A by its own edit and B
  // by taking it. The two renames that follow are concurrent again.
  rename_item(dev_.a(), "Mail from A", "Mail again from A");
  // The pause keeps the two edit times apart; the later one has to win for the expected names to
  // hold.
  std::this_thread::sleep_for(5ms);
  rename_item(dev_.b(), "Mail from A", "Mail again from B");
  const auto kept = dev_.send(dev_.a(), "A", dev_.b());
  ASSERT_EQ(kept.conflicts.size(), 1u);
  // Now the losing version is the one that came from A, so both names are A. Together with the
  // first round this tells the two fields apart.
  EXPECT_EQ(kept.conflicts[0].device_name, "A") << "A's version lost on B";
  EXPECT_EQ(kept.conflicts[0].other_device_name, "A");
}

TEST_F(MergeTest, AnEditOutlivesADeletionOnTheOtherDevice) {
  delete_titled(dev_.a(), "Bank");
  rename_item(dev_.b(), "Bank", "Bank edited");
  exchange();
  // A took the edited item back in the exchange. This further pass shows that its earlier deletion
  // does not return to B.
  dev_.send(dev_.a(), "A", dev_.b());
  for (Vault* v : {&dev_.a(), &dev_.b()}) {
    EXPECT_NE(id_of(*v, "Bank edited"), 0);
    // A tombstone left beside the living item would be a second, contrary record of the same uuid.
    EXPECT_EQ(count(*v, "SELECT count(*) FROM sync_tombstone"), 0);
  }
  EXPECT_EQ(record_digest(dev_.a()), record_digest(dev_.b()));
}

TEST_F(MergeTest, ADeletionAloneTravelsAsATombstone) {
  // Read before the deletion, as the item cannot be found by its title afterwards.
  const std::string uuid = uuid_of(dev_.a(), "Shop");
  delete_titled(dev_.a(), "Shop");
  const auto report = dev_.send(dev_.a(), "A", dev_.b());
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(id_of(dev_.b(), "Shop"), 0);
  // B records the deletion under the item's own uuid instead of just dropping the row, so it can
  // pass the deletion on.
  EXPECT_EQ(query_text(conn_of(dev_.b()), "SELECT uuid FROM sync_tombstone"), uuid);
  const auto back = dev_.send(dev_.b(), "B", dev_.a());
  // B's copy must not bring the deleted item back to A.
  EXPECT_EQ(back.added, 0u);
  EXPECT_EQ(id_of(dev_.a(), "Shop"), 0);
  EXPECT_EQ(record_digest(dev_.a()), record_digest(dev_.b()));
}

TEST_F(MergeTest, MergingACopyThatHoldsNothingNewWritesNothing) {
  const auto before = record_digest(dev_.a());
  const auto report = dev_.send(dev_.b(), "B", dev_.a());
  EXPECT_EQ(report.added + report.updated + report.deleted + report.side_rows, 0u);
  EXPECT_TRUE(report.conflicts.empty());
  EXPECT_FALSE(report.vault_ahead);
  EXPECT_EQ(record_digest(dev_.a()), before);
  // The digest covers the copy's records, not its file bytes: two equal vaults give the same value
  // although their files were written separately.
  EXPECT_EQ(report.other_digest, before);
  EXPECT_EQ(report.other_schema, 34);
}

TEST_F(MergeTest, TheReportSaysWhenTheVaultKeepsWhatTheCopyLacks) {
  // An older copy of B's, as a cloud drive can hand back after another device's put.
  const auto old_copy = dev_.push(dev_.b(), "B");
  rename_item(dev_.b(), "Mail", "Mail new");
  dev_.send(dev_.b(), "B", dev_.a());
  // Nothing is new in the old file, yet A holds an edit it lacks: a push is needed.
  auto stale = dev_.a().merge_from(old_copy);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->added + stale->updated + stale->deleted, 0u);
  EXPECT_TRUE(stale->vault_ahead);
  // An item the copy has never held also puts the vault ahead, not just a newer version of a
  // shared one.
  testing::add_custom(dev_.a(), "Only here");
  EXPECT_TRUE(dev_.send(dev_.b(), "B", dev_.a()).vault_ahead);
  // Once B has received everything, its next copy lacks nothing and the flag is clear again. A
  // flag that stayed set would call for a new copy on each pass.
  dev_.send(dev_.a(), "A", dev_.b());
  EXPECT_FALSE(dev_.send(dev_.b(), "B", dev_.a()).vault_ahead);
}

TEST_F(MergeTest, ACopyOfAnotherVaultIsRefusedBeforeAnyWrite) {
  testing::TestVault other_home;  // another HOME, another vault id
  const auto other = other_home.path().parent_path() / "other.tovrel";
  ASSERT_TRUE(other_home.vault().write_sync_copy(other, "C"));
  const auto before = record_digest(dev_.a());
  // Another file has its own salt, so only a key clause opens it on this connection.
  auto merged = dev_.a().merge_from_with_passphrase(other, kTestPassphrase);
  ASSERT_FALSE(merged);
  // The passphrase opens the file, so the refusal comes from the vault id and not from the key.
  EXPECT_EQ(merged.error(), VaultErrorKind::OtherVault);
  EXPECT_EQ(record_digest(dev_.a()), before);
}

TEST_F(MergeTest, ACopyAtAnUnknownSchemaIsRefusedAndLeftUntouched) {
  const auto path = dev_.push(dev_.b(), "B");
  {
    // Opened directly, outside the vault, to raise the schema number to 35, one above the 34 that
    // merges expect.
    auto conn = open_configured(path, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(apply_key(*conn, kTestPassphrase));
    ASSERT_TRUE(conn->exec("PRAGMA user_version = 35"));
    // Closed before the bytes are read, so that the comparison starts from the finished file.
    ASSERT_TRUE(conn->close());
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto merged = dev_.a().merge_from(path);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), VaultErrorKind::UnsupportedSchema);
  // Looking at the schema without merging gives the same refusal.
  auto inspected = Vault::inspect_sync_copy_schema(path, kTestPassphrase);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), VaultErrorKind::UnsupportedSchema);
  // Read anew after both refusals: a merge that tried to migrate the file, or wrote anything else
  // to it, would change these bytes.
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), bytes);
}

TEST_F(MergeTest, ADamagedCopyFailsCleanlyAndTheNextMergeRunsAtOnce) {
  rename_item(dev_.b(), "Mail", "Mail via B");
  const auto path = dev_.push(dev_.b(), "B");
  const auto size = std::filesystem::file_size(path);
  const auto truncated = dev_.dir() / "truncated.tovrel";
  std::filesystem::copy_file(path, truncated);
  // Half the file is left, so its beginning is intact while later pages are missing.
  std::filesystem::resize_file(truncated, size / 2);
  auto merged = dev_.a().merge_from(truncated);
  ASSERT_FALSE(merged);
  // The damage may show while the file is attached or when its content is checked, so either error
  // is right.
  EXPECT_TRUE(merged.error() == VaultErrorKind::Damaged || merged.error() == VaultErrorKind::WrongKeyOrCorrupt)
      << merged.error();
  EXPECT_EQ(id_of(dev_.a(), "Mail via B"), 0);
  // A copy left attached would keep the name "sync_remote" taken, and the next merge could not
  // attach its own file.
  EXPECT_EQ(query_int(conn_of(dev_.a()), "SELECT count(*) FROM pragma_database_list WHERE name = 'sync_remote'"), 0);
  // Left at 1, it would keep the stamping triggers silent, and the owner's next edits would carry
  // no new clock.
  EXPECT_EQ(query_int(conn_of(dev_.a()), "SELECT applying FROM sync_device"), 0);
  auto good = dev_.a().merge_from(path);
  ASSERT_TRUE(good) << good.error();
  EXPECT_NE(id_of(dev_.a(), "Mail via B"), 0);
}

TEST_F(MergeTest, ACopyWithAnotherPassphraseNeedsThatPassphrase) {
  constexpr std::string_view kFresh = "another long passphrase";
  ASSERT_TRUE(dev_.b().change_passphrase(kTestPassphrase, kFresh));
  rename_item(dev_.b(), "Shop", "Shop via B");
  const auto path = dev_.push(dev_.b(), "B");
  // Without a passphrase the vault's own key is tried, and B's copy no longer opens with it.
  auto plain = dev_.a().merge_from(path);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), VaultErrorKind::WrongKeyOrCorrupt);
  // Refused as input instead of being tried as keys: an empty one, one written like an SQL blob
  // literal, and one with a zero byte inside. The last needs its length of 3 given, as a view made
  // from the bare literal would end at "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("X'00'"), std::string_view("a\0b", 3)}) {
    auto refused = dev_.a().merge_from_with_passphrase(path, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VaultErrorKind::InvalidInput);
  }
  // The length is checked as well: 1025 bytes give InvalidInput, not a wrong key.
  EXPECT_EQ(dev_.a().merge_from_with_passphrase(path, std::string(1025, 'p')).error(), VaultErrorKind::InvalidInput);
  auto merged = dev_.a().merge_from_with_passphrase(path, kFresh);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_NE(id_of(dev_.a(), "Shop via B"), 0);

  // From here on A uses B's new passphrase and stays unlocked while it changes.
  ASSERT_TRUE(dev_.a().take_passphrase_of_copy_report(path, kFresh));
  EXPECT_FALSE(dev_.a().is_locked());
  // The same kind of merge that failed above without a passphrase now works, as both vaults share
  // the key again.
  EXPECT_TRUE(dev_.a().merge_from(dev_.push(dev_.b(), "B")));
  // Being open proves little; locking and unlocking shows that the new passphrase is the one A's
  // file now asks for.
  ASSERT_TRUE(dev_.a().lock());
  EXPECT_TRUE(dev_.a().unlock(kFresh));
}

TEST_F(MergeTest, TakingThePassphraseOfAnotherVaultsCopyChangesNothing) {
  testing::TestVault other_home;
  const auto other = other_home.path().parent_path() / "other.tovrel";
  ASSERT_TRUE(other_home.vault().write_sync_copy(other, "C"));
  // The right passphrase for that file is not enough: taking it over would give this vault the
  // passphrase of an unrelated one.
  auto taken = dev_.a().take_passphrase_of_copy_report(other, kTestPassphrase);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), VaultErrorKind::OtherVault);
  EXPECT_FALSE(dev_.a().is_locked());
}

TEST_F(MergeTest, SideTablesFollowTheLastWriterAndARemovedDeviceStaysRemoved) {
  auto& ca = conn_of(dev_.a());
  auto& cb = conn_of(dev_.b());
  // Written by plain SQL with small times, so that the order of the later changes (20 on A, 30 on
  // B) is fixed and does not hang on the system clock.
  ASSERT_TRUE(ca.exec("INSERT INTO folder (uuid, name, created_at, updated_at, updated_by) VALUES ('f1', 'Work', 1, 10, 'a');"
                      "INSERT INTO trusted_device (uuid, name, kind, sign_key, created_at, updated_at, updated_by) "
                      "VALUES ('d1', 'Phone', 'iphone', x'01', 1, 10, 'a');"));
  exchange();
  // The updates on B change nothing if the rows have not arrived, so the test stops here in that
  // case.
  ASSERT_EQ(query_text(cb, "SELECT name FROM folder WHERE uuid = 'f1'"), "Work");
  // A removes the device; B renames it later. B renames the folder later than A does.
  ASSERT_TRUE(ca.exec("UPDATE trusted_device SET deleted_at = 20, updated_at = 20 WHERE uuid = 'd1';"
                      "UPDATE folder SET name = 'Work A', updated_at = 20 WHERE uuid = 'f1';"));
  ASSERT_TRUE(cb.exec("UPDATE trusted_device SET name = 'Phone B', updated_at = 30, updated_by = 'b' WHERE uuid = 'd1';"
                      "UPDATE folder SET name = 'Work B', updated_at = 30, updated_by = 'b' WHERE uuid = 'f1';"));
  exchange();
  for (sql::Connection* c : {&ca, &cb}) {
    // B's rename at 30 is later than A's removal at 20, so the last writer alone would bring the
    // device back. A removal outranks a later edit.
    EXPECT_EQ(query_int(*c, "SELECT deleted_at IS NOT NULL FROM trusted_device WHERE uuid = 'd1'"), 1);
    // The folder has no such exception: 30 beats 20, and B's name stands on both devices.
    EXPECT_EQ(query_text(*c, "SELECT name FROM folder WHERE uuid = 'f1'"), "Work B");
  }
  EXPECT_EQ(record_digest(dev_.a()), record_digest(dev_.b()));
}

TEST_F(MergeTest, AnAlwaysAskFlagSetOnEitherSideOfAConcurrentEditSurvives) {
  const std::int64_t id = id_of(dev_.b(), "Bank");
  // Set on B alone, whose version loses. Taking the winner's columns as they are would drop the
  // flag on both devices.
  ASSERT_TRUE(conn_of(dev_.b()).exec(
      ("INSERT INTO item_policy (item_id, always_ask) VALUES (" + std::to_string(id) + ", 1)").c_str()));
  rename_item(dev_.a(), "Bank", "Bank A");  // A's edit is later and wins
  exchange();
  for (Vault* v : {&dev_.a(), &dev_.b()}) {
    // The title 'Bank A' shows that A's version won, and the flag is still there beside it.
    EXPECT_EQ(count(*v, "SELECT always_ask FROM item_policy p JOIN item i ON i.id = p.item_id WHERE i.title = 'Bank A'"),
              1);
  }
}

TEST_F(MergeTest, SyncedEventsArriveOnceAndLocalKindsStayHome) {
  const std::int64_t id = id_of(dev_.a(), "Mail");
  ASSERT_TRUE(dev_.a().record_revealed(id, "password"));
  rename_item(dev_.a(), "Mail", "Mail 2");
  dev_.send(dev_.a(), "A", dev_.b());
  // The same events are sent twice on purpose: the union must know them again and not add a second
  // "edited" row.
  dev_.send(dev_.a(), "A", dev_.b());
  // Row ids belong to one file, so the item is looked up again on B instead of reusing A's id.
  const std::int64_t bid = id_of(dev_.b(), "Mail 2");
  const std::string where = " FROM item_event WHERE item_id = " + std::to_string(bid);
  EXPECT_EQ(count(dev_.b(), "SELECT count(*)" + where + " AND kind = 'edited'"), 1);
  // The reveal was recorded on A and is a local kind, so it must not show up in B's history.
  EXPECT_EQ(count(dev_.b(), "SELECT count(*)" + where + " AND kind = 'revealed'"), 0);
}

}  // namespace
}  // namespace tovrel::vault::merge

namespace tovrel::vault::merge {
namespace {

// A copy written by a release at schema 17: it knows nothing of folders and policies.
TEST(OldCopyMerge, ACopyAtSchema17OverwritesTheTitleButKeepsTheLocalParts) {
  // The vault is at the current schema and gets a folder and a policy, the parts a copy at schema
  // 17 cannot hold.
  testing::TestVault a;
  const std::int64_t id = testing::add_custom(a.vault(), "Mail");
  auto& c = a.conn();
  ASSERT_TRUE(c.exec(("INSERT INTO item_folder VALUES (" + std::to_string(id) + ", 'folder1');"
                      "INSERT INTO item_policy VALUES (" + std::to_string(id) + ", 1)")
                         .c_str()));
  ASSERT_TRUE(a.vault().write_sync_copy(a.path().parent_path() / "stamp.tovrel", "A"));  // stamps the clock
  // Read after the stamping write, so that the old copy can build on the clock the vault really
  // has.
  const std::string uuid = query_text(c, "SELECT uuid FROM item WHERE id = " + std::to_string(id));
  const std::string clock = query_text(c, "SELECT clock FROM item WHERE id = " + std::to_string(id));
  const std::string vault_id = a.vault().sync_identity()->vault_id;

  const auto old = a.path().parent_path() / "old.tovrel";
  testing::create_file_at_version(old, 17);
  {
    auto conn = open_configured(old, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, kTestPassphrase));
    // The vault's own id keeps the file from being refused as another vault's, and "applying"
    // keeps the triggers from replacing the stamps given here. The clock is the vault's with
    // ";old=1" added: a vault at "x=1" meets "x=1;old=1", which contains it and is therefore
    // newer, with no conflict. The time of 99 lies far before the vault's own, so it is the clock
    // that makes this version win.
    ASSERT_TRUE(conn->exec(("UPDATE sync_meta SET vault_id = '" + vault_id + "';"
                            "UPDATE sync_device SET applying = 1;"
                            "INSERT INTO item (title, kind, notes, revision, uuid, updated_at, updated_by, clock) "
                            "VALUES ('Mail renamed', 'custom', '', 2, '" + uuid + "', 99, 'old', '" + clock +
                            ";old=1');"
                            "INSERT INTO item_field (item_id, position, name, value, secret) "
                            "SELECT id, 0, 'host', 'h', 0 FROM item")
                               .c_str()));
    ASSERT_TRUE(conn->close());
  }
  // Another file has its own salt: the copy opens only with a key clause.
  auto report = a.vault().merge_from_with_passphrase(old, kTestPassphrase);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->other_schema, 17);
  // One plain update, as the copy's clock follows the vault's instead of running beside it.
  EXPECT_EQ(report->updated, 1u);
  // A copy of an older schema puts the vault ahead by itself, so that it gets replaced by one of
  // the current schema.
  EXPECT_TRUE(report->vault_ahead);
  EXPECT_EQ(query_text(c, "SELECT title FROM item WHERE id = " + std::to_string(id)), "Mail renamed");
  // That the copy has no folder or policy means it could not store them, not that they were
  // removed. Reading it as a removal would erase the owner's settings with each old copy.
  EXPECT_EQ(query_text(c, "SELECT folder_uuid FROM item_folder WHERE item_id = " + std::to_string(id)), "folder1");
  EXPECT_EQ(query_int(c, "SELECT always_ask FROM item_policy WHERE item_id = " + std::to_string(id)), 1);
}

// A copy from before "passkey_" names were reserved: its fields of that name arrive renamed,
// and a binding to one follows the rename.
TEST(OldCopyMerge, ACopyAtSchema16BringsItsPasskeyNamedFieldsUnderFreeNames) {
  testing::TestVault a;
  const std::int64_t id = testing::add_custom(a.vault(), "Mail");
  auto& c = a.conn();
  ASSERT_TRUE(a.vault().write_sync_copy(a.path().parent_path() / "stamp.tovrel", "A"));
  // As the clock was stamped by the write above, a version that adds one entry to it counts as
  // newer.
  const std::string uuid = query_text(c, "SELECT uuid FROM item WHERE id = " + std::to_string(id));
  const std::string clock = query_text(c, "SELECT clock FROM item WHERE id = " + std::to_string(id));
  const std::string vault_id = a.vault().sync_identity()->vault_id;
  const std::string taken = access::custom_field_name("passkey_pin");  // the first choice for "passkey_pin"

  const auto old = a.path().parent_path() / "old.tovrel";
  testing::create_file_at_version(old, 16);
  {
    auto conn = open_configured(old, sql::OpenMode::ReadWrite);
    ASSERT_TRUE(conn && apply_key(*conn, kTestPassphrase));
    // Three fields set up the clash: "passkey_note", whose new name is free, then a field that
    // already has the name "passkey_pin" would get, and last "passkey_pin" itself. The binding PIN
    // points at that last one, so a rename that forgets bindings would leave it without a field.
    ASSERT_TRUE(conn->exec(("UPDATE sync_meta SET vault_id = '" + vault_id + "';"
                            "UPDATE sync_device SET applying = 1;"
                            "INSERT INTO item (title, kind, notes, revision, uuid, updated_at, updated_by, clock) "
                            "VALUES ('Mail', 'custom', '', 2, '" + uuid + "', 99, 'old', '" + clock + ";old=1');"
                            "INSERT INTO item_field (item_id, position, name, value, secret) SELECT id, 0, "
                            "'passkey_note', 'n', 0 FROM item;"
                            "INSERT INTO item_field (item_id, position, name, value, secret) SELECT id, 1, '" +
                            taken + "', 'kept', 0 FROM item;"
                            "INSERT INTO item_field (item_id, position, name, value, secret) SELECT id, 2, "
                            "'passkey_pin', 'p', 1 FROM item;"
                            "INSERT INTO env_binding (item_id, env_name, field) SELECT id, 'PIN', 'passkey_pin' FROM item")
                               .c_str()));
    ASSERT_TRUE(conn->close());
  }
  auto report = a.vault().merge_from_with_passphrase(old, kTestPassphrase);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->updated, 1u);
  // Looks a field up by its name after the merge; the values "n", "kept" and "p" tell which old
  // field ended up under it.
  const auto value_of = [&](const std::string& name) {
    return query_text(c, "SELECT value FROM item_field WHERE item_id = " + std::to_string(id) + " AND name = '" +
                             name + "'");
  };
  // In LIKE the underscore stands for any character, so it is escaped to match just the reserved
  // prefix.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM item_field WHERE name LIKE 'passkey\\_%' ESCAPE '\\'"), 0);
  EXPECT_EQ(value_of(access::custom_field_name("passkey_note")), "n");
  EXPECT_EQ(value_of(taken), "kept") << "a name the item holds is not given again";
  // The first choice is taken by the field holding "kept", so the next name is built from
  // "passkey_pin (2)". Reusing the taken name would mix up two values in one item.
  const std::string pin = access::custom_field_name("passkey_pin (2)");
  EXPECT_EQ(value_of(pin), "p");
  // The variable still leads to the value "p", now under the field's new name.
  EXPECT_EQ(query_text(c, "SELECT field FROM env_binding WHERE item_id = " + std::to_string(id)), pin);
}

}  // namespace
}  // namespace tovrel::vault::merge
