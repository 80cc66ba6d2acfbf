/*
 * Checks item times, agent id validation and week counts against a fixture vault. Each item times
 * test adds items through the vault, then writes event or activity rows with fixed times by direct
 * SQL, so that the expected values are exact.
 */
#include <gtest/gtest.h>

#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

class ItemTimesTest : public testing::SharedVaultTest {
 protected:
  std::int64_t item(const std::string& title) { return testing::add_custom(vault(), title); }
  // ASSERT_TRUE returns only from this helper: a failed statement marks the test as failed, but
  // the test body goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn().exec(sql.c_str())) << sql; }
};

TEST_F(ItemTimesTest, RevealsDoNotCountAsChanges) {
  std::int64_t revealed = item("Revealed too");
  std::int64_t only_reveals = item("Only reveals");
  const std::string a = std::to_string(revealed);
  const std::string b = std::to_string(only_reveals);
  // Moves the events made by adding the item to 100, so the reveal at 500 is later and would show
  // up as the change time if it were counted.
  exec("UPDATE item_event SET at = 100 WHERE item_id = " + a);
  exec("INSERT INTO item_event (item_id, at, kind, detail) VALUES (" + a + ", 500, 'revealed', '')");
  // Without its creation event the item has a reveal alone, which still sets the added time.
  exec("DELETE FROM item_event WHERE item_id = " + b);
  exec("INSERT INTO item_event (item_id, at, kind, detail) VALUES (" + b + ", 300, 'revealed', '')");
  auto times = vault().item_times();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->at(revealed), (ItemTimes{100, 100, std::nullopt}));
  EXPECT_EQ(times->at(only_reveals), (ItemTimes{300, std::nullopt, std::nullopt}));
}

TEST_F(ItemTimesTest, AnAllowedActivityCountsForItsLinkedItems) {
  std::int64_t linked = item("Linked use");
  std::int64_t denied = item("Denied use");
  exec("INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason)"
       " VALUES (700, NULL, 'claude', NULL, 'run', 'allow', '')");
  // Read straight after the insert, before link_activity can add rows of its own.
  const std::int64_t activity = conn().last_insert_rowid();
  const std::int64_t ids[] = {linked};
  ASSERT_TRUE(history::link_activity(conn(), activity, ids));
  exec("INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason)"
       " VALUES (800, NULL, 'claude', " + std::to_string(denied) + ", 'run', 'deny', '')");
  auto times = vault().item_times();
  ASSERT_TRUE(times);
  // The activity names no item itself, so 700 can only come through the link.
  EXPECT_EQ(times->at(linked).used_at, 700);
  EXPECT_FALSE(times->at(denied).used_at);
}

TEST_F(ItemTimesTest, AgentFactsNeedAnAgentId) {
  // Id 0 is refused before any lookup. With now at 1000 the week starts at 0, and the vault is
  // expected to hold nothing to count.
  EXPECT_EQ(vault().agent_facts(0, 1000).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().week_counts(1000).value(), (WeekCounts{0, 0}));
}

}  // namespace
}  // namespace tovrel::vault
