// The owner's route choices on a real vault, and the route problems the window explains.
#include <gtest/gtest.h>

#include "node/testing/node_fixture.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;

TEST(RouteProblems, SortStartFailuresForTheWindow) {
  for (const auto* quiet : {"route_off", "node_stopped", "vault_locked"}) {
    EXPECT_FALSE(RouteProblem::of(NodeError::make(quiet, "x"), 8443)) << quiet;
  }
  const auto taken = RouteProblem::of(NodeError::make("funnel_port_taken", "x"), 10000);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, RouteProblem::Kind::port_taken);
  EXPECT_FALSE(taken->can_switch) << "10000 is the other port already";
  EXPECT_TRUE(RouteProblem::of(NodeError::make("funnel_port_taken", "x"), 8443)->can_switch);
  const auto other = RouteProblem::of(NodeError::make("node_key", "the node master key is too short"), 8443);
  EXPECT_EQ(other->message, "the node master key is too short");

  struct Case {
    std::string message;
    std::optional<std::string> link;
  };
  const std::string console = "https://login.tailscale.com/admin/acls/file";
  const Case cases[] = {
      {"Funnel is not allowed. Open " + console + ".", console},
      {"Allow it (see " + console + "), then try again", console},
      {"See https://login.tailscale.com/" + std::string(300, 'a') + " or https://tailscale.com/kb/1223/funnel",
       "https://tailscale.com/kb/1223/funnel"},
      {"Ask your admin at https://evil.example/admin", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto problem = RouteProblem::of(NodeError::make("funnel_policy", c.message), 8443);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, RouteProblem::Kind::funnel_policy);
    EXPECT_EQ(problem->link, c.link) << c.message;
  }
}

TEST_F(NodeRuns, TheTailnetPortIsCheckedAndNoneMeansTheDefault) {
  for (const std::uint16_t port : {1023, 8443, 10000}) {
    auto refused = node_->set_tailnet_port(slot_, port);
    ASSERT_FALSE(refused) << port;
    EXPECT_EQ(refused.error().message, "Choose a port from 1024 to 65535, not 8443 or 10000.");
  }
  for (const std::uint16_t port : {1024, 65535}) {
    ASSERT_TRUE(node_->set_tailnet_port(slot_, port));
    EXPECT_EQ(locked([](vault::Vault& v) { return v.cloud_node_setting(); })->tailnet_port, port);
  }
  ASSERT_TRUE(node_->set_tailnet_port(slot_, std::nullopt));
  EXPECT_FALSE(locked([](vault::Vault& v) { return v.cloud_node_setting(); })->tailnet_port);
}

TEST_F(NodeRuns, RouteSwitchesNeedAnOpenVault) {
  slot_->vault.reset();
  EXPECT_EQ(node_->set_tailnet(slot_, true).error().message, "The vault is locked.");
  EXPECT_EQ(node_->set_tailnet_port(slot_, 9000).error().message, "The vault is locked.");
  EXPECT_EQ(node_->agents(slot_).error().message, "The vault is locked.");
}

}  // namespace
}  // namespace tovrel::node
