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

// Every maintenance of a pass reads before it writes, so a pass with nothing due commits no
// page: in the file's rollback journal a commit would shut the team's readers out meanwhile.
TEST_F(TeamMaintenancePass, APassWithNothingDueLeavesTheTeamFileAsItWas) {
  const std::uint64_t now = now_unix();
  make_directory();
  const auto made = add_team("Platform", now - 60);
  auto hub = open_hub();
  ASSERT_TRUE(hub) << hub.error().message;
  const auto path = (*hub)->config().team_path(made.id);
  maintain_teams(**hub, now);
  const std::string before = tovrel::testing::file_contents(path);
  for (const std::uint64_t later : {now + 5, now + 10, now + 15}) maintain_teams(**hub, later);
  EXPECT_TRUE(tovrel::testing::file_contents(path) == before) << "a pass with nothing due wrote to the team's file";
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
  (*hub)->close_all();
}

}  // namespace
}  // namespace tovrel_relay::server::http
