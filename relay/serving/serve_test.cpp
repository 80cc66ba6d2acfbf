#include "relay/serving/serve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

class HostedMaintenance : public hub::testing::HostedStores {
 protected:
  // Passes at `at`, and whether each left the store's file closed and its pass time as `maintained`.
  void pass(const CoreHandle& store, std::uint64_t at, std::uint64_t maintained, const char* why) {
    maintain_teams(*hub_, at);
    EXPECT_EQ(store->last_maintained().load(), maintained) << why << " (at " << at << ")";
    EXPECT_FALSE(store->store()->is_open()) << why << " (at " << at << ")";
  }
};

// A hundred thousand idle stores must not be opened once a minute each: a closed store that
// its last pass found quiet waits for a request, a write or something that comes due.
TEST_F(HostedMaintenance, AClosedQuietVaultStoreStaysClosedUntilARequestAWriteOrTimedWorkMakesItDue) {
  ASSERT_TRUE(start());
  const auto id = make_store("0f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");
  ASSERT_TRUE(start());
  const CoreHandle store = hub_->team(id);
  ASSERT_TRUE(store);
  pass(store, 1000, 0, "unopened since the start");
  pass(store, 1100, 0, "still unopened");

  ASSERT_TRUE(hub::testing::exec(*store->store(), "UPDATE device SET name = 'Laptop'"));
  (void)store->store()->close_files();
  pass(store, 1200, 1200, "written since");
  pass(store, 1300, 1200, "quiet after its pass");
  store->last_request().store(1310);
  pass(store, 1320, 1320, "a request since");

  // Work that comes due with time keeps the minute's pass going.
  const auto upload = settings().sync_dir(id) / "7.00112233aabbccdd.tmp";
  std::filesystem::create_directories(upload.parent_path());
  std::ofstream(upload) << "part of an upload";
  store->last_request().store(1330);
  pass(store, 1335, 1335, "a request since");
  pass(store, 1340, 1335, "less than a minute");
  pass(store, 1400, 1400, "an upload's file left");
  std::filesystem::remove(upload);
  ASSERT_TRUE(hub::testing::exec(*store->store(),
                                 "INSERT INTO device_link (member_id, code_hash, made_by_device, created_at, expires_at) "
                                 "VALUES (1, x'01', 1, 1400, 1500)"));
  (void)store->store()->close_files();
  pass(store, 1410, 1400, "less than a minute");
  pass(store, 1460, 1460, "a minute after its last pass");
  pass(store, 1520, 1520, "a link that expires");
  ASSERT_TRUE(hub::testing::exec(*store->store(), "DELETE FROM device_link"));
  (void)store->store()->close_files();
  pass(store, 1580, 1580, "a minute after its last pass");
  pass(store, 1700, 1580, "quiet again");
}

}  // namespace
}  // namespace tovrel_relay::server::http
