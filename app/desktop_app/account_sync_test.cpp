// Sync through the hosted account's own vault store, driven headless through the real app:
// the owner makes an account in Settings › Connect against the account service of an
// in-process relay on loopback, picks "Tovrel Connect" in the vault's sync picker, and the
// vault syncs through the account's store, signed with the account's key.
#include <gtest/gtest.h>

#include <filesystem>

#include "connect/key_file.hpp"
#include "connect/store_account.hpp"
#include "sync/relay_client/account_store.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/settings/place.hpp"
#include "relay/serving/relay.hpp"
#include "sync/state.hpp"
#include "tests/support/account_join.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/account_window.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;

class AccountSync : public tovrel::testing::AccountServiceTest {};

// A Mac that joins the window's account as its own app would: a link of the window's
// account, its request, and the owner's confirmation on the window's account handle.
struct JoiningMac : testing::AccountDevice {
  void joins(connect::session::AccountSession& window, const std::string& origin, std::string_view name) {
    ASSERT_NO_FATAL_FAILURE(testing::join_account(
        origin, *keys, dir.path() / "account.json", name,
        [&](const testing::AccountStep& step) { return window.with_account<bool>(step); }, account));
  }
  // Whether the account's store of the vault lists this computer, so that it can take the copy.
  bool in_the_store() {
    tovrel::connect::StoreAccount hosted(*account);
    auto stores = hosted.vault_stores();
    return stores && stores->size() == 1u &&
           tovrel::sync::relay::connect::joined_from_store(hosted, stores->front()).has_value();
  }
};

// A window with an account of its own whose vault "Personal" was turned to sync through
// Tovrel Connect by a hand in its sync picker; the vault's id.
std::string syncing_through_connect(testing::DesktopHarness& h) {
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  h.frame();
  EXPECT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Ada"));
  ui::settings::open(app, ui::settings::SettingsSection::Vault);
  h.ui_frames(3);
  EXPECT_TRUE(h.click("Off"));
  EXPECT_TRUE(h.click("Tovrel Connect"));
  EXPECT_TRUE(testing::frames_until_slow(h, [&] {
    auto link = app.vaults.registry->sync_link(id);
    return app.sync.running.empty() && link && link->relay;
  })) << app.status_text;
  return id;
}

TEST_F(AccountSync, TheSyncPickerTurnsSyncOnThroughTheAccountsStoreAndTheVaultSyncsSignedByTheAccount) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  h.frame();
  ui::settings::open(app, ui::settings::SettingsSection::Vault);
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Off"));  // the vault's sync picker, before there is an account
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Tovrel Connect"));
  h.events().tap(ui::kit::Key::Escape);  // the menu closes with nothing picked
  h.ui_frames(2);

  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Ada"));
  ui::settings::open(app, ui::settings::SettingsSection::Vault);
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Off"));
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Tovrel Connect"));
  ASSERT_TRUE(testing::frames_until_slow(h, [&] {
    auto link = app.vaults.registry->sync_link(id);
    return app.sync.running.empty() && link && link->relay;
  })) << app.status_text;
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d syncs through Tovrel Connect. Your other devices of the account get "
                             "it in Settings \u203a Vault \u203a Sync \u203a Tovrel Connect, without a link code.");
  const auto link = app.vaults.registry->sync_link(id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_TRUE(link->relay->connect);
  EXPECT_EQ(link->relay->url, origin);

  // The sync thread's first round puts the vault's copy into the store under the account key.
  const fs::path state_path = tovrel::sync::state::folder(app.vaults.data_dir) / (link->state + ".json");
  ASSERT_TRUE(testing::frames_until_slow(h, [&] {
    auto state = tovrel::sync::state::read(state_path);
    return state && *state && (*state)->last_remote_version > 0;
  })) << app.status_text;
  const auto state = **tovrel::sync::state::read(state_path);
  const auto saved = app.account_screen()->live.session->account_state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(state.store_key, saved->public_key);
  EXPECT_EQ(state.store_account, saved->account_id);
  EXPECT_TRUE(app.relay_of(id)->uses_account_key());
}

TEST_F(AccountSync, AMacThatJoinsTheAccountGetsTheOpenVaultsStoreOnceTheAccountViewListsIt) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = syncing_through_connect(h);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(app.relay_of(id)->uses_account_key());

  // A second Mac joins the account after the store was made; the account view that next
  // lists it opens the store to it, well before the sync thread's next registration pass.
  JoiningMac second;
  auto& live = app.account_screen()->live;
  ASSERT_NO_FATAL_FAILURE(second.joins(*live.session, origin, "Home Mac"));
  live.refreshed_at.reset();  // the view is read again, as its periodic refresh does
  const std::string said = "\u201cPersonal\u201d is on Tovrel Connect for your other devices too. \u201cHome "
                           "Mac\u201d of your account can turn it on without a link code.";
  ASSERT_TRUE(testing::frames_until_slow(h, [&] { return app.status_text == said; })) << app.status_text;
  EXPECT_TRUE(second.in_the_store());
  EXPECT_FALSE(h.find("Tovrel adds your other devices to the copy on Tovrel Connect\u2026"));  // the task ended
}

// A vault whose rounds stopped while the account was signed out syncs at once when the
// account's signer is handed over again, not at the sync thread's next round.
TEST_F(AccountSync, AVaultThatStoppedSignedOutSyncsAtOnceWhenTheAccountsSignerComesBack) {
  testing::DesktopHarness h(testing::listed_deps());
  DesktopApp& app = h.app();
  const std::string id = syncing_through_connect(h);
  ASSERT_FALSE(HasFailure());

  const auto signed_out = sync_worker::UiStatus{sync_worker::UiStatus::Account{sync_worker::AccountState{}}};
  app.sync_set_status(id, signed_out);
  app.relay_share_connect();
  EXPECT_TRUE(app.relay_busy(id, ui::sync::relay::Job::SyncNow)) << "the round starts with the hand-over";
  ASSERT_TRUE(testing::frames_until_slow(h, [&] { return app.sync.running.empty(); })) << app.status_text;

  // Any other state leaves the rounds to the sync thread.
  app.sync_set_status(id, sync_worker::UiStatus{sync_worker::UiStatus::Pending{}});
  app.relay_share_connect();
  EXPECT_FALSE(app.relay_busy(id, ui::sync::relay::Job::SyncNow));
}

}  // namespace
}  // namespace tovrel::desktop
