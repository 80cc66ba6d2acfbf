/*
 * Runs the stamping and the sync triggers against a real test vault. Most cases change rows with
 * raw SQL and then look at the clocks, tombstones or writer columns that result. stamp_now() wraps
 * a stamping run in the transaction and applying flag it needs, so edits made outside it count as
 * local changes. Other cases cover the device row, malformed input and the list of event kinds.
 */
#include "vault/merge/stamps.hpp"

#include <gtest/gtest.h>

#include "vault/merge/sync_schema.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::merge {
namespace {

using testing::query_int;
using testing::query_text;

class StampsTest : public ::testing::Test {
 protected:
  sql::Connection& conn() { return tv_.conn(); }
  std::string device() { return query_text(conn(), "SELECT device_id FROM sync_device"); }
  std::string clock_of(std::int64_t id) {
    return query_text(conn(), "SELECT clock FROM item WHERE id = " + std::to_string(id));
  }
  // The flag is on only around stamp(), so the clock writes aren't taken for new edits, and it is
  // off again before the commit. A failed ASSERT here leaves this helper, not the calling test.
  void stamp_now() {
    ASSERT_TRUE(conn().exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(set_applying(conn(), true));
    ASSERT_TRUE(stamp(conn()));
    ASSERT_TRUE(set_applying(conn(), false));
    ASSERT_TRUE(conn().exec("COMMIT"));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().exec(sql.c_str())) << sql; }

  testing::TestVault tv_;
};

TEST_F(StampsTest, ManyLocalEditsTakeOneStepAndNoEditTakesNone) {
  const std::int64_t edited = testing::add_custom(tv_.vault(), "Edited");
  const std::int64_t still = testing::add_custom(tv_.vault(), "Still");
  stamp_now();
  const std::string d = device();
  EXPECT_EQ(clock_of(edited), d + "=1");
  // Each update marks the item as changed, but stamping compares just its latest state with the
  // stamp, so the three together move the clock from 1 to 2.
  for (int i = 0; i < 3; ++i) {
    exec("UPDATE item SET notes = 'n" + std::to_string(i) + "' WHERE id = " + std::to_string(edited));
  }
  stamp_now();
  EXPECT_EQ(clock_of(edited), d + "=2");
  EXPECT_EQ(clock_of(still), d + "=1");
  // total_changes() counts rows written on this connection since it was opened, so the difference
  // taken below shows what an idle stamping run writes.
  const std::int64_t stamps = query_int(conn(), "SELECT total_changes()");
  stamp_now();
  EXPECT_EQ(clock_of(edited), d + "=2");
  // Only the applying flag was written.
  EXPECT_EQ(query_int(conn(), "SELECT total_changes()") - stamps, 2);
}

TEST_F(StampsTest, ADeletionLeavesATombstoneAheadOfTheDeletedVersion) {
  const std::int64_t id = testing::add_custom(tv_.vault(), "Gone");
  stamp_now();
  const std::string uuid = query_text(conn(), "SELECT uuid FROM item WHERE id = " + std::to_string(id));
  // The applying flag is off, so the delete trigger leaves a tombstone. Its time and device have
  // no matching stamp, and the next stamping steps its clock past the version that was deleted.
  exec("DELETE FROM item WHERE id = " + std::to_string(id));
  stamp_now();
  auto tombs = load_tombstones(conn(), sync::Schema::Main);
  ASSERT_TRUE(tombs);
  ASSERT_EQ(tombs->count(uuid), 1u);
  EXPECT_EQ(compare(tombs->at(uuid).clock, parse_clock(device() + "=1")), ClockOrder::After);
  EXPECT_EQ(tombs->at(uuid).deleted_by, device());
  // The item is gone, but its tombstone has the same uuid, so the cleanup at the end of stamp()
  // keeps the stamp.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sync_stamp WHERE uuid = '" + uuid + "'"), 1);
}

TEST_F(StampsTest, TheApplyingFlagSilencesAllButTheUuidFillingTriggers) {
  const std::int64_t quiet = testing::add_custom(tv_.vault(), "Quiet");
  exec("UPDATE sync_device SET applying = 1");
  // Deleting under the flag must leave no tombstone, since sync code that removes an item isn't
  // making a new local deletion. The insert that follows must still get a uuid, a time and a
  // writer, because it names none of them.
  exec("DELETE FROM item WHERE id = " + std::to_string(quiet));
  exec("INSERT INTO item (title, kind, notes, revision) VALUES ('New', 'custom', '', 1)");
  exec("UPDATE sync_device SET applying = 0");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sync_tombstone"), 0);
  EXPECT_EQ(query_int(conn(), "SELECT length(uuid) FROM item WHERE title = 'New'"), 32);
  EXPECT_GT(query_int(conn(), "SELECT updated_at FROM item WHERE title = 'New'"), 0);
  EXPECT_EQ(query_text(conn(), "SELECT updated_by FROM item WHERE title = 'New'"), device());
  // A row without a uuid leaves no tombstone either.
  exec("UPDATE item SET uuid = NULL WHERE title = 'New'");
  exec("DELETE FROM item WHERE title = 'New'");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sync_tombstone"), 0);
}

TEST_F(StampsTest, MovingAChildRowMarksBothItems) {
  const std::int64_t a = testing::add_custom(tv_.vault(), "A");
  const std::int64_t b = testing::add_custom(tv_.vault(), "B");
  // An item still at time 1 with writer 'x' fails the condition of the last check, so both must be
  // marked again by the move.
  exec("UPDATE item SET updated_at = 1, updated_by = 'x'");
  // One update touches two items: the one that loses the field and the one that gains it. Marking
  // only the new owner would give a count of 1.
  exec(fmt::format("UPDATE item_field SET item_id = {} WHERE item_id = {}", b, a));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM item WHERE updated_at > 1 AND updated_by = '" + device() + "'"), 2);
}

TEST_F(StampsTest, TheDeviceRowKeepsItsIdUntilANewDeviceIsMade) {
  exec("UPDATE sync_device SET device_name = 'Mac'");
  const std::string before = device();
  // With a row present, ensure_device() changes nothing. new_device() replaces the id but keeps
  // the name, and once the row is deleted ensure_device() makes one again.
  ASSERT_TRUE(ensure_device(conn()));
  EXPECT_EQ(device(), before);
  ASSERT_TRUE(new_device(conn()));
  EXPECT_NE(device(), before);
  EXPECT_EQ(query_text(conn(), "SELECT device_name FROM sync_device"), "Mac");
  exec("DELETE FROM sync_device");
  ASSERT_TRUE(ensure_device(conn()));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM sync_device"), 1);
  detach(conn());  // nothing attached: quiet
}

TEST_F(StampsTest, StampingWithoutTheDeviceRowFailsAndABadTombstoneIsStorage) {
  exec("DELETE FROM sync_device");
  EXPECT_EQ(stamp(conn()).error(), VaultErrorKind::Storage);
  // 'soon' can't be turned into a number, so SQLite stores it as text and the type check in
  // load_tombstones() rejects the row.
  exec("INSERT INTO sync_tombstone (uuid, deleted_at, deleted_by) VALUES ('u', 'soon', 'd')");
  EXPECT_EQ(load_tombstones(conn(), sync::Schema::Main).error(), VaultErrorKind::Storage);
}

TEST(EventKinds, AreQuotedInTheirOrder) {
  EXPECT_EQ(event_kinds_sql(),
            "'created', 'tracked', 'edited', 'archived', 'unarchived', 'declaration', 'variable', "
            "'variable_removed', 'connector', 'connector_removed', 'moved'");
}

}  // namespace
}  // namespace tovrel::vault::merge
