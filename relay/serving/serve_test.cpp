#include "relay/serving/serve.hpp"

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::http {
namespace {

class TeamMaintenancePass : public hub::testing::RelayDir {};

TEST_F(TeamMaintenancePass, OperatorTeamsEveryPassIdleHostedTeamsOnceAMinute) {
  make_directory();
  const auto made = add_team("Platform");
  auto hub = open_hub();
  ASSERT_TRUE(hub) << hub.error().message;
  auto operator_team = (*hub)->team(made.id);
  ASSERT_TRUE(operator_team);

  auto id = ids::TeamId::generate();
  ASSERT_TRUE(id);
  auto file = store::Store::create_team((*hub)->config().team_path(*id), "a key of the hosted team's store");
  ASSERT_TRUE(file) << file.error().message;
  auto hosted = (*hub)->register_team(*id, std::move(*file), directory::TeamLimits{}, TeamKind::connect);
  ASSERT_TRUE(hosted) << hosted.error().message;

  maintain_teams(**hub, 1000);
  EXPECT_EQ(operator_team->last_maintained().load(), 1000u);
  EXPECT_EQ((*hosted)->last_maintained().load(), 1000u);
  maintain_teams(**hub, 1010);
  EXPECT_EQ(operator_team->last_maintained().load(), 1010u);
  EXPECT_EQ((*hosted)->last_maintained().load(), 1000u) << "no request since its last pass";
  (*hosted)->last_request().store(1020);
  maintain_teams(**hub, 1030);
  EXPECT_EQ((*hosted)->last_maintained().load(), 1030u) << "a request since its last pass";
  maintain_teams(**hub, 1090);
  EXPECT_EQ((*hosted)->last_maintained().load(), 1090u) << "a minute after its last pass";
  (*hub)->close_all();
}

}  // namespace
}  // namespace tovrel_relay::server::http
