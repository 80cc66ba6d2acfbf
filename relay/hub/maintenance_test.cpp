/*
 * Runs the maintenance functions against a real directory and one real team file in a temporary
 * folder, then reads the tables back with SQL to see what each call left. The fixture makes both
 * stores anew for each test, but the team file has no row in the directory's team table. Tests of
 * suspension and limits therefore insert that row first with `insert_connect_team`. Every time is
 * a small number passed in as `now`, so no test waits for a clock. The last test uses the same
 * fixture for the audit of limit refusals.
 */
#include "relay/hub/maintenance.hpp"

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/hub/team_creation.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;
using testing::exec;

using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

// Plain stores in connect mode: quick to make, and a secret written to them would show
// in their bytes.
class Maintenance : public ::testing::Test {
 protected:
  // The config must be filled in before the directory and the team file are made from it. A failed
  // ASSERT here keeps the test body from running, so the tests dereference `directory` and `team`
  // without checking them.
  void SetUp() override {
    config.data_dir = dir.path();
    config.connect.connect_mode = true;
    config.connect.account_routes = true;
    auto d = directory::Directory::create(config);
    ASSERT_TRUE(d) << d.error().message;
    directory.emplace(std::move(*d));
    auto t = make_team_file_with_device(config, "Hosted", "owner", 100, NewDevice{"phone", std::vector<std::uint8_t>(65, 4)});
    ASSERT_TRUE(t) << t.error().message;
    team.emplace(std::move(*t));
  }

  // Members are destroyed in reverse order: the team and the directory close their files before
  // `dir` goes, and the two key variables stay unset until after that.
  ScopedEnv no_key{"TOVREL_RELAY_KEY", std::nullopt};
  ScopedEnv no_file{"TOVREL_RELAY_KEY_FILE", std::nullopt};
  TempDir dir;
  config::RelayConfig config;
  std::optional<directory::Directory> directory;
  std::optional<NewTeam> team;
};

// The delay is 60 << attempts: 60 << 5 is 1920, while 60 << 6 is 3840 and is cut to 3600. Attempts
// 7 and 8 show that it then stays at the hour.
TEST(RemovalDelay, RetriesWaitLongerUpToAnHour) {
  const std::int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (std::int64_t attempts = 0; attempts < 9; ++attempts) EXPECT_EQ(removal_delay(attempts), expected[attempts]);
}

// Follows one removal through its life: queued and due at 1000, failed twice with waits of 60 s
// and 120 s, then applied and gone.
TEST_F(Maintenance, ARemovalIsQueuedDueAtOnceAndSettledWithAGrowingDelay) {
  auto& d = *directory->store();
  const PendingRemoval removal{team->id.str(), 2, "dev_phone", 0};
  ASSERT_TRUE(d.tx([&](Connection& conn) -> RelayResult<int> {
    if (auto ok = queue_store_removal(conn, removal, 1000); !ok) return std::unexpected(ok.error());
    return 0;
  }));
  auto due = due_removals(*directory, 1000);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].device_id, "dev_phone");
  EXPECT_TRUE(*removal_pending(*directory, team->id.str(), 2, "dev_phone"));
  // The attempts argument is the count before this try. With 0 the delay is 60, so the row holds
  // attempts 1 and next_at 1000 + 60 = 1060.
  ASSERT_TRUE(settle_removal(*directory, false, team->id.str(), 2, 0, 1000));
  EXPECT_EQ(column(d, "SELECT attempts || ',' || next_at FROM account_store_removal"), std::vector<std::string>{"1,1060"});
  // One second before next_at the removal is not yet due, though its row is still there.
  EXPECT_TRUE(due_removals(*directory, 1059)->empty());
  // Now one attempt is already counted, so the delay doubles to 120 and next_at becomes 1060 + 120
  // = 1180.
  ASSERT_TRUE(settle_removal(*directory, false, team->id.str(), 2, 1, 1060));
  EXPECT_EQ(column(d, "SELECT next_at FROM account_store_removal"), std::vector<std::string>{"1180"});
  // `team_removals` takes no time: it lists the removal even while it waits for 1180.
  EXPECT_EQ(team_removals(*directory, team->id.str())->size(), 1u);
  // With `applied` true the row goes away, whatever the number of attempts before.
  ASSERT_TRUE(settle_removal(*directory, true, team->id.str(), 2, 2, 1180));
  EXPECT_FALSE(*removal_pending(*directory, team->id.str(), 2, "dev_phone"));
}

// Device 1 is the phone that the fixture put into the team file. The second call succeeds but
// changes nothing: revoked_at keeps 200 rather than 300, and no second audit row is written.
TEST_F(Maintenance, ARevocationIsAuditedOnce) {
  ASSERT_TRUE(revoke_in_store(*team->store, 1, 200, "dev_phone", *team->audit));
  ASSERT_TRUE(revoke_in_store(*team->store, 1, 300, "dev_phone", *team->audit));
  EXPECT_EQ(column(*team->store, "SELECT revoked_at FROM device"), std::vector<std::string>{"200"});
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM audit WHERE action = 'device_revoked'"),
            std::vector<std::string>{"1"});
}

// That no run key reaches a file is tested after real runs, in the relay's end-to-end tests.
TEST_F(Maintenance, ARestartEndsWaitingRuns) {
  // One run for each case: 1 still waits for a decision, 2 is ready, and 3 is already denied and
  // must stay as it is. The agent row comes first because the runs refer to it.
  ASSERT_TRUE(exec(*team->store,
                   "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'a', x'01', "
                   "1, 9999999999);"
                   "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, "
                   "created_at) VALUES (1, 1, 1, '[]', 'make', 'p', 60, '[]', '', 'pending', 1), (2, 1, 1, '[]', 'make', "
                   "'p', 60, '[]', '', 'ready', 1), (3, 1, 1, '[]', 'make', 'p', 60, '[]', '', 'denied', 1);"));
  ASSERT_TRUE(end_ready_runs(*team->store, *team->audit, 500));
  // The `coalesce` calls are needed because `||` with a NULL yields NULL for the whole string. The
  // waiting run gets a code and a decider; the ready run only changes its status.
  EXPECT_EQ(column(*team->store, "SELECT status || ',' || coalesce(code, '') || ',' || coalesce(decided_by, '') FROM run ORDER BY id"),
            (std::vector<std::string>{"ended,run_interrupted,revocation", "ended,,", "denied,,"}));
  // The two endings have different audit actions but the same restart reason. The denied run
  // leaves no row.
  EXPECT_EQ(column(*team->store, "SELECT action || ' ' || run_id || ' ' || detail FROM audit WHERE run_id IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{"run_interrupted 1 {\"reason\":\"restart\"}",
                                      "session_ended 2 {\"reason\":\"restart\"}"}));
  auto counts = team_counts(*team->store, 500);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->members, 1u);
  EXPECT_EQ(counts->agents, 1u);
  // The newest audit rows are those of `end_ready_runs`, written at 500.
  EXPECT_EQ(counts->last_audit_at, 500u);
  EXPECT_TRUE(*readiness(*team->store));
}

// Everything in this team dates from 100. Activity counts against idleness only when it is later
// than the cutoff, so 99 finds the team in use and 100 finds it idle.
TEST_F(Maintenance, AnIdleConnectTeamIsSuspendedUnlessOnlyReported) {
  auto& d = *directory->store();
  ASSERT_TRUE(d.with([&](Connection& conn) {
    return directory::insert_connect_team(conn, team->id, "Hosted", "", directory::TeamLimits::defaults(directory::TeamKind::connect), 100);
  }));
  auto early = suspend_idle(*directory, config, team->id, *team->store, 99, false, 1000);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  // A report gives the same answer as a real pass but must leave the row active, which the next
  // query checks.
  auto reported = suspend_idle(*directory, config, team->id, *team->store, 100, true, 1000);
  ASSERT_TRUE(reported);
  EXPECT_TRUE(*reported);
  EXPECT_EQ(column(d, "SELECT state FROM team"), std::vector<std::string>{"active"});
  auto suspended = suspend_idle(*directory, config, team->id, *team->store, 100, false, 1000);
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(*suspended);
  EXPECT_EQ(column(d, "SELECT state || ',' || suspend_reason || ',' || suspended_at FROM team"),
            std::vector<std::string>{"suspended,idle,1000"});
}

// The cutoff of 5000 is far past the creation at 100, so age alone would make the team idle. Each
// half of the test adds one thing that prevents it.
TEST_F(Maintenance, ATeamWithChangedLimitsOrASyncHeadIsNeverIdle) {
  auto& d = *directory->store();
  directory::TeamLimits changed = directory::TeamLimits::defaults(directory::TeamKind::connect);
  changed.members = 3;
  ASSERT_TRUE(d.with([&](Connection& conn) {
    return directory::insert_connect_team(conn, team->id, "Hosted", "", changed, 100);
  }));
  EXPECT_FALSE(*suspend_idle(*directory, config, team->id, *team->store, 5000, false, 5000));
  ASSERT_TRUE(exec(*team->store,
                   "INSERT INTO sync_head VALUES (1, 'v', x'00', 1, x'00', x'00', 1, 1, 'h', x'00', 1)"));
  // Calls the idle test directly: through `suspend_idle` the changed limits would already give
  // false and hide the effect of the sync head.
  auto idle = team->store->with([](Connection& conn) { return team_is_idle(conn, 0, 5000); });
  EXPECT_FALSE(*idle);
}

TEST_F(Maintenance, ALimitsChangeOfAClosedTeamOpensItsFileForTheAudit) {
  auto& d = *directory->store();
  ASSERT_TRUE(d.with([&](Connection& conn) {
    return directory::insert_connect_team(conn, team->id, "Hosted", "", directory::TeamLimits::defaults(directory::TeamKind::connect), 100);
  }));
  // Dropping the handle matches the `std::nullopt` passed below, so `change_limits` has to open
  // the team file itself.
  team->store.reset();  // closed
  directory::TeamLimitsUpdate update;
  // Field 0 is the members limit, as the check of `changed->members` shows.
  update.fields[0] = 4;
  auto changed = change_limits(*directory, config, team->id, update, std::nullopt, 700);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->members, 4u);
  auto reopened = store::Store::open_team_plain(config.team_path(team->id), config);
  ASSERT_TRUE(reopened);
  // The change must be found once in each store: in the team's own audit, read from the reopened
  // file, and in the directory's audit.
  EXPECT_EQ(column(**reopened, "SELECT count(*) FROM audit WHERE action = 'limits_changed'"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(d, "SELECT count(*) FROM audit WHERE action = 'limits_changed'"), std::vector<std::string>{"1"});
  // The id is well formed, so it parses, but no team has it. The error must come from the lookup.
  auto unknown = change_limits(*directory, config, *ids::TeamId::parse("t_zzzzzzzzzz"), update, std::nullopt, 700);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  // Field 0 is still set from before, so this update carries two fields and is refused as a whole.
  update.fields[8] = 9;
  EXPECT_FALSE(change_limits(*directory, config, team->id, update, std::nullopt, 700));
}

// The id has a device row and a pending removal but no team row, so the deletion must succeed
// without one.
TEST_F(Maintenance, DeletingAVaultStoreClearsItsDirectoryRows) {
  auto& d = *directory->store();
  ASSERT_TRUE(exec(d, "INSERT INTO account_store_device VALUES ('t_aaaaaaaaaa', 'dev', 'acc', 1, 1);"
                      "INSERT INTO account_store_removal VALUES ('t_aaaaaaaaaa', 2, 'dev2', 1, 0, 1);"));
  auto row = delete_vault_store(*directory, *ids::TeamId::parse("t_aaaaaaaaaa"), "account:acc", 9);
  ASSERT_TRUE(row);
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(column(d, "SELECT (SELECT count(*) FROM account_store_device) + (SELECT count(*) FROM account_store_removal)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(column(d, "SELECT actor FROM audit WHERE action = 'vault_store_deleted'"), std::vector<std::string>{"account:acc"});
}

}  // namespace
}  // namespace tovrel_relay::server::hub

namespace tovrel_relay::server::hub {
namespace {

// The window runs from the last audited refusal. 100 is written, 105 and 109 fall inside it, and
// 110 is exactly ten seconds later and is written again.
TEST_F(Maintenance, LimitRefusalsAreAuditedOncePerTenSeconds) {
  LimitRefusals refusals;
  // `refusals` lives outside the lambda because it has to remember the last audited time from one
  // call to the next.
  const auto refuse = [&](std::uint64_t now) {
    return team->store->with([&](Connection& conn) {
      return refusals.limit_error_every(conn, *team->audit, now, "requests_per_minute", kLimitAuditSeconds);
    });
  };
  // The caller gets the full error for every refusal; only the audit row is held back.
  for (std::uint64_t now : {100, 105, 109}) {
    const auto error = refuse(now);
    EXPECT_EQ(error.code, "team_limit");
    EXPECT_EQ(error.message, "The team's requests_per_minute limit is reached.");
  }
  EXPECT_EQ(column(*team->store, "SELECT count(*) FROM audit WHERE action = 'limit_reached'"), std::vector<std::string>{"1"});
  (void)refuse(110);
  // Listing the times shows which refusals were written, which a count of 2 would not.
  EXPECT_EQ(column(*team->store, "SELECT group_concat(at) FROM audit WHERE action = 'limit_reached'"),
            std::vector<std::string>{"100,110"});
}

}  // namespace
}  // namespace tovrel_relay::server::hub
