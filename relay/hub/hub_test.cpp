/*
 * Checks what opening a hub makes of a data directory: which teams are served, how tokens find
 * them, who holds the directory's lock, and which files are tidied. The cases prepare the
 * directory with SQL, renames or stray files before the open, because that is when the hub is
 * expected to notice them. Problems with a single team are expected on stderr, while problems with
 * the whole directory come back as the error of the open. The last case needs no directory and
 * checks only the arithmetic of the file cap.
 */
#include "relay/hub/hub.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::RelayDir;

class HubOpening : public RelayDir {};

TEST_F(HubOpening, ServesEveryActiveTeamAndFindsItByToken) {
  make_directory();
  const auto ada = add_team("Platform");
  const auto bob = add_team("Design");
  const auto broken = add_team("Broken");
  const auto resting = add_team("Resting");
  // The state is changed in the directory database before the hub opens, so the team must be left
  // out from the start.
  ASSERT_TRUE(on_directory("UPDATE team SET state = 'suspended', suspended_at = 1 WHERE id = '" + resting.id.str() + "'"));
  { std::ofstream(config().team_path(broken.id), std::ios::trunc) << std::string(8192, 'x'); }

  ::testing::internal::CaptureStderr();
  // One unreadable team file must not fail the whole open, so the capture encloses this call and
  // the report is checked as text.
  auto hub = open_hub();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hub) << hub.error().message;
  EXPECT_NE(said.find("tovrel-relay: team " + broken.id.str() + " cannot be opened and is out of service: "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Suspend or delete it with `tovrel-relay admin`.\n"), std::string::npos);

  // Four teams were added; the broken and the suspended one are left out, which leaves 2.
  EXPECT_EQ((*hub)->all().size(), 2u);
  ASSERT_TRUE((*hub)->team(ada.id));
  EXPECT_FALSE((*hub)->team(broken.id));
  EXPECT_FALSE((*hub)->team(resting.id));
  EXPECT_EQ((*hub)->for_token(ada.owner_token), (*hub)->team(ada.id));
  EXPECT_EQ((*hub)->for_token(bob.owner_token), (*hub)->team(bob.id));
  EXPECT_FALSE((*hub)->for_token(resting.owner_token));
  // A token that is one character short must find nothing, so a matching prefix is not enough.
  EXPECT_FALSE((*hub)->for_token(ada.owner_token.substr(0, ada.owner_token.size() - 1)));
  EXPECT_FALSE((*hub)->for_token("tovrel_mbr_" + std::string(64, 'a')));  // no legacy team
  EXPECT_EQ((*hub)->team(ada.id)->kind(), TeamKind::operator_);
  (*hub)->close_all();
  EXPECT_TRUE((*hub)->team(ada.id)->closed());
}

TEST_F(HubOpening, GivesTokensWithoutTeamToTheLegacyTeam) {
  make_directory();
  const auto old = add_team("From before teams");
  // The update needs no WHERE because the directory holds just this one team.
  ASSERT_TRUE(on_directory("UPDATE team SET legacy = 1"));
  auto hub = open_hub();
  ASSERT_TRUE(hub);
  EXPECT_EQ((*hub)->for_token("tovrel_mbr_" + std::string(64, 'a')), (*hub)->team(old.id));
  EXPECT_EQ((*hub)->for_token("tovrel_agt_" + std::string(64, 'b')), (*hub)->team(old.id));
  // Having a legacy team does not open it to every token: one with this prefix still finds
  // nothing.
  EXPECT_FALSE((*hub)->for_token("tovrel_tcd_" + std::string(64, 'c')));
}

TEST_F(HubOpening, RefusesADirectoryWithoutRelayAndKeepsItUnlocked) {
  auto empty = open_hub();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "There is no relay in the data directory. Run `tovrel-relay init` first.");
  // Opened without O_CREAT, so this also proves that the refused open left the lock file behind.
  tovrel::files::UniqueFd lock(::open((dir / "relay.lock").c_str(), O_WRONLY));
  ASSERT_TRUE(lock.valid());
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // The lock belongs to this open descriptor, which lives to the end of the test, so it must be
  // released before the next open_hub.
  ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);

  { std::ofstream(dir / "team.db") << "old"; }
  auto old = open_hub();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message,
            "This data directory holds the vault of a relay from before teams. Run `tovrel-relay migrate` first.");
}

TEST_F(HubOpening, HoldsTheDataDirectoryUntilClosed) {
  make_directory();
  auto first = open_hub();
  ASSERT_TRUE(first);
  auto second = open_hub();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "conflict");
  EXPECT_EQ(second.error().message, "Another relay process uses this data directory. Stop it first.");
  (*first)->close_all();
  (*first)->close_all();
  // The handle `first` is still in scope here, so it is close_all, not destruction, that must free
  // the directory.
  EXPECT_TRUE(open_hub());
}

TEST_F(HubOpening, RemovesTeamFilesThatNoRowNamesAndFinishesMigrations) {
  make_directory();
  const auto kept = add_team("Kept");
  const auto moving = add_team("Moving");
  const auto teams = dir.path() / "teams";
  // Leaves the team as a migration stopped halfway would: its row exists, but its file still has
  // the temporary name.
  std::filesystem::rename(config().team_path(moving.id), teams / (moving.id.str() + ".db.migrating"));
  { std::ofstream(teams / "t_orphanedaa.db") << "x"; }
  { std::ofstream(teams / "t_orphanedaa.db-journal") << "x"; }
  { std::ofstream(teams / "notes.db") << "x"; }

  ::testing::internal::CaptureStderr();
  auto hub = open_hub();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hub);
  EXPECT_NE(said.find("tovrel-relay: finished the migration of team " + moving.id.str() + "\n"), std::string::npos);
  EXPECT_NE(said.find("tovrel-relay: removed the file of team t_orphanedaa: relay.db has no row for it"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(teams / "t_orphanedaa.db"));
  EXPECT_FALSE(std::filesystem::exists(teams / "t_orphanedaa.db-journal"));
  // No row names notes.db either, yet it must survive.
  EXPECT_TRUE(std::filesystem::exists(teams / "notes.db"));
  EXPECT_TRUE((*hub)->team(kept.id));
  EXPECT_TRUE((*hub)->team(moving.id));
}

TEST(TeamFileCap, FollowsKindAndLimits) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  TeamLimits bare;
  bare.members = 0;
  bare.items = 3;
  bare.question_bytes = 0;
  bare.feed_bytes = 0;
  bare.sync_bytes = 0;
  EXPECT_EQ(file_cap(TeamKind::connect, bare), 8 * MiB + 3 * 16 * 1024);
  TeamLimits two = bare;
  two.members = 2;
  two.sync_bytes = 1;
  // Two members and one sync byte raise the cap by 17 MiB together, to 25 MiB plus 48 KiB for the
  // three items.
  EXPECT_EQ(file_cap(TeamKind::connect, two), 8 * MiB + 3 * 16 * 1024 + MiB + 16 * MiB);
  EXPECT_EQ(file_cap(TeamKind::account, two), 25 * MiB);
  EXPECT_EQ(file_cap(TeamKind::operator_, two), std::nullopt);
  TeamLimits huge;
  huge.items = UINT64_MAX;
  // The items alone would overflow 64 bits at 16 KiB each; the cap must stop at the maximum and
  // not wrap to a small number.
  EXPECT_EQ(file_cap(TeamKind::connect, huge), UINT64_MAX);
}

}  // namespace
}  // namespace tovrel_relay::server::hub
