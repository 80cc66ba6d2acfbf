/*
 * Exercises the hub's account vault stores end to end: applying queued device removals, closing
 * and reopening store files, and deleting a store. The first fixture seeds the directory with SQL
 * and then opens a hub on it; the second starts a hub, makes stores and starts again over the same
 * data. The removal queue lives in the directory while the revoked devices live in each store's
 * file, so the tests read both sides after each step.
 */
#include <gtest/gtest.h>

#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::hub {
namespace {

using testing::column;
using testing::HostedStores;
using testing::RelayDir;

class VaultStores : public RelayDir {
 protected:
  // Makes an ordinary team and then rewrites its directory row as an account store. The name
  // doubles as vault_id, which keeps two stores of the same account apart, and the limits are
  // replaced along with the kind.
  ids::TeamId vault_store(const std::string& name) {
    const auto made = add_team(name);
    const auto stored = TeamLimits::stored_json(TeamLimits::defaults(TeamKind::account), TeamKind::account);
    EXPECT_TRUE(on_directory("UPDATE team SET kind = 'account', account_id = 'acc_abcdefgh23', vault_id = '" + name + "', limits = '" + *stored +
                             "' WHERE id = '" + made.id.str() + "'"));
    return made.id;
  }
  // The row is due at once, because next_at equals created_at and no attempt is counted. The
  // function returns void because ASSERT_TRUE leaves through a bare return.
  void queue(const ids::TeamId& store, std::uint64_t device, std::uint64_t now) {
    ASSERT_TRUE(on_directory("INSERT INTO account_store_removal (team_id, store_device, device_id, created_at, attempts, "
                             "next_at) VALUES ('" + store.str() + "', " + std::to_string(device) + ", 'dev_phone', " +
                             std::to_string(now) + ", 0, " + std::to_string(now) + ")"));
  }
  // Shows each queued row as team:attempts:next_at, so one string comparison covers both the retry
  // count and the schedule.
  std::vector<std::string> queued(Hub& hub) {
    return column(*hub.directory().store(),
                  "SELECT team_id || ':' || attempts || ':' || next_at FROM account_store_removal ORDER BY team_id");
  }
};

TEST_F(VaultStores, RemovalsApplyToOpenStoresAndWaitForClosedOnes) {
  make_directory();
  const auto open_store = vault_store("Open");
  const auto resting = vault_store("Resting");
  ASSERT_TRUE(on_directory("UPDATE team SET state = 'suspended' WHERE id = '" + resting.str() + "'"));
  queue(open_store, 1, 1000);
  queue(resting, 1, 1000);
  // Well formed, but no team has this id, so the row can neither be applied nor wait for a store.
  queue(*ids::TeamId::parse("t_gonegonego"), 1, 1000);
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  Hub& hub = **opened;
  // Opening the store applied its queued removal already.
  EXPECT_EQ(column(*hub.team(open_store)->store(), "SELECT revoked_at IS NOT NULL FROM device"),
            std::vector<std::string>{"1"});
  // The suspended store's row and the unknown team's row are left.
  ASSERT_EQ(queued(hub).size(), 2u);

  auto first = hub.retry_store_removals(1000);
  ASSERT_TRUE(first) << first.error().message;
  // Dropping the unknown team's row does not count as an applied removal.
  EXPECT_EQ(*first, 0u);
  // The first failed attempt at 1000 waits 60 seconds; the second, at 1060, waits 120 and lands on
  // 1180.
  EXPECT_EQ(queued(hub), std::vector<std::string>{resting.str() + ":1:1060"});
  ASSERT_TRUE(hub.retry_store_removals(1060));
  EXPECT_EQ(queued(hub), std::vector<std::string>{resting.str() + ":2:1180"});

  ASSERT_TRUE(hub.resume(resting, 1200));
  EXPECT_TRUE(queued(hub).empty());
  // The newest audit row is the resume itself, so the revocation counted below was written before
  // it.
  EXPECT_EQ(column(*hub.team(resting)->store(), "SELECT action FROM audit ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"team_resumed"});
  EXPECT_EQ(column(*hub.team(resting)->store(), "SELECT count(*) FROM audit WHERE action = 'device_revoked'"),
            std::vector<std::string>{"1"});
}

TEST_F(VaultStores, AStoreClosedWhileIdleTakesItsRemovalAndIsDeleted) {
  make_directory();
  const auto store = vault_store("Store");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  Hub& hub = **opened;
  // Held below the team, as a late request's store handle would be.
  const store::StoreHandle held = hub.team(store)->store();
  // One file closed shows that the store had been open, so the retry below starts from a closed
  // one.
  ASSERT_EQ(held->close_files(), 1u);
  queue(store, 1, 2000);
  auto applied = hub.retry_store_removals(2000);
  ASSERT_TRUE(applied) << applied.error().message;
  // A store closed for idleness still takes its removal, unlike the suspended store in the test
  // above.
  EXPECT_EQ(*applied, 1u);
  EXPECT_TRUE(queued(hub).empty());
  (void)held->close_files();
  // The files were closed again just before, so this read has to reopen them and sees what was
  // really written to disk.
  EXPECT_EQ(column(*held, "SELECT revoked_at IS NOT NULL FROM device"), std::vector<std::string>{"1"});

  (void)held->close_files();
  ASSERT_TRUE(hub.delete_vault_store(store, "account:acc_abcdefgh23", 2001));
  EXPECT_FALSE(std::filesystem::exists(config().team_path(store)));
  // The late holder meets a failure, and no new file.
  EXPECT_EQ(column(*held, "SELECT count(*) FROM device"), std::vector<std::string>{"error"});
  EXPECT_FALSE(std::filesystem::exists(config().team_path(store)));
}

TEST_F(VaultStores, DeletingAStoreRemovesItsFileAndRows) {
  make_directory();
  const auto store = vault_store("Store");
  const auto team = add_team("Not a store").id;
  queue(store, 9, 5);
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  Hub& hub = **opened;
  // The outer result is the lookup's success and the inner optional is the account; an ordinary
  // team gives an empty optional, not an error.
  EXPECT_EQ(*hub.account_of_team(store), std::optional<std::string>("acc_abcdefgh23"));
  EXPECT_EQ(*hub.account_of_team(team), std::optional<std::string>());
  // Both refusals come before the real deletion, which must still find the store intact.
  EXPECT_EQ(hub.delete_vault_store(team, "account:acc_abcdefgh23", 10).error().message, "No such vault store.");
  EXPECT_EQ(hub.delete_team(store, false, 10).error().code, "conflict");  // never by the operator
  ASSERT_TRUE(hub.delete_vault_store(store, "account:acc_abcdefgh23", 10));
  EXPECT_FALSE(hub.team(store));
  EXPECT_FALSE(std::filesystem::exists(config().team_path(store)));
  EXPECT_TRUE(queued(hub).empty());
  // This audit row is kept in the directory, so it outlives the deleted store file, and it carries
  // the actor exactly as passed in.
  EXPECT_EQ(column(*hub.directory().store(), "SELECT actor FROM audit WHERE action = 'vault_store_deleted'"),
            std::vector<std::string>{"account:acc_abcdefgh23"});
}

TEST_F(HostedStores, AStartServesEveryStoreAndOpensEachOnItsFirstRequest) {
  ASSERT_TRUE(start());
  const auto first = make_store("0f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");
  const auto second = make_store("1f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");

  // The second start finds the stores already on disk, which is the case under test.
  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  const CoreHandle a = hub_->team(first);
  const CoreHandle b = hub_->team(second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Taking a team handle does not open its file; the first query does.
  EXPECT_FALSE(a->store()->is_open());
  EXPECT_FALSE(b->store()->is_open());

  EXPECT_EQ(column(*a->store(), "SELECT name FROM device"), std::vector<std::string>{"dev_laptop"});
  EXPECT_TRUE(a->store()->is_open());
  EXPECT_FALSE(b->store()->is_open());
  // Closed for idleness, it opens again.
  ASSERT_EQ(a->store()->close_files(), 1u);
  EXPECT_EQ(column(*a->store(), "SELECT count(*) FROM member"), std::vector<std::string>{"1"});
  // 24 MiB is 24 * 256 = 6144 pages of 4 KiB.
  EXPECT_EQ(a->store()->pages()->limit, 24u * 256u);  // the account store's cap, 24 MiB
}

TEST_F(HostedStores, QueuedRemovalsOpenOnlyTheirStoresAtStartAndAMissingFileFailsOnlyItsOwnRequests) {
  ASSERT_TRUE(start());
  const auto queued = make_store("0f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");
  const auto gone = make_store("1f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");
  const auto quiet = make_store("2f8e2a44-9c1b-4d6e-8a2f-3b5c7d9e1f20");
  // With next_at at 99999 the retry schedule cannot explain an applied removal.
  ASSERT_TRUE(exec(*hub_->directory().store(),
                   "INSERT INTO account_store_removal (team_id, store_device, device_id, created_at, attempts, next_at) "
                   "VALUES ('" + queued.str() + "', 1, 'dev_laptop', 100, 3, 99999)"));
  // The hub is closed and destroyed before the file is removed, so no open connection keeps the
  // deleted file alive.
  hub_->close_all();
  hub_.reset();
  std::filesystem::remove(settings().team_path(gone));

  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  // Applied at start although its retry was not due, as a start always did.
  EXPECT_TRUE(hub_->team(queued)->store()->is_open());
  EXPECT_EQ(column(*hub_->team(queued)->store(), "SELECT revoked_at IS NOT NULL FROM device"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(column(*hub_->directory().store(), "SELECT team_id FROM account_store_removal").empty());
  EXPECT_FALSE(hub_->team(quiet)->store()->is_open());

  const CoreHandle missing = hub_->team(gone);
  ASSERT_TRUE(missing);
  // The callback does nothing, so the failure can come only from opening the store.
  auto refused = missing->store()->with([](Connection&) -> RelayStatus { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The vault file does not exist.");
  // The refused open must not leave a new, empty database behind.
  EXPECT_FALSE(std::filesystem::exists(settings().team_path(gone)));
  EXPECT_EQ(column(*hub_->team(quiet)->store(), "SELECT count(*) FROM device"), std::vector<std::string>{"1"});

  // A suspended store takes its queued removal when it is resumed.
  ASSERT_TRUE(hub_->suspend(quiet, 200));
  // Queued after the suspension and not due until 99999, so the resume at 201 has to apply it
  // without regard to the schedule.
  ASSERT_TRUE(exec(*hub_->directory().store(),
                   "INSERT INTO account_store_removal (team_id, store_device, device_id, created_at, attempts, next_at) "
                   "VALUES ('" + quiet.str() + "', 1, 'dev_laptop', 200, 3, 99999)"));
  ASSERT_TRUE(hub_->resume(quiet, 201));
  EXPECT_EQ(column(*hub_->team(quiet)->store(), "SELECT revoked_at IS NOT NULL FROM device"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(column(*hub_->directory().store(), "SELECT team_id FROM account_store_removal").empty());
}

}  // namespace
}  // namespace tovrel_relay::server::hub
