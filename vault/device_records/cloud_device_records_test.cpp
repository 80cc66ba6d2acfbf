/*
 * Exercises the vault's cloud agents, node settings, item uids and run journal through the vault's
 * own operations, with plain SQL where a test has to count rows or bring about a state directly.
 * The error kinds carry much of the meaning: InvalidInput is an argument refused up front,
 * NotFound a well-formed id without a record, Storage a value that the table's own checks refuse.
 * After a refusal several tests count rows too, because a call that fails must leave nothing half
 * written. The last test locks the vault to pin down which check answers first.
 */
#include "vault/device_records/cloud_device_records.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/agents.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;

class CloudRecordsTest : public testing::VaultTest {
 protected:
  // The defaults describe a valid agent connected by token: relay id 1, no client id, a fixed
  // expiry. A test that wants two active agents must pass different relay ids, as a second one on
  // the same id is refused with AlreadyExists.
  Result<std::int64_t> agent(std::string_view name, std::vector<std::int64_t> items, std::int64_t relay = 1,
                             std::optional<std::string_view> client = std::nullopt, bool token = true) {
    return vault().insert_cloud_agent(name, items, relay, 2'000'000'000, client, token);
  }
  std::int64_t count(const char* table) { return query_int(conn(), std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(CloudRecordsTest, AgentsAreCheckedBeforeAnythingIsWritten) {
  const std::int64_t item = testing::add_custom(vault(), "one");
  // One more than kMaxAgentItems (500). The ids 1 to 501 are distinct and positive, so only their
  // number breaks a rule; most of them name no item, yet the answer is InvalidInput and not
  // NotFound, so the limit is checked before the items are looked up.
  std::vector<std::int64_t> many(501);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i + 1);
  EXPECT_EQ(agent("a", many).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(agent("a", {item, item}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(agent("a", {0}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(agent("   ", {}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(agent("a", {}, 0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(agent("a", {}, 1, std::nullopt, false).error(), VaultErrorKind::InvalidInput);  // OAuth needs a client
  EXPECT_EQ(agent("a", {}, 1, "client", true).error(), VaultErrorKind::InvalidInput);       // a token agent has none
  // A positive, single id passes the input checks and fails only when the item is looked up, hence
  // the different error.
  EXPECT_EQ(agent("a", {item + 100}).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(count("agent"), 0);
  EXPECT_EQ(count("cloud_agent"), 0);
}

TEST_F(CloudRecordsTest, AnAgentSeesOnlyItsItemsAndOneRelayAgentHasOneActiveAgent) {
  const std::int64_t a = testing::add_custom(vault(), "a");
  const std::int64_t b = testing::add_custom(vault(), "b");
  // The padded name and the descending ids are deliberate: the expectations below want the name
  // trimmed and the items in ascending order.
  auto id = agent("  Deploy bot  ", {b, a}, 7, "client-1", false);
  ASSERT_TRUE(id) << id.error();
  auto empty = agent("Nothing", {}, 8);
  ASSERT_TRUE(empty);
  auto all = vault().cloud_agents();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "Deploy bot");
  EXPECT_EQ((*all)[0].items, (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE((*all)[1].items.empty());
  EXPECT_EQ(**vault().cloud_agent_link(*id), (cloud::CloudAgentLink{"client-1", cloud::ConnectedWith::Oauth}));
  EXPECT_EQ(*vault().cloud_agent_for_relay(7), *id);
  EXPECT_EQ(agent("again", {}, 7).error(), VaultErrorKind::AlreadyExists);
  auto summary = vault().cloud_agent_summary(*id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->token_expires_at, 2'000'000'000u);
  EXPECT_FALSE(summary->revoked);
  EXPECT_EQ(vault().cloud_agent_ids()->size(), 2u);

  // Only a revoked agent is forgotten; then a new agent may take its relay id.
  EXPECT_EQ(vault().forget_cloud_agent(*id).error(), VaultErrorKind::InvalidInput);
  // A revocation time in the agent row is enough to count as revoked. The cloud record stays, so
  // the agent is now listed as pending together with its relay id 7 until it is forgotten.
  ASSERT_TRUE(conn().exec(fmt::format("UPDATE agent SET revoked_at = 5 WHERE id = {}", *id).c_str()));
  EXPECT_EQ(*vault().pending_cloud_revocations(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{*id, 7}}));
  ASSERT_TRUE(vault().forget_cloud_agent(*id));
  EXPECT_TRUE(vault().pending_cloud_revocations()->empty());
  // Forgetting drops the cloud side only; the row in the agent table remains.
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT count(*) FROM agent WHERE id = {}", *id)), 1);
  EXPECT_TRUE(agent("successor", {}, 7));
  // Zero can't be an id and is refused as input, while the forgotten agent's id is well formed but
  // has no cloud record left.
  EXPECT_EQ(vault().cloud_agent_summary(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().cloud_agent_summary(*id).error(), VaultErrorKind::NotFound);
}

TEST_F(CloudRecordsTest, ResetRevokesCloudAgentsAndKeepsThePort) {
  ASSERT_TRUE(agent("one", {}, 1));
  ASSERT_TRUE(agent("two", {}, 2));
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeInt::Port, 50000));
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeInt::RouteOn, 1));
  ASSERT_TRUE(vault().set_cloud_node_team("team_1"));
  ASSERT_TRUE(vault().record_cloud_run({11, std::nullopt, 1, 100}));
  // The result is the number of agents revoked by this call, so a repeated reset succeeds and
  // reports 0.
  EXPECT_EQ(*vault().reset_cloud_node(), 2u);
  EXPECT_EQ(*vault().reset_cloud_node(), 0u);
  EXPECT_EQ(count("cloud_agent"), 0);
  EXPECT_EQ(count("cloud_run"), 0);
  auto setting = vault().cloud_node_setting();
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->port, 50000);
  EXPECT_FALSE(setting->route_on);
  EXPECT_FALSE(setting->team_id);
}

TEST_F(CloudRecordsTest, NodeSettingsGoThroughTheirOwnStatements) {
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeText::NodeOrigin, "https://node.example"));
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeOptionalInt::TailnetPort, 8443));
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeInt::TailnetOn, 1));
  auto setting = vault().cloud_node_setting();
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->node_origin, "https://node.example");
  EXPECT_EQ(setting->tailnet_port, 8443);
  EXPECT_TRUE(setting->tailnet_on);
  // The column checks of the table refuse values out of range, with a rollback.
  EXPECT_EQ(vault().update_cloud_node(cloud::NodeInt::Port, 80).error(), VaultErrorKind::Storage);
  EXPECT_EQ(vault().update_cloud_node(cloud::NodeText::NodeOrigin, "short").error(), VaultErrorKind::Storage);
  // One byte over kMaxTeamIdBytes (64). Team ids are checked before any statement runs, so the
  // error is InvalidInput, unlike the Storage errors above that come from the table.
  EXPECT_EQ(vault().set_cloud_node_team(std::string(65, 'a')).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_cloud_node_team("a.b").error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_cloud_node_team("a b").error(), VaultErrorKind::InvalidInput);
  ASSERT_TRUE(vault().update_cloud_node(cloud::NodeOptionalInt::TailnetPort, std::nullopt));
  EXPECT_FALSE(vault().cloud_node_setting()->tailnet_port);
  // Without a settings row, reading gives the default values and not an error.
  ASSERT_TRUE(conn().exec("DELETE FROM cloud_node"));
  EXPECT_EQ(*vault().cloud_node_setting(), cloud::CloudNodeSetting{});
}

TEST_F(CloudRecordsTest, ItemUidsAreStable) {
  const std::int64_t a = testing::add_custom(vault(), "a");
  const std::int64_t b = testing::add_custom(vault(), "b");
  const std::vector<std::int64_t> ids{a, b};
  auto first = vault().cloud_item_uids(ids);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].size(), 32u);
  EXPECT_EQ(*vault().cloud_item_uids(ids), *first);
  // Uids come back in the order of the ids passed in, so index 1 belongs to b.
  EXPECT_EQ(*vault().cloud_item_for_uid((*first)[1]), b);
  const std::int64_t c = testing::add_custom(vault(), "c");
  // The existing item comes first on purpose: the missing second one must fail the whole call and
  // leave no uid behind for c.
  const std::vector<std::int64_t> with_missing{c, c + 50};
  EXPECT_EQ(vault().cloud_item_uids(with_missing).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT count(*) FROM cloud_item WHERE item_id = {}", c)), 0);
}

TEST_F(CloudRecordsTest, RunsAndTheirDecisions) {
  EXPECT_EQ(vault().record_cloud_run({0, std::nullopt, 1, 1}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().end_cloud_run(99, 10, 0, 0, 0).error(), VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().record_cloud_run({5, std::nullopt, 1, 100}));
  ASSERT_TRUE(vault().end_cloud_run(5, 110, 2, 1, 0));
  EXPECT_EQ(query_int(conn(), "SELECT forwarded FROM cloud_run WHERE relay_run_id = 5"), 2);
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores, so the count is refused as input.
  EXPECT_EQ(vault().end_cloud_run(5, 110, std::uint64_t{1} << 63, 0, 0).error(), VaultErrorKind::InvalidInput);
  // Having no decision yet is a success with an empty value; only the agent id 0 on the next line
  // is an error.
  EXPECT_FALSE(*vault().newest_decision_id(1, 0));
  EXPECT_EQ(vault().newest_decision_id(0, 0).error(), VaultErrorKind::InvalidInput);
}

// Each call with arguments gets an invalid id on a locked vault, so the error shows which check
// runs first. Ending a run and asking for the newest decision report the lock; the agent summary
// and recording a run report the bad input. Callers can see this order, so moving a check changes
// behaviour.
TEST(CloudRecords, LockedVaultOrderOfChecks) {
  testing::TestVault tv;
  ASSERT_TRUE(tv.vault().lock());
  EXPECT_EQ(tv.vault().end_cloud_run(0, 0, 0, 0, 0).error(), VaultErrorKind::Locked);
  EXPECT_EQ(tv.vault().newest_decision_id(0, 0).error(), VaultErrorKind::Locked);
  EXPECT_EQ(tv.vault().cloud_agent_summary(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(tv.vault().record_cloud_run({0, std::nullopt, 1, 1}).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(tv.vault().cloud_agents().error(), VaultErrorKind::Locked);
}

}  // namespace
}  // namespace tovrel::vault
