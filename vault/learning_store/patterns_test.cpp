/*
 * Runs the pattern methods against a real vault connection and checks the rows they leave behind.
 * The tests cover the 30 day restart, the lasting effect of a block, eviction at the cap,
 * forgetting an item, and damaged rows or keys. Times are passed in as fixed numbers, so the edges
 * can be hit to the second. Where a state would be slow or impossible to reach through the
 * methods, rows are written with SQL.
 */
#include <gtest/gtest.h>

#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/testing/agents_fixture.hpp"

namespace tovrel::vault {
namespace {

using learning::PatternKey;
using testing::count;
using testing::exec;
using testing::query_int;

constexpr std::uint64_t kDay0 = 1'700'000'000;
// 30 days of 86,400 seconds.
constexpr std::uint64_t kStale = 2'592'000;

PatternKey key(std::string template_text, std::vector<std::uint64_t> items = {3, 7}) {
  return PatternKey{1, "/home/me/app", std::move(items), "policy", "src", std::move(template_text)};
}

class PatternTest : public testing::SharedVaultTest {
 protected:
  // Leaves each test an empty table, which the row counts and the queries without a WHERE clause
  // rely on.
  void SetUp() override { exec(conn(), "DELETE FROM remembered_pattern"); }
  // Throws when the approval fails or finds no room, so a test cannot go on with an empty record.
  learning::PatternRecord approve(const PatternKey& k, std::uint64_t at) {
    auto p = vault().remember_approval(k, "shown", at);
    if (!p || !*p) throw std::runtime_error("approval not remembered");
    return **p;
  }
};

TEST_F(PatternTest, ApprovalsCountOnUntilThirtyIdleDaysRestartThem) {
  const PatternKey k = key("git push");
  EXPECT_EQ(approve(k, kDay0).approvals, 1u);
  ASSERT_TRUE(vault().record_pattern_use(approve(k, kDay0).id, kDay0));
  // The third approval, idle for exactly 30 days, which still counts on.
  const learning::PatternRecord on_edge = approve(k, kDay0 + kStale);
  EXPECT_EQ(on_edge.approvals, 3u);
  EXPECT_EQ(on_edge.uses, 1u);
  EXPECT_EQ(on_edge.created_at, kDay0);
  // The previous approval moved last_used_at to kDay0 + kStale, so the idle time here is kStale +
  // 1, one second past the edge.
  const learning::PatternRecord restarted = approve(k, kDay0 + 2 * kStale + 1);
  EXPECT_EQ(restarted.approvals, 1u);
  EXPECT_EQ(restarted.uses, 0u);
  EXPECT_EQ(restarted.created_at, kDay0 + 2 * kStale + 1);
  // The same key with items in another order or repeated is the same pattern.
  EXPECT_EQ(approve(key("git push", {7, 3, 7}), kDay0 + 2 * kStale + 2).id, restarted.id);
  EXPECT_EQ(testing::query_text(conn(), "SELECT items FROM remembered_pattern"), "[3,7]");
}

TEST_F(PatternTest, BlockedPatternsStayBlocked) {
  const PatternKey known = key("rm -rf build");
  const learning::PatternRecord before = approve(known, kDay0);
  ASSERT_TRUE(vault().block_pattern(known, "new display", kDay0 + 5));
  auto again = vault().remember_approval(known, "later", kDay0 + 10);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->blocked);
  EXPECT_EQ((*again)->approvals, before.approvals);
  EXPECT_EQ((*again)->display, "shown");
  EXPECT_EQ((*again)->last_used_at, kDay0 + 5);
  // Succeeds although the row is blocked; the query below shows that no use was counted.
  ASSERT_TRUE(vault().record_pattern_use((*again)->id, kDay0 + 20));
  EXPECT_EQ(query_int(conn(), "SELECT uses FROM remembered_pattern"), 0);

  const PatternKey fresh = key("drop table");
  ASSERT_TRUE(vault().block_pattern(fresh, "d", kDay0));
  auto made = vault().patterns();
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  // Blocked at kDay0 + 5, against kDay0 for the other.
  EXPECT_EQ((*made)[0].key.template_text, "rm -rf build");  // latest use first among blocked
  EXPECT_EQ((*made)[1].approvals, 0u);
  EXPECT_TRUE(vault().record_pattern_use(999'999, kDay0));
  EXPECT_EQ(vault().record_pattern_use(0, kDay0).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PatternTest, TheUnblockedCapEvictsOnlyLightlyApprovedPatterns) {
  // Fills the table to its cap with t1 to t1000, each with 3 approvals and last used i seconds
  // after kDay0.
  exec(conn(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO remembered_pattern (agent_id, project_dir, items, policy, cwd_rel, template, display, approvals, "
       "blocked, created_at, last_used_at, uses) SELECT 1, '', '[]', '', '', 't' || i, '', 3, 0, " +
           std::to_string(kDay0) + ", " + std::to_string(kDay0) + " + i, 0 FROM n");
  // No row is stale at this time and none has few enough approvals to be evicted, so the result is
  // an empty optional and not an error.
  auto refused = vault().remember_approval(key("new"), "n", kDay0 + 2000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_EQ(count(conn(), "remembered_pattern"), 1000);

  // Two light patterns: the least recently used one goes.
  exec(conn(), "UPDATE remembered_pattern SET approvals = 1 WHERE template IN ('t500', 't10')");
  // t10 was last used at kDay0 + 10 and t500 at kDay0 + 500, so t10 makes way and the total stays
  // at 1000.
  ASSERT_TRUE(approve(key("new"), kDay0 + 2000).id > 0);
  EXPECT_EQ(count(conn(), "remembered_pattern WHERE template = 't10'"), 0);
  EXPECT_EQ(count(conn(), "remembered_pattern WHERE template = 't500'"), 1);
  EXPECT_EQ(count(conn(), "remembered_pattern"), 1000);

  // Thirty idle days later the old ones are purged before the cap is looked at.
  approve(key("later"), kDay0 + 600 + kStale);
  EXPECT_EQ(count(conn(), "remembered_pattern WHERE template LIKE 't%'"), 401);  // t600 to t1000
}

TEST_F(PatternTest, ForgettingAnItemDropsEveryPatternNamingIt) {
  approve(key("a", {7}), kDay0);
  approve(key("b", {3, 7}), kDay0);
  approve(key("c", {3}), kDay0);
  ASSERT_TRUE(vault().block_pattern(key("d", {7}), "", kDay0));
  // Item 7 is named alone, together with item 3, and in a blocked pattern; all three rows must go.
  ASSERT_TRUE(learning::forget_item(conn(), 7));
  auto left = vault().patterns();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].key.template_text, "c");
}

TEST_F(PatternTest, DamagedRowsAndBadKeysAreErrors) {
  EXPECT_EQ(vault().remember_approval(PatternKey{}, "", kDay0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().remember_approval(key("x"), "", static_cast<std::uint64_t>(INT64_MAX) + 1).error(),
            VaultErrorKind::Storage);
  approve(key("x"), kDay0);
  exec(conn(), "UPDATE remembered_pattern SET approvals = -1");
  EXPECT_EQ(vault().patterns().error(), VaultErrorKind::Storage);
  // Approvals are put right again, so the unreadable items text is the only damage left.
  exec(conn(), "UPDATE remembered_pattern SET approvals = 1, items = 'x'");
  EXPECT_EQ(vault().patterns().error(), VaultErrorKind::Storage);
  // Forgetting an item reports the damaged row instead of passing over it.
  EXPECT_EQ(learning::forget_item(conn(), 3).error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::vault
