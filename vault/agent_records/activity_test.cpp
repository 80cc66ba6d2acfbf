/*
 * Checks both logs through the Vault methods and the reading statements, along with the text
 * cutting they rely on. Tests write rows with record_activity_for_items or record_run, or by SQL
 * where a state cannot be reached through those, such as an old timestamp or a damaged decision.
 * They then read back with query or count. Several checks use limits, differences or ids of their
 * own, so rows already in the tables do not affect them.
 */
#include "vault/agent_records/activity.hpp"

#include <gtest/gtest.h>

#include "vault/access/access_once.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using agents::ActivityDecision;
using agents::NewActivity;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_int;

TEST(TruncateText, RemovesControlsThenCutsAtACharacterBoundary) {
  EXPECT_EQ(agents::truncate_text(std::string(70, 'o'), 64), std::string(64, 'o'));
  // The last character takes two bytes in UTF-8, making 65 in all. A cut at 64 would split it, so
  // the whole character goes and 63 bytes remain.
  EXPECT_EQ(agents::truncate_text(std::string(63, 'n') + "\u00e9", 64), std::string(63, 'n'));
  EXPECT_EQ(agents::truncate_text("line\none\ttab", 700), "lineonetab");
}

class ActivityTest : public testing::SharedVaultTest {
 protected:
  // Throws on a failed read, so a test stops there instead of checking an empty list.
  std::vector<agents::ActivityRecord> query(std::string_view statement, std::vector<std::int64_t> params) {
    auto rows = agents::query_activity(conn(), statement, params);
    if (!rows) throw std::runtime_error("query failed");
    return *rows;
  }
};

TEST_F(ActivityTest, RowWithoutAgentOrItemReadsBackAbsent) {
  ASSERT_TRUE(vault().record_activity_for_items(
      NewActivity{std::nullopt, std::nullopt, "unknown agent", "authenticate", ActivityDecision::Deny, "bad token"}, {}));
  // The limit of 1 returns the newest row, which is the one just written.
  auto rows = query(agents::kAllActivity, {1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].agent_id);
  EXPECT_FALSE(rows[0].item_id);
  EXPECT_EQ(rows[0].decision, ActivityDecision::Deny);
  EXPECT_EQ(rows[0].reason, "bad token");
}

TEST_F(ActivityTest, ItemQueryFindsLinkedRows) {
  const auto item = insert_item(conn(), "login", {{"password", "a"}});
  const auto other = insert_item(conn(), "login", {{"password", "b"}});
  // This row names `other` as its own item and reaches `item` only through a link; the next row
  // names no item and is only linked. The item query must therefore find two rows for `item` and
  // one for `other`.
  ASSERT_TRUE(vault().record_activity_for_items(
      NewActivity{7, other, "agent", "run", ActivityDecision::Allow, "two items"}, std::vector<std::int64_t>{item}));
  ASSERT_TRUE(vault().record_activity_for_items(NewActivity{7, std::nullopt, "agent", "run", ActivityDecision::Error, ""},
                                                std::vector<std::int64_t>{item}));
  EXPECT_EQ(query(agents::kItemActivity, {item, 500}).size(), 2u);
  EXPECT_EQ(query(agents::kItemActivity, {other, 500}).size(), 1u);
  // Agent 7 has at least two rows by now, so a single result shows that ?2 limits the query.
  EXPECT_EQ(query(agents::kAgentActivity, {7, 1}).size(), 1u);
}

TEST_F(ActivityTest, BadListedItemLeavesNothingBehind) {
  const auto before = count(conn(), "activity");
  // The bad id 0 stands after the valid 3, so a link for 3 may already be written when the call
  // fails. Both that link and the activity row must be gone afterwards.
  const std::vector<std::int64_t> items{3, 0, 5};
  EXPECT_EQ(vault()
                .record_activity_for_items(NewActivity{std::nullopt, std::nullopt, "a", "op", ActivityDecision::Allow, ""},
                                           items)
                .error(),
            VaultErrorKind::InvalidInput);
  EXPECT_EQ(count(conn(), "activity"), before);
  EXPECT_EQ(count(conn(), "activity_item WHERE item_id = 3"), 0);
  // A present agent id of 0 is an error, unlike an absent one.
  EXPECT_EQ(vault().record_activity_for_items(NewActivity{0, std::nullopt, "a", "op", ActivityDecision::Allow, ""}, {})
                .error(),
            VaultErrorKind::InvalidInput);
}

TEST_F(ActivityTest, UnknownStoredDecisionFailsTheRead) {
  // Inserted with a valid word first, then changed by UPDATE while the check constraints are off.
  exec(conn(), "INSERT INTO activity (at, agent_name, operation, decision, reason) VALUES (1, 'a', 'o', 'allow', '')");
  const auto id = conn().last_insert_rowid();
  // The schema allows only the three words; a damaged file can hold others.
  exec(conn(), "PRAGMA ignore_check_constraints = ON");
  exec(conn(), "UPDATE activity SET decision = 'maybe' WHERE id = " + std::to_string(id));
  // Turned off again at once, so that later statements on this connection meet the constraints as
  // usual.
  exec(conn(), "PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(agents::query_activity(conn(), agents::kAllActivity, std::vector<std::int64_t>{5}).error(),
            VaultErrorKind::Storage);
  // Left in place, the damaged row would fail any later read that reached it.
  exec(conn(), "DELETE FROM activity WHERE id = " + std::to_string(id));
}

TEST_F(ActivityTest, RunLogKeepsTwoHours) {
  const auto now = static_cast<std::int64_t>(access_once::now());
  // The values are agent, item and time. Item 1 lies 100 seconds beyond the 7,200 that are kept
  // and item 2 lies 100 seconds within, so a small clock step during the test does not matter.
  exec(conn(), "INSERT INTO run_log VALUES (1, 1, " + std::to_string(now - 7300) + "), (1, 2, " +
                   std::to_string(now - 7100) + ")");
  ASSERT_TRUE(vault().record_run(1, 3));
  EXPECT_EQ(count(conn(), "run_log WHERE item_id = 1"), 0);
  EXPECT_EQ(count(conn(), "run_log WHERE item_id IN (2, 3)"), 2);
  EXPECT_EQ(vault().record_run(0, 3).error(), VaultErrorKind::InvalidInput);
}

TEST_F(ActivityTest, KeepsTheNewest500AndTheirLinks) {
  const auto item = insert_item(conn(), "login", {{"password", "a"}});
  const NewActivity entry{std::nullopt, std::nullopt, "a", "op", ActivityDecision::Allow, ""};
  ASSERT_TRUE(vault().record_activity_for_items(entry, std::vector<std::int64_t>{item}));
  // The id of the row just written, the only one linked to the item. The later ids are counted
  // from it.
  const std::int64_t first = query_int(conn(), "SELECT max(id) FROM activity");
  // Adds 499 rows by SQL, which skips the pruning in append_activity. Ids now run from first to
  // first + 499, exactly 500 rows.
  exec(conn(),
       "INSERT INTO activity (at, agent_name, operation, decision, reason) WITH RECURSIVE n(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) SELECT 1, 'a', 'op', 'allow', '' FROM n");
  EXPECT_EQ(count(conn(), "activity_item WHERE item_id = " + std::to_string(item)), 1);
  // Writes id first + 500 and prunes. The 500 newest are now first + 1 to first + 500, so the
  // linked row drops out and its link with it.
  ASSERT_TRUE(vault().record_activity_for_items(entry, {}));
  EXPECT_EQ(query_int(conn(), "SELECT min(id) FROM activity"), first + 1);
  EXPECT_EQ(query_int(conn(), "SELECT max(id) FROM activity"), first + 500);
  EXPECT_EQ(count(conn(), "activity_item WHERE item_id = " + std::to_string(item)), 0);
}

}  // namespace
}  // namespace tovrel::vault
