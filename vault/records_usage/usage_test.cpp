/*
 * Checks the use log and the interaction log through a real vault database, from masking on insert
 * to pruning and weekly windows. Most tests write through the Vault methods and then read back
 * with query_uses or plain SQL. Rows that those methods would not produce, such as broken JSON or
 * chosen ids and times, are inserted directly. The assertions allow for rows left by other tests:
 * they look at their own item, at the newest row, or empty the table first.
 */
#include "vault/records_usage/usage.hpp"

#include <gtest/gtest.h>

#include "vault/records_usage/usage_text.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

class UsageTest : public testing::SharedVaultTest {
 protected:
  // An item with one secret field, written directly: the item store is not what is tested.
  std::int64_t add_item(std::string_view secret) {
    auto& c = conn();
    EXPECT_TRUE(c.exec("INSERT INTO item (title, kind, notes, revision) VALUES ('t', 'login', '', 1)"));
    // Taken before the field insert below, which would replace the connection's last row id.
    const std::int64_t id = c.last_insert_rowid();
    auto s = c.prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, 0, 'password', ?2, 1)");
    EXPECT_TRUE(s);
    s->bind(1, id).bind(2, secret);
    EXPECT_TRUE(s->run());
    return id;
  }
  // Fills in just enough to pass the id checks; the action kind, outcome and decider keep their
  // struct defaults.
  usage::NewItemUse use_of(std::int64_t item, std::string command) {
    usage::NewItemUse u;
    u.item_id = item;
    u.agent_id = 1;
    u.agent_name = "claude";
    u.command = std::move(command);
    return u;
  }
};

TEST_F(UsageTest, CommandIsStoredMaskedAndShortened) {
  const std::int64_t item = add_item("s3cret-password-value");
  auto id = vault().record_item_use(use_of(item, "mysql -p s3cret-password-value -h db"));
  ASSERT_TRUE(id);
  auto uses = vault().query_uses(usage::UseFilter::ItemId, item, 10);
  ASSERT_TRUE(uses);
  ASSERT_EQ(uses->size(), 1u);
  EXPECT_EQ(uses->front().command_summary, "mysql -p [tovrel:secret] -h db");

  // 400 bytes exceed the budget of 256, so the text is cut to 253 and three dots bring it back to
  // exactly 256.
  ASSERT_TRUE(vault().record_item_use(use_of(item, std::string(400, 'a'))));
  uses = vault().query_uses(usage::UseFilter::ItemId, item, 1);
  ASSERT_TRUE(uses);
  ASSERT_EQ(uses->size(), 1u);  // newest first, limited
  EXPECT_EQ(uses->front().command_summary, std::string(253, 'a') + "...");
}

TEST_F(UsageTest, HostsTakeTheFirstSixteenThenDropBlanks) {
  const std::int64_t item = add_item("another-secret-1");
  auto use = use_of(item, "curl");
  // The blank host takes position 2 and still uses up one of the 16 places, so h17 is left out and
  // 15 hosts are stored.
  for (int i = 1; i <= 17; ++i) use.hosts.push_back(i == 2 ? "  \t" : "h" + std::to_string(i) + ".example");
  auto id = vault().record_item_use(use);
  ASSERT_TRUE(id);
  const auto hosts = query_text(conn(), "SELECT hosts FROM item_use ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(hosts,
            R"(["h1.example","h3.example","h4.example","h5.example","h6.example","h7.example","h8.example",)"
            R"("h9.example","h10.example","h11.example","h12.example","h13.example","h14.example","h15.example",)"
            R"("h16.example"])");
}

TEST_F(UsageTest, InvalidIdsAndLimits) {
  auto bad_item = use_of(0, "x");
  EXPECT_EQ(vault().record_item_use(bad_item).error(), VaultErrorKind::InvalidInput);
  // Item 1 needn't exist here. secret_values only checks the range of an id, so the call gets as
  // far as the agent check.
  auto bad_agent = use_of(1, "x");
  bad_agent.agent_id = 0;
  EXPECT_EQ(vault().record_item_use(bad_agent).error(), VaultErrorKind::InvalidInput);
  auto bad_log = use_of(1, "x");
  bad_log.decision_log_id = -1;
  EXPECT_EQ(vault().record_item_use(bad_log).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().query_uses(usage::UseFilter::AgentId, 1, -1).error(), VaultErrorKind::InvalidInput);
  // A limit of 0 is valid, and the result is empty whether or not agent 1 has rows.
  auto none = vault().query_uses(usage::UseFilter::AgentId, 1, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(UsageTest, UnreadableStoredRowFailsTheWholeQuery) {
  // The ids are in range and the kind, outcome and decider are known words, which leaves the hosts
  // text as the unreadable part. Agent 77 keeps this row out of the other tests' queries.
  ASSERT_TRUE(conn().exec(
      "INSERT INTO item_use (at, item_id, agent_id, agent_name, project_key, project_label, action_kind, "
      "command_summary, hosts, outcome, decided_by) VALUES (1, 999, 77, 'a', '', '', 'read', '', 'not json', "
      "'allowed', 'owner')"));
  EXPECT_EQ(vault().query_uses(usage::UseFilter::AgentId, 77, 10).error(), VaultErrorKind::Storage);
}

TEST_F(UsageTest, PruningRunsOnlyOnMultiplesOf256) {
  auto& c = conn();
  // The fixed ids 1 to 1300 inserted next would collide with rows already in the table.
  ASSERT_TRUE(c.exec("DELETE FROM item_use"));
  ASSERT_TRUE(c.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
      "INSERT INTO item_use (id, at, item_id, agent_name, project_key, project_label, action_kind, command_summary, "
      "hosts, outcome, decided_by) SELECT i, 0, 1, '', '', '', 'read', '', '[]', 'allowed', 'owner' FROM n"));
  // Moves the autoincrement counter so that the next insert gets id 51200, a multiple of 256,
  // without inserting 50,000 rows.
  ASSERT_TRUE(c.exec("UPDATE sqlite_sequence SET seq = 51199 WHERE name = 'item_use'"));
  const std::int64_t item = add_item("prune-secret-1");
  auto id = vault().record_item_use(use_of(item, "x"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 51200);
  // 51200 - 50000 = 1200, so ids 1 to 1200 are gone.
  EXPECT_EQ(query_int(c, "SELECT MIN(id) FROM item_use"), 1201);
  // Id 51201 is not a multiple of 256, so nothing more is deleted. Left are 1201 to 1300, which is
  // 100 rows, plus the two new ones.
  ASSERT_TRUE(vault().record_item_use(use_of(item, "y")));
  EXPECT_EQ(query_int(c, "SELECT MIN(id) FROM item_use"), 1201);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM item_use"), 102);
}

TEST_F(UsageTest, InteractionDetailIsMaskedAndWeeksSplitAtTheirStart) {
  const std::int64_t item = add_item("owner-secret-77");
  // The tab after the secret shows both steps: the value becomes the marker, and the control
  // character becomes a space.
  ASSERT_TRUE(vault().record_interaction(usage::InteractionKind::Approval, "approved owner-secret-77\trun", {item}));
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM owner_interaction ORDER BY id DESC LIMIT 1"),
            "approved [tovrel:secret] run");
  EXPECT_EQ(query_text(conn(), "SELECT kind FROM owner_interaction ORDER BY id DESC LIMIT 1"), "approval");

  auto& c = conn();
  ASSERT_TRUE(c.exec("DELETE FROM owner_interaction"));
  const std::int64_t now = 10'000'000;
  const std::int64_t week = usage::kWeekSeconds;
  // Exactly at the last window's start: it belongs to the window before.
  ASSERT_TRUE(c.exec("INSERT INTO owner_interaction (at, kind, detail) VALUES "
                     "(10000000, 'question', ''), (9395200, 'question', ''), (9395201, 'question', ''), "
                     "(7580801, 'question', '')"));
  // The last window is (9395200, 10000000] and holds two rows. The row at 9395200 falls in the
  // window before it, and 7580801 is the first second inside the oldest window, which starts at
  // 7580800.
  auto weeks = usage::interactions_per_week_at(c, 4, now);
  ASSERT_TRUE(weeks);
  const std::vector<usage::WeekCount> expected = {
      {now - 4 * week, 1}, {now - 3 * week, 0}, {now - 2 * week, 1}, {now - week, 2}};
  EXPECT_EQ(*weeks, expected);
  auto empty = usage::interactions_per_week_at(c, 0, now);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Both ends of the first window would be negative and are clamped to 0, hence the start of 0 and
  // no matches.
  auto early = usage::interactions_per_week_at(c, 2, 100);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->front(), (usage::WeekCount{0, 0}));
}

TEST_F(UsageTest, VaultMaskHoldsEverySecretLongestFirst) {
  add_item("zzzz-short");
  add_item("zzzz-short");  // duplicates collapse
  add_item("a-much-longer-secret-value");
  auto mask = vault().vault_command_mask();
  ASSERT_TRUE(mask);
  // Other tests may have left secrets in the vault, so this is a lower bound and the loop checks
  // the order, not exact positions.
  ASSERT_GE(mask->values().size(), 2u);
  for (std::size_t i = 1; i < mask->values().size(); ++i)
    EXPECT_GE(mask->values()[i - 1].size(), mask->values()[i].size());
  EXPECT_EQ(mask->summary("echo zzzz-short", 256), "echo [tovrel:secret]");
}

}  // namespace
}  // namespace tovrel::vault
