/*
 * Drives `Hub::connect_sweep` over whole team files, moving time forward only through its `now`
 * argument. One test takes a single idle team from a dry run through suspension to its archive and
 * deletion, beside two teams that must stay untouched. The other makes fifteen idle teams to show
 * how the action limit splits the work over two runs. Teams are set up before the hub is opened,
 * and results are read from the report, the directory's tables and the files.
 */
#include <gtest/gtest.h>

#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"
#include "relay/hub/team_creation.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;
using testing::column;
using testing::RelayDir;

constexpr std::uint64_t kDay = 86400;

class ConnectSweep : public RelayDir {
 protected:
  // A connect team on the preset (or, with `changed`, limits an operator raised).
  ids::TeamId connect_team(const std::string& name, bool changed = false) {
    // `add_team` does not make a connect team on the preset, so the row's kind and limits are
    // rewritten with SQL. This is done before `open_hub`, so the hub starts with the changed row.
    const auto made = add_team(name);
    auto limits = TeamLimits::defaults(TeamKind::connect);
    if (changed) limits.items = 5;
    const auto stored = TeamLimits::stored_json(limits, TeamKind::connect);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(on_directory("UPDATE team SET kind = 'connect', limits = '" + *stored + "' WHERE id = '" +
                             made.id.str() + "'"));
    return made.id;
  }
};

TEST_F(ConnectSweep, SuspendsAnIdleTeamThenArchivesAndDeletesIt) {
  make_directory();
  const auto idle = connect_team("Idle");
  const auto raised = connect_team("Raised", true);
  const auto own = add_team("Operator's own").id;
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  Hub& hub = **opened;
  // Day 40 with idle_days 30 puts the idle cutoff at 100 + 10 days = 864100, well after the teams
  // were made.
  const std::uint64_t later = 100 + 40 * kDay;

  // 0 and 3651 lie just outside the allowed range, one for each argument.
  EXPECT_EQ(hub.connect_sweep(0, 10, true, later).error().message, "idle_days must be 1 to 3650.");
  EXPECT_EQ(hub.connect_sweep(30, 3651, true, later).error().message, "delete_days must be 1 to 3650.");

  auto dry = hub.connect_sweep(30, 10, true, later);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->suspended, std::vector<ids::TeamId>{idle});
  // The dry run names the team but leaves it open and active.
  EXPECT_TRUE(hub.team(idle));
  EXPECT_EQ(column(*hub.directory().store(), "SELECT state FROM team WHERE id = '" + idle.str() + "'"),
            std::vector<std::string>{"active"});

  auto swept = hub.connect_sweep(30, 10, false, later);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->suspended, std::vector<ids::TeamId>{idle});
  // The suspended team can no longer be had from the hub. `raised` is kept by its changed limits
  // and `own` by its kind.
  EXPECT_FALSE(hub.team(idle));
  EXPECT_TRUE(hub.team(raised));
  EXPECT_TRUE(hub.team(own));
  EXPECT_EQ(column(*hub.directory().store(), "SELECT suspend_reason FROM team WHERE id = '" + idle.str() + "'"),
            std::vector<std::string>{"idle"});

  // Not before delete_days have passed since the suspension.
  auto early = hub.connect_sweep(30, 10, false, later + 9 * kDay);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->deleted.empty());
  // The team was suspended at `later`. After 9 days the delete cutoff is still a day before that;
  // after 10 it equals `later`, which is enough.
  auto deleting = hub.connect_sweep(30, 10, false, later + 10 * kDay);
  ASSERT_TRUE(deleting);
  EXPECT_EQ(deleting->deleted, std::vector<ids::TeamId>{idle}) << deleting->to_json().dump();
  EXPECT_FALSE(fs::exists(config().team_path(idle)));
  const fs::path archive = dir / "audit-archive" / (idle.str() + "-" + std::to_string(later + 10 * kDay) + ".db");
  // The copy opens with the relay's master key, not the team's own, so it can be read after the
  // team's row and key are gone.
  auto copy = store::Store::open_read_only(archive, "the relay's master key, long enough");
  ASSERT_TRUE(copy) << copy.error().message;
  // The row written when the team was made must have come along in the copy.
  EXPECT_EQ(column(**copy, "SELECT action FROM audit WHERE action = 'team_created'"),
            std::vector<std::string>{"team_created"});
  EXPECT_EQ(column(*hub.directory().store(), "SELECT count(*) FROM team WHERE id = '" + idle.str() + "'"),
            std::vector<std::string>{"0"});
  // Comparing the whole text fixes the order of the keys and the [] of empty lists.
  EXPECT_EQ(deleting->to_json().dump(),
            R"({"dry_run":false,"action_limit":10,"capped":false,"suspended":[],"deleted":[")" + idle.str() +
                R"("],"failed":[]})");
}

TEST_F(ConnectSweep, DoesAtMostTenActionsARun) {
  make_directory();
  std::vector<ids::TeamId> teams;
  {
    // The inner block ends before `open_hub`, so this directory is closed by the time the hub
    // opens it.
    auto directory = directory::Directory::open(config());
    ASSERT_TRUE(directory);
    auto preset = TeamLimits::defaults(TeamKind::connect);
    for (int i = 0; i < 15; ++i) {
      auto made = make_team_file_with_device(config(), "Idle", "owner", 100 + static_cast<std::uint64_t>(i), std::nullopt);
      ASSERT_TRUE(made) << made.error().message;
      std::array<std::uint8_t, 32> key_hash{};
      // Gives each team a key hash of its own.
      key_hash[0] = static_cast<std::uint8_t>(i);
      const ConnectChecks checks{key_hash, 100, 100, 100 + static_cast<std::uint64_t>(i)};
      std::optional<std::string> label;
      ASSERT_TRUE(register_connect_team(*directory, checks, made->id, "Idle", made->file_key.view(), preset, label));
      teams.push_back(made->id);
    }
  }
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  const std::uint64_t later = 100 + 40 * kDay;
  auto first = (*opened)->connect_sweep(30, 10, false, later);
  ASSERT_TRUE(first);
  // Ten suspensions use up the limit, and the eleventh row then sets `capped`.
  EXPECT_TRUE(first->capped);
  EXPECT_EQ(first->suspended, std::vector<ids::TeamId>(teams.begin(), teams.begin() + 10));  // the oldest first
  // The first ten are now suspended, but only since `later`, so they are passed over without
  // counting as actions. The other five stay below the limit.
  auto second = (*opened)->connect_sweep(30, 10, false, later);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->capped);
  EXPECT_EQ(second->suspended, std::vector<ids::TeamId>(teams.begin() + 10, teams.end()));
}

}  // namespace
}  // namespace tovrel_relay::server::hub
