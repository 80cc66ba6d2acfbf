// Remote agents added, listed and revoked through the app's node, on a real vault and the
// in-process relay.
#include <gtest/gtest.h>

#include "node/testing/node_fixture.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;

TEST(RemoteAgentNames, AreCleanedAndMadeUniqueWithoutRegardToCase) {
  const std::vector<std::string> taken = {"Deploy bot", " deploy bot 2 "};
  // Case and outer spaces are ignored when comparing, so both the plain name and number 2 are
  // taken and 3 is the first free one. The new name keeps its own capitals.
  EXPECT_EQ(unique_name(taken, "DEPLOY BOT"), "DEPLOY BOT 3");
  // A zero-width space between blanks cleans to nothing, which brings in the fallback name.
  EXPECT_EQ(unique_name(taken, " \u200b "), "MCP client");
  const std::string long_name(64, 'a');
  // The suffix counts toward the limit of 64 bytes: 62 letters plus the two bytes of " 2".
  EXPECT_EQ(unique_name({long_name}, long_name), std::string(62, 'a') + " 2");
  // A cut never splits a character: 21 three-byte letters and one byte more.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "\u20ac";
    return s;
  }();
  // The input is 22 × 3 = 66 bytes. The 22nd letter would pass 64, so it is dropped whole and 21 ×
  // 3 = 63 remain.
  EXPECT_EQ(clean_name(wide).size(), 63u);
}

// The refusals run while the route is still off, which also shows that lifetime and name are
// checked before the route.
TEST_F(NodeRuns, AddingARemoteAgentStartsTheNodeAndGivesATokenThatReachesIt) {
  // The nearest values outside the range on either side; the accepted calls further down use its
  // two ends, 365 and 1.
  for (const std::uint32_t days : {0u, 366u}) {
    auto refused = node_->add_remote_agent(slot_, broker_, "ci", days);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The token lifetime is 1 to 365 days.");
  }
  auto unnamed = node_->add_remote_agent(slot_, broker_, " \u200b ", 30);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "Name the remote agent.");
  // Lifetime and name are valid here, so only the route is left to refuse the call.
  auto off = node_->add_remote_agent(slot_, broker_, "ci", 30);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, "route_off");
  EXPECT_FALSE(node_->is_running());

  ASSERT_TRUE(node_->set_route(slot_, true));
  auto added = node_->add_remote_agent(slot_, broker_, "ci", 365);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(node_->is_running());
  EXPECT_EQ(added->mcp_url, "https://mac.tail1.ts.net:8443/mcp");
  // The new token is accepted by the relay, yet lists no items, since none were chosen for this
  // agent.
  EXPECT_EQ(call(added->token.view(), http::HttpMethod::Get, "/v1/access")["items"].size(), 0u) << last_body_;
  EXPECT_EQ(rows("operation = 'remote agent connected' AND reason = 'Added with tovrel agents add-remote: a token for "
                 "365 days. ci sees no credential until you choose some, and every run asks you.'"),
            1);
  EXPECT_EQ(rows("reason LIKE '%" + std::string(added->token.view()) + "%'"), 0) << "no token in the log";

  // Differs from the first agent's name only in case, so it gets a number.
  auto second = node_->add_remote_agent(slot_, broker_, "CI", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "CI 2");

  auto views = node_->agents(slot_);
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].id, added->id);
  EXPECT_TRUE((*views)[0].uses_token);
  EXPECT_EQ((*views)[0].token_expires_at, static_cast<std::int64_t>(added->expires_at));
  ASSERT_TRUE((*views)[0].access);
  EXPECT_TRUE((*views)[0].access->token_live);
  EXPECT_FALSE((*views)[0].live);

  node_->stop_running();
  views = node_->agents(slot_);
  ASSERT_TRUE(views);
  EXPECT_FALSE((*views)[0].access) << "a stopped node says nothing";
}

// With the node running, one call goes through both halves: the vault's revocation and the node's
// confirmation.
TEST_F(NodeRuns, ARevokedAgentLosesItsTokenAtOnceAndItsRecordOnceTheNodeAgrees) {
  start();
  const auto token = add_agent();
  // An id that belongs to no agent is refused, and the real agent stays for the next step.
  auto missing = node_->revoke_agent(slot_, vault_agent_ + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such cloud agent.");

  ASSERT_TRUE(node_->revoke_agent(slot_, vault_agent_));
  // Checked without waiting, as the node has dropped the token by the time the call returns.
  EXPECT_EQ(access_status(token), 401);
  EXPECT_TRUE(locked([](vault::Vault& v) { return v.cloud_agents(); })->empty());
  // Nothing is pending because the node's agreement let the vault forget the record.
  EXPECT_TRUE(locked([](vault::Vault& v) { return v.pending_cloud_revocations(); })->empty());
  EXPECT_EQ(rows("operation = 'agent disconnected' AND reason = 'You disconnected ci. Its token stops working, and it "
                 "must connect again and be allowed.'"),
            1);
}

// With no node to ask, the call still succeeds and leaves one pending revocation, which the next
// start delivers and clears.
TEST_F(NodeRuns, AnAgentRevokedWhileTheNodeIsStoppedGoesFromTheNodeAtItsNextStart) {
  start();
  const auto token = add_agent();
  node_->stop_running();
  ASSERT_TRUE(node_->revoke_agent(slot_, vault_agent_));
  EXPECT_EQ(locked([](vault::Vault& v) { return v.pending_cloud_revocations(); })->size(), 1u);

  start();
  EXPECT_TRUE(locked([](vault::Vault& v) { return v.pending_cloud_revocations(); })->empty());
  EXPECT_EQ(access_status(token), 401);
}

TEST_F(NodeRuns, TheNodeMayRunOnlyForAnOpenVaultThatWantsARoute) {
  EXPECT_FALSE(locked([&](vault::Vault& v) { return node_->may_run_here(v); }));
  // The tailnet setting alone is enough; the public route stays off in this test.
  ASSERT_TRUE(node_->set_tailnet(slot_, true));
  const auto epoch = locked([&](vault::Vault& v) { return node_->may_run_here(v); });
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, locked([](vault::Vault& v) { return v.epoch(); }));
}

}  // namespace
}  // namespace tovrel::node
