/*
 * Takes two real teams on disk through suspension, draining, deletion, resumption and listing.
 * Work in flight is played by a held CoreHandle or by a set_team_work callback, which a second
 * thread ends after 300 ms while delete_team is waiting. Results are read back from the stores'
 * audit tables, from the directory's team table and from the presence of the team files.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;
using testing::RelayDir;
using tovrel::json::Json;

class TeamStates : public RelayDir {
 protected:
  // Both teams exist before the hub opens, so both are served from the start. The second one shows
  // that an operation on the first leaves its neighbour alone.
  void SetUp() override {
    make_directory();
    team = add_team("Platform").id;
    other = add_team("Design").id;
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub = *opened;
  }
  std::vector<std::string> directory_column(const std::string& sql) { return column(*hub->directory().store(), sql); }

  ids::TeamId team;
  ids::TeamId other;
  HubHandle hub;
};

TEST_F(TeamStates, ASuspendedTeamDrainsBeforeItIsDeleted) {
  CoreHandle request = hub->team(team);  // a request in flight holds the team
  ASSERT_TRUE(request);
  ASSERT_TRUE(hub->suspend(team, 500));
  EXPECT_FALSE(hub->team(team));
  EXPECT_TRUE(request->closed());
  EXPECT_EQ(hub->suspend(team, 501).error().message, "The team is suspended already.");
  // Read through the held handle, since the hub no longer hands out this Core.
  EXPECT_EQ(column(*request->store(), "SELECT action FROM audit ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"team_suspended"});

  // The limits of a draining team reach its Core too.
  directory::TeamLimitsUpdate update;
  update.fields[0] = 7;  // members
  auto changed = hub->limits(team, update, 502);
  ASSERT_TRUE(changed) << changed.error().message;
  // Suspension left this Core only in the draining map, so the new value shows that limits looked
  // there as well.
  EXPECT_EQ(request->limits().members, 7u);

  // Dropping the last handle makes the draining entry expire, and the next poll in delete_team
  // sees it. The main thread must not touch `request` after this point, because the reset runs on
  // the other thread without a lock.
  std::jthread finish([&request] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request.reset();
  });
  auto deleted = hub->delete_team(team, false, 503);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // False, since no connect key was asked to be freed.
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(std::filesystem::exists(config().team_path(team)));
  EXPECT_EQ(directory_column("SELECT count(*) FROM team WHERE id = '" + team.str() + "'"), std::vector<std::string>{"0"});
  EXPECT_EQ(hub->suspend(team, 504).error().code, "not_found");
  EXPECT_TRUE(hub->team(other));
}

TEST_F(TeamStates, ATeamWithWorkAboveTheHubDrainsWhenTheWorkEnds) {
  // The push worker's jobs hold a team as a request does, and only that team.
  std::atomic<bool> pushing = true;
  // Atomic because delete_team calls this on the test's thread while the other thread clears the
  // flag.
  hub->set_team_work([&](const ids::TeamId& id) { return id == team && pushing.load(); });
  ASSERT_TRUE(hub->suspend(team, 10));
  ASSERT_TRUE(hub->suspend(other, 10));
  // Returns without waiting, though the callback still reports work for the first team.
  EXPECT_TRUE(hub->delete_team(other, false, 11));
  std::jthread finish([&pushing] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pushing = false;
  });
  auto deleted = hub->delete_team(team, false, 12);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Already false here, which shows that delete_team returned only after the work had ended.
  EXPECT_FALSE(pushing.load());
  EXPECT_FALSE(std::filesystem::exists(config().team_path(team)));
}

TEST_F(TeamStates, DeleteRefusesAnActiveTeamAndATeamStillHeld) {
  EXPECT_EQ(hub->delete_team(team, false, 10).error().message,
            "Suspend the team first. Only a suspended team can be deleted.");
  // The team is active here too, but the check of the kind comes before the check of the state, so
  // this message wins.
  EXPECT_EQ(hub->delete_team(team, true, 10).error().message, "Only a Connect team has a connect key to free.");
  ASSERT_TRUE(hub->suspend(other, 10));
  // A held Core after ten seconds: the conflict, and nothing removed.
  CoreHandle stuck = hub->team(team);
  // The handle above has to be taken before this call, because a suspended team is no longer
  // handed out.
  ASSERT_TRUE(hub->suspend(team, 11));
  const auto refused = hub->delete_team(team, false, 12);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Requests of this team still run. Try again in a moment.");
  EXPECT_TRUE(std::filesystem::exists(config().team_path(team)));
  // The team that is still held does not stand in the way of another team's deletion.
  EXPECT_TRUE(hub->delete_team(other, false, 13));
}

TEST_F(TeamStates, AResumedTeamIsServedAgain) {
  EXPECT_EQ(hub->resume(team, 5).error().message, "The team is active already.");
  ASSERT_TRUE(hub->suspend(team, 6));
  ASSERT_TRUE(hub->resume(team, 7));
  // A new Core, not the one that suspend closed.
  const CoreHandle again = hub->team(team);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->closed());
  // Resuming also empties suspended_at; ifnull turns the NULL into text that can be compared.
  EXPECT_EQ(directory_column("SELECT state || ',' || ifnull(suspended_at, 'none') FROM team WHERE id = '" + team.str() + "'"),
            std::vector<std::string>{"active,none"});
  // Newest first. Both rows are in the same file, so the history carries over from the old Core to
  // the new one.
  EXPECT_EQ(column(*again->store(), "SELECT action FROM audit ORDER BY id DESC LIMIT 2"),
            (std::vector<std::string>{"team_resumed", "team_suspended"}));
}

// Every team here has its store closed, as idleness closes it, before each step.
TEST_F(TeamStates, ATeamWhoseStoreClosedWhileIdleIsBackedUpSuspendedResumedAndDeletedAsAnOpenOne) {
  // Only the files are closed; the Cores stay in the hub's map. A team that is suspended at that
  // moment has no Core there and is skipped.
  const auto close_both = [&] {
    for (const auto& id : {team, other}) {
      if (const CoreHandle core = hub->team(id)) {
        (void)core->store()->close_files();
        EXPECT_FALSE(core->store()->is_open());
      }
    }
  };
  close_both();
  const CoreHandle core = hub->team(team);
  ASSERT_TRUE(core);
  // Queued while the files are closed, so the row can land only if the store opens again for it.
  // flush() settles that before the next close, and the audit check further down finds the row
  // beneath the two later ones.
  core->audit().write_queued(*core->store(), 20, "relay", "queued_while_closed", std::nullopt, Json::object(), "lost");
  core->store()->flush();
  close_both();
  auto manifest = hub->backup(1781075103);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ((*manifest)["teams"], 2);
  close_both();
  auto ready = hub->readiness();
  ASSERT_TRUE(ready);
  // A store closed for idleness still counts as readable.
  EXPECT_EQ((*ready)["ready"], true);

  close_both();
  ASSERT_TRUE(hub->suspend(team, 21));
  close_both();
  ASSERT_TRUE(hub->resume(team, 22));
  const CoreHandle again = hub->team(team);
  ASSERT_TRUE(again);
  (void)again->store()->close_files();
  // The files were closed once more just above, so these rows come from disk through a fresh
  // opening.
  EXPECT_EQ(column(*again->store(), "SELECT action FROM audit ORDER BY id DESC LIMIT 3"),
            (std::vector<std::string>{"team_resumed", "team_suspended", "queued_while_closed"}));

  close_both();
  ASSERT_TRUE(hub->suspend(other, 23));
  auto deleted = hub->delete_team(other, false, 24);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(std::filesystem::exists(config().team_path(other)));
}

TEST_F(TeamStates, ListsEveryTeamWithItsFigures) {
  ASSERT_TRUE(hub->suspend(other, 9));
  auto infos = hub->team_infos(10);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  // Picked by id, so the test does not depend on the order of the listing.
  const Json open = (*infos)[0].row.id == team ? (*infos)[0].to_json() : (*infos)[1].to_json();
  const Json closed = (*infos)[0].row.id == team ? (*infos)[1].to_json() : (*infos)[0].to_json();
  EXPECT_EQ(open["open"], true);
  EXPECT_EQ(open["members"], 1);
  EXPECT_EQ(open["state"], "active");
  EXPECT_EQ(open["file_cap"], nullptr);  // an operator team has no cap
  EXPECT_GT(open["file_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(open["limits"]["members"], 50);
  EXPECT_EQ(closed["open"], false);
  // Null and not 0: nobody counted the members of a team that is not open.
  EXPECT_EQ(closed["members"], nullptr);
  EXPECT_EQ(closed["suspended_at"], 9);
  EXPECT_EQ(closed["state"], "suspended");

  auto ready = hub->readiness();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["ready"], true);
  ASSERT_EQ((*ready)["teams"].size(), 1u);  // only the active team
  EXPECT_EQ((*ready)["teams"][0], (Json{{"file_full", false}, {"id", team.str()}, {"readable", true}}));
  // With a capacity of 0 the comparison is 0 * 10 >= 0 * 8, so high_water is true although no
  // Connect team exists.
  EXPECT_EQ((*ready)["connect"], (Json{{"capacity", 0}, {"held", 0}, {"high_water", true}}));
}

}  // namespace
}  // namespace tovrel_relay::server::hub
