// Moving a vault's team-relay copy into a store of the owner's hosted account, through the
// real app against the in-process relay and its account service on loopback: the vault
// syncs through a relay team first, the owner makes an account in Settings › Connect, and
// Settings › Vault › Sync offers the move. A move cut off after the copy reached the store
// keeps the team relay's copy working, says so, and is finished by "Try Again" or undone
// after the owner check.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "connect/store_account.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/settings/place.hpp"
#include "sync/state.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/account_window.hpp"
#include "vault/device_records/relay_device.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace store = tovrel::sync::relay::connect;
using namespace std::chrono_literals;

constexpr std::string_view kMoveButton = "Move the Relay Copy to Connect";

class RelayMoves : public tovrel::testing::AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    h_.emplace(testing::listed_deps());
    id_ = testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    auto code = service->team_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(app().relay_enable_new(id_, origin, std::move(*code), "Test Mac"), std::nullopt);
    ASSERT_TRUE(tasks_end());
    ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay) << app().status_text;
    sync_now();
    ASSERT_EQ(app().status_text, "Saved to the relay.");
    ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(*h_, "Ada"));
    ui::settings::open(app(), ui::settings::SettingsSection::Vault);
    h_->ui_frames(3);
  }
  void TearDown() override {
    h_.reset();
    AccountServiceTest::TearDown();
  }

  DesktopApp& app() { return h_->app(); }
  bool tasks_end() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      if (app().sync.running.empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void sync_now() {
    testing::retried_while_synced(app(), [&] { app().relay_sync_now(id_); }, [&] { return tasks_end(); });
  }
  void add(std::string_view title) {
    ASSERT_TRUE(app().session().with_vault([&](vault::Vault& v) { return v.add(vault::testing::custom_draft(std::string(title))); }));
  }
  fs::path state_path() { return tovrel::sync::state::folder(app().vaults.data_dir) / (id_ + ".json"); }
  fs::path move_file() { return store::move_path(state_path()); }
  std::shared_ptr<connect::session::AccountSession> session() { return app().account->live.session; }
  // The account's stores that hold this vault, as another computer of the account lists them.
  std::vector<store::StoreView> stores_of_vault() {
    std::vector<store::StoreView> found;
    const auto vault_id = app().session().with_vault([](vault::Vault& v) { return v.sync_identity(); });
    (void)session()->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      connect::StoreAccount hosted(a);
      if (auto listed = hosted.vault_stores()) {
        for (auto& s : *listed) {
          if (vault_id && *vault_id && s.vault_id == (*vault_id)->vault_id) found.push_back(s);
        }
      }
      return true;
    });
    return found;
  }
  // A move that a crash cut off right after the account store took the copy.
  void move_cut_off_after_the_push() {
    auto source = *app().relay_of(id_);
    tovrel::sync::RelayConfig c = source.config();
    c.relay_url = origin;
    c.state_path = c.state_dir / (id_ + ".relay-new.json");
    tovrel::sync::RelaySync target(c);
    const tovrel::sync::VaultSync same(source);
    tovrel::sync::SharedSlot access(app().owner.session.slot(), sync_worker::same_vault_check(same));
    auto state = **tovrel::sync::state::read(state_path());
    std::optional<store::StoreResult<std::string>> pushed;
    ASSERT_TRUE(session()->with_account<bool>([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
      connect::StoreAccount hosted(a);
      pushed = target.push_beside(access, hosted, state.vault_id, "Personal");
      return true;
    }));
    ASSERT_TRUE(*pushed) << pushed->error().text();
    ASSERT_FALSE(fs::exists(c.state_path));  // pushed beside, not turned on
    ASSERT_TRUE(source.write_move(store::MoveRecord{store::MoveStep::Pushed, state.vault_id, origin, **pushed,
                                                    *state.relay_url, *state.team_id}));
    h_->ui_frames(2);
  }

  std::optional<testing::DesktopHarness> h_;
  std::string id_;
};

TEST_F(RelayMoves, TheMoveButtonPutsTheVaultIntoTheAccountsStoreWhereItSyncsSignedByTheAccount) {
  ASSERT_TRUE(app().relay_can_move(id_));
  ASSERT_TRUE(h_->press(kMoveButton));
  ASSERT_TRUE(testing::frames_until_slow(*h_, [&] {
    auto link = app().vaults.registry->sync_link(id_);
    return app().sync.running.empty() && link && link->relay && link->relay->connect;
  })) << app().status_text;
  EXPECT_EQ(app().status_text.rfind("\u201cPersonal\u201d syncs through Tovrel Connect now. The copy on ", 0), 0u)
      << app().status_text;
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(app().relay_move_state(id_));

  // The vault's seat is the account's now, and its state names the account's key.
  auto state = **tovrel::sync::state::read(state_path());
  const auto saved = session()->account_state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(state.store_key, saved->public_key);
  EXPECT_EQ(state.relay_url, origin);
  auto seat = app().session().with_vault([](vault::Vault& v) { return v.relay_device(); });
  ASSERT_TRUE(seat && *seat && **seat);
  EXPECT_TRUE((***seat).from_account);

  // Changes go on syncing through the store, and another computer of the account finds the vault there.
  add("Mail");
  sync_now();
  ASSERT_TRUE(testing::frames_until_slow(*h_, [&] {
    auto now = tovrel::sync::state::read(state_path());
    return now && *now && (*now)->last_remote_version > state.last_remote_version;
  })) << app().status_text;
  const auto stores = stores_of_vault();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores.front().team_id, *state.team_id);
  EXPECT_EQ(stores.front().name, "Personal");

  // A vault that signs with the account key has nothing left to move.
  h_->ui_frames(2);
  EXPECT_FALSE(app().relay_can_move(id_));
  EXPECT_FALSE(h_->find(kMoveButton));
}

TEST_F(RelayMoves, AMoveCutOffAfterThePushKeepsTheRelayCopyWorkingAndTryAgainFinishesIt) {
  move_cut_off_after_the_push();
  const auto stopped = app().relay_move_state(id_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->first, 0);
  EXPECT_EQ(stopped->second.rfind("The copy is on Tovrel Connect, and the old copy is still on ", 0), 0u);
  EXPECT_TRUE(h_->find("Undo the Move\u2026"));
  EXPECT_FALSE(h_->find(kMoveButton));

  // Nothing is lost meanwhile: the team relay still takes this computer's changes.
  add("Mail");
  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");

  ASSERT_TRUE(h_->press("Try Again"));
  ASSERT_TRUE(testing::frames_until_slow(*h_, [&] {
    auto link = app().vaults.registry->sync_link(id_);
    return app().sync.running.empty() && link && link->relay && link->relay->connect;
  })) << app().status_text;
  EXPECT_FALSE(fs::exists(move_file()));
  // The store the cut-off move filled is the one the vault syncs through; its copy has "Mail".
  const auto stores = stores_of_vault();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores.front().team_id, (**tovrel::sync::state::read(state_path())).team_id);
  auto found = app().session().with_vault([](vault::Vault& v) { return v.search("Mail"); });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size(), 1u);
}

TEST_F(RelayMoves, UndoAfterTheOwnerCheckDeletesTheAccountsCopyAndTheVaultStaysOnTheRelay) {
  move_cut_off_after_the_push();
  const auto team = app().relay_of(id_)->pending_move()->team_id;
  ASSERT_TRUE(h_->press("Undo the Move\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(testing::frames_until_slow(*h_, [&] { return app().sync.running.empty() && !app().sync.undo_wait; }));
  ASSERT_TRUE(tasks_end());
  EXPECT_EQ(app().status_text, "The copy on Tovrel Connect is deleted. The vault syncs with the relay as before.");
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(app().relay_move_state(id_));
  for (const auto& s : stores_of_vault()) EXPECT_NE(s.team_id, team);

  const auto link = app().vaults.registry->sync_link(id_);
  ASSERT_TRUE(link && link->relay);
  EXPECT_FALSE(link->relay->connect);
  add("Mail");
  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find(kMoveButton));  // the move is offered again
}

TEST_F(RelayMoves, AMoveThatFailsBeforeTheCopyMovedLeavesTheRelayCopySyncingAsBefore) {
  const auto before = app().vaults.registry->sync_link(id_);
  service->stop();
  ASSERT_TRUE(h_->press(kMoveButton));
  ASSERT_TRUE(tasks_end());
  EXPECT_EQ(app().status_text.rfind("The relay copy did not move: ", 0), 0u) << app().status_text;
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(app().relay_move_state(id_));
  const auto after = app().vaults.registry->sync_link(id_);
  ASSERT_TRUE(after && after->relay);
  EXPECT_EQ(after->relay->team_id, before->relay->team_id);
  EXPECT_FALSE(after->relay->connect);

  ASSERT_TRUE(service->start());
  add("Mail");
  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");
}

TEST_F(RelayMoves, AResumedMoveWhoseStoreIsNotTheRecordedOneStopsAfterTheOldCopyAndOffersNoUndo) {
  auto source = *app().relay_of(id_);
  auto state = **tovrel::sync::state::read(state_path());
  ASSERT_TRUE(source.write_move(store::MoveRecord{store::MoveStep::OldDeleted, state.vault_id, origin, "t_elsewhere1",
                                                  *state.relay_url, *state.team_id}));
  h_->ui_frames(2);
  const auto stopped = app().relay_move_state(id_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::pair(1, std::string("The copy is on Tovrel Connect, and the old copy is deleted, but the sync "
                                               "with Tovrel Connect did not turn on yet. The vault is safe on this computer. "
                                               "Try again.")));
  EXPECT_FALSE(h_->find("Undo the Move\u2026"));

  ASSERT_TRUE(h_->press("Try Again"));
  ASSERT_TRUE(tasks_end());
  const std::string said =
      "The copy is on Tovrel Connect, and the old copy is deleted, but the sync with Tovrel Connect did not turn on: "
      "Tovrel Connect gave an answer that Tovrel does not accept. The vault is safe on this computer. Try again.";
  EXPECT_EQ(app().status_text, said);
  // The relay copy counts as gone: the vault keeps no link to it, and the record stays for the next try.
  EXPECT_FALSE(app().vaults.registry->sync_link(id_));
  EXPECT_FALSE(app().relay_of(id_));
  EXPECT_TRUE(fs::exists(move_file()));
  EXPECT_EQ(app().relay_move_state(id_), std::pair(1, said));
}

TEST_F(RelayMoves, AMoveThatCannotStartSaysWhyAndChangesNothing) {
  const struct {
    std::string_view what;
    std::function<void()> arrange;
    std::string_view status;
  } cases[] = {
      {"the vault is locked", [this] { app().lock_vault(); }, "Unlock the vault first."},
      {"the vault left the list", [this] { (void)app().vaults.registry->remove(id_); },
       "This vault is not in the list any more."},
  };
  for (const auto& c : cases) {
    c.arrange();
    app().relay_move_to_connect(id_);
    EXPECT_EQ(app().status_text, c.status) << c.what;
    // The settings row may be reading the relay's receipts meanwhile; no move starts.
    EXPECT_FALSE(app().relay_busy(id_, ui::sync::relay::Job::Move)) << c.what;
    EXPECT_FALSE(fs::exists(move_file())) << c.what;
  }
}

}  // namespace
}  // namespace tovrel::desktop
