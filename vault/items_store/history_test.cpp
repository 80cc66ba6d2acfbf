/*
 * Runs the history functions against a real vault connection and checks the outcome both through
 * the vault's methods and by direct SQL. Direct queries show what is stored, while `item_events`
 * shows what a reader gets, and the two differ for conflict markers and for the 200-event limit.
 * Each test that records events makes its own items and filters by their ids, so rows of other
 * items do not affect its counts.
 */
#include <gtest/gtest.h>

#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

class HistoryTest : public testing::SharedVaultTest {
 protected:
  std::int64_t new_item(const std::string& title) { return testing::add_custom(vault(), title); }
  // Reads the table itself, so the result is the stored detail before `item_events` can replace a
  // marker's text.
  std::string newest_detail(std::int64_t id) {
    return query_text(conn(), "SELECT detail FROM item_event WHERE item_id = " + std::to_string(id) +
                                  " ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(HistoryTest, DetailIsCutAtACharacterBoundary) {
  std::int64_t id = new_item("Cut");
  // All characters are one byte here, so 301 bytes lose exactly one.
  ASSERT_TRUE(history::record(conn(), id, ItemEventKind::Revealed, std::string(301, 'a')));
  EXPECT_EQ(newest_detail(id), std::string(300, 'a'));
  // The 300th and 301st bytes are one two-byte character, which goes whole.
  ASSERT_TRUE(history::record(conn(), id, ItemEventKind::Revealed, std::string(299, 'b') + "\xc3\xa4"));
  EXPECT_EQ(newest_detail(id), std::string(299, 'b'));
}

TEST_F(HistoryTest, PruningKeepsTwoHundredAndEveryConflictMarker) {
  std::int64_t id = new_item("Busy");
  const std::string marker = std::string(history::kConflictOriginPrefix) + std::string(32, 'c');
  // The marker goes in before the 205 ordinary events, so it would be among the first rows pruned
  // if it counted as one of them.
  ASSERT_TRUE(history::record(conn(), id, ItemEventKind::Created, marker));
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(history::record(conn(), id, ItemEventKind::Revealed, std::to_string(i)));
  const std::string where = " FROM item_event WHERE item_id = " + std::to_string(id);
  // 200 ordinary events plus the marker.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*)" + where), 201);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*)" + where + " AND detail = '" + marker + "'"), 1);
  // Details run from "0" to "204", and keeping the newest 200 removes "0" to "4", which leaves "5"
  // as the oldest.
  EXPECT_EQ(query_text(conn(), "SELECT detail" + where + " AND kind = 'revealed' ORDER BY id LIMIT 1"), "5");

  auto timeline = vault().item_events(id, 500);
  ASSERT_TRUE(timeline);
  // The request for 500 is held to 200. The marker has a lower id than all the kept events, so it
  // is the one row left out.
  ASSERT_EQ(timeline->size(), 200u);
  EXPECT_EQ(timeline->front().detail, "204");
  EXPECT_GT(timeline->front().id, timeline->back().id);
}

TEST_F(HistoryTest, OnlyAGenuineConflictMarkerReadsAsTheConflictCopyText) {
  std::int64_t genuine = new_item("Copy");
  std::int64_t forged = new_item("Forged");
  const std::string origin = "0123456789abcdef0123456789abcdef";
  const std::string marker = std::string(history::kConflictOriginPrefix) + origin;
  for (std::int64_t id : {genuine, forged}) ASSERT_TRUE(history::record(conn(), id, ItemEventKind::Created, marker));
  const std::string item_uuid = vault().item_uuid(genuine).value().value();
  const std::string event_uuid = merge::derived_uuid("conflict-origin-v1", item_uuid, origin);
  // `record` takes no uuid, so the derived one is written by hand. Only the genuine item's marker
  // gets it; the other row keeps the same detail without a matching uuid.
  auto st = conn().prepare("UPDATE item_event SET uuid = ?1 WHERE item_id = ?2 AND detail = ?3");
  ASSERT_TRUE(st);
  st->bind(1, event_uuid).bind(2, genuine).bind(3, marker);
  ASSERT_TRUE(st->run());

  // A limit of 1 is enough because the marker is the last event recorded for each item.
  EXPECT_EQ(vault().item_events(genuine, 1)->front().detail, history::kConflictCopyText);
  EXPECT_EQ(vault().item_events(forged, 1)->front().detail, marker);
}

TEST_F(HistoryTest, AgentNameFallsBackToTheId) {
  EXPECT_EQ(history::agent_name(conn(), 17).value(), "agent 17");
}

TEST_F(HistoryTest, LinkActivityStopsAtTheFirstBadId) {
  const std::int64_t ids[] = {3, 0, 5};
  EXPECT_EQ(history::link_activity(conn(), 4242, ids).error(), VaultErrorKind::InvalidInput);
  // The row for 3 was written before 0 was refused, and 5 was never reached. The first row stays
  // because the test rolls nothing back.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM activity_item WHERE activity_id = 4242"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT item_id FROM activity_item WHERE activity_id = 4242"), 3);
  // No activity 4242 was created, so its link counts as orphaned and is removed.
  ASSERT_TRUE(history::prune_activity_links(conn()));
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM activity_item WHERE activity_id = 4242"), 0);
}

TEST_F(HistoryTest, RestoreAddsOneEventPerItemAndForgetClearsHistoryAndArchive) {
  std::int64_t id = new_item("Restored");
  // Counted after the new item is added, so it is included. Comparing with `before` keeps earlier
  // "restored" events out of the result.
  const std::int64_t items = query_int(conn(), "SELECT COUNT(*) FROM item");
  const std::int64_t before = query_int(conn(), "SELECT COUNT(*) FROM item_event WHERE kind = 'restored'");
  ASSERT_TRUE(history::record_restore(conn()));
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item_event WHERE kind = 'restored'"), before + items);
  // Archiving first gives `forget_item` a mark to delete; without it the last check would hold
  // trivially.
  ASSERT_TRUE(vault().set_archived(id, true));
  ASSERT_TRUE(history::forget_item(conn(), id));
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item_event WHERE item_id = " + std::to_string(id)), 0);
  EXPECT_FALSE(vault().is_archived(id).value());
}

}  // namespace
}  // namespace tovrel::vault
