// A relay copy that this computer refuses, through the real app against the relay on loopback:
// the relay comes back from a backup and serves an older copy than the one this computer took;
// the vault's settings offer "Use the relay copy…", its sheet merges that copy and uploads
// the result, and relay sync goes on without losing what only this computer had. Replacing the
// relay copy uploads this computer's vault over it instead. The refusals start no task. A Mac
// that the team removed is told so, and turning relay sync off keeps its vault. The vault's
// row reads the relay's receipts every 15 seconds, offers to sync through Tovrel Connect again
// after its store was deleted, and retries a device-list check that waits too long, with the
// account read again at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/desktop_app/vault_registry.hpp"
#include "common/codec.hpp"
#include "relay/records_api/links.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/head.hpp"
#include "connect/share/status.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"
#include "sync/folder_sync.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, a relay that listens on a real port, and an unlocked
// vault that already joined the relay and synced once, so a test starts from a saved copy on both
// sides. Results of app calls arrive through tasks: start the call, wait with tasks_end, and only
// then read status_text or the registry.
class RelayCopies : public ::testing::Test {
 protected:
  void start_relay() { ASSERT_TRUE(relay_->start()) << relay_->error().value_or(""); }
  void stop_relay() { relay_->stop(); }
  // Gets to a synced vault in a fixed order: the relay must run before it can give a team code and
  // an origin, and the vault must be open and unlocked before relay sync is turned on with them.
  // The last sync gives every test the same starting status.
  void SetUp() override {
    relay_.emplace(testing::OnRealPort{}, dir_.path() / "relay");
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    origin_ = relay_->origin();
    auto code = relay_->team_code();
    ASSERT_TRUE(code);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    h_.emplace(testing::listed_deps());
    // The app reads the harness's clocks, which start at the real time here. Tests that need time
    // to pass move them with advance instead of sleeping.
    h_->clocks().set_unix_seconds(now);
    id_ = testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    // No value back means only that the app accepted the call. The link to the relay is there once
    // the tasks end, which is why the registry is asked after the wait.
    ASSERT_EQ(app().relay_enable_new(id_, origin_, std::move(*code), "Test Mac"), std::nullopt);
    ASSERT_TRUE(testing::tasks_end(*h_));
    ASSERT_TRUE(app().vaults.registry->sync_link(id_)->relay) << app().status_text;
    sync_now();
    ASSERT_EQ(app().status_text, "Saved to the relay.");
  }
  // The app goes first, while the relay still exists. GoogleTest calls this even when SetUp
  // stopped at a failed assertion, and resetting an empty optional does nothing.
  void TearDown() override {
    h_.reset();
    relay_.reset();
  }

  DesktopApp& app() { return h_->app(); }
  // The step may run more than once, so it is passed on as a plain reference and never moved from.
  // A step must not use up anything it captures.
  template <class F>
  void retried(F&& step) {
    testing::retried_while_synced(app(), step, [&] { return testing::tasks_end(*h_); });
  }
  // Checks no outcome itself, because a refused round is the expected result in some tests. Read
  // status_text, relay_refuses_copy or relay_removed after it.
  void sync_now() {
    retried([&] { app().relay_sync_now(id_); });
  }
  bool has(std::string_view title) { return testing::has_item(app(), title); }
  // The relay saves its state with the copy of "Personal" that has no "Mail"; "Mail" is
  // added and synced; then the relay comes back from that state.
  void relay_back_from_a_backup() {
    // The folder must not exist yet, as fs::copy fails on files that are already there. Call this
    // helper once per test.
    const fs::path saved = dir_.path() / "saved";
    // The relay is stopped around each copy of its data directory, so no file changes while it is
    // read or replaced.
    stop_relay();
    fs::copy(relay_->config().data_dir, saved, fs::copy_options::recursive);
    start_relay();
    // From here the computer is ahead: its vault and, after the sync, its recorded state include
    // "Mail", while the saved directory still ends one upload earlier.
    ASSERT_TRUE(app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); }));
    sync_now();
    ASSERT_EQ(app().status_text, "Saved to the relay.");
    stop_relay();
    // The newer data has to go completely before the copy: left in place, it would make the copy
    // fail on existing files or mix two states of the relay.
    fs::remove_all(relay_->config().data_dir);
    fs::copy(saved, relay_->config().data_dir, fs::copy_options::recursive);
    start_relay();
    // This round meets a copy older than the one this computer took, and the refusal it ends in is
    // the starting point of the tests that call this helper.
    sync_now();
    ASSERT_TRUE(app().relay_refuses_copy(id_)) << app().status_text;
  }
  // Reads the state file on disk, so it shows what a sync recorded there. A failed read, a missing
  // state and a state without a head all give no value.
  std::optional<std::string> synced_head() {
    auto state = sync::state::read(app().relay_of(id_)->config().state_path);
    return state && *state ? (*state)->last_head_sha256 : std::nullopt;
  }

  // A second Mac joins the team through a link of this one, confirmed after the owner check.
  void second_mac_joins() {
    // The second Mac is no second app: it is a fresh device key and one HTTP request to the relay.
    // That is enough for the team to have another member, but this member never syncs.
    retried([&] { app().relay_add_mac_start(id_); });
    ASSERT_TRUE(app().sync.add && app().sync.add->link) << app().sync.add->error.value_or("");
    const std::string& link = app().sync.add->link->link;
    auto key = *sync::relay_crypto::DeviceKey::generate();
    // Only the part after '#' is sent: a link ending in "#abc" gives "abc". Without a '#', find
    // returns npos, npos + 1 wraps to 0, and the whole link would be sent.
    auto request = sync::relay::json_request(
        "POST", "/v1/devices/link", nullptr,
        tovrel_relay::api::LinkRequestRef{link.substr(link.find('#') + 1), "Work Mac", key.public_key_b64()});
    ASSERT_TRUE(request);
    ASSERT_TRUE(sync::relay::call<json::Json>(*sync::relay_http::RelayUrl::parse(origin_), *request));
    retried([&] { app().relay_add_mac_poll(); });
    ASSERT_EQ(app().sync.add->requests.size(), 1u);
    // A copy, not a reference, since the confirmation below runs tasks that may change the list it
    // came from.
    const auto asked = app().sync.add->requests[0];
    // The owner proof is issued inside the step, so a repeated step carries a new one. It names
    // the same device name, key and request id as the request being confirmed, and it needs the
    // epoch of an unlocked session.
    retried([&] {
      app().relay_confirm_link(
          id_, asked.id,
          auth::OwnerProof::issue(
              auth::act::AddSyncDevice{asked.device_name, codec::base64url_encode(asked.public_key), asked.id},
              auth::CheckMethod::Passphrase, *app().session().epoch()));
    });
    ASSERT_EQ(app().status_text, "Added. Work Mac receives the vault now.");
    app().relay_sheet_closed();
  }

  // Declared first and so destroyed last: the relay's data and the saved copy live in it.
  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  std::string origin_;
  std::optional<testing::DesktopHarness> h_;
  std::string id_;
};

TEST_F(RelayCopies, TheOwnerTakesTheOlderRelayCopyFromTheSettingsAndKeepsWhatOnlyThisMacHad) {
  ASSERT_NO_FATAL_FAILURE(relay_back_from_a_backup());
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  // With the ellipsis this is the button in the settings, which opens the sheet. The same words
  // without it, pressed below, are the sheet's own action.
  ASSERT_TRUE(h_->press("Use the relay copy\u2026"));
  h_->ui_frame();
  ASSERT_EQ(app().ui_state().sheet, ui::Sheet(ui::sheets::RelayUseCopy{id_}));
  ASSERT_TRUE(h_->press("Use the relay copy"));
  h_->ui_frame();
  // The merge and upload run as a task. The frame after the wait lets the interface take in the
  // result before the sheet is checked.
  ASSERT_TRUE(testing::tasks_end(*h_));
  h_->ui_frame();
  EXPECT_EQ(app().status_text, "Tovrel merged the relay copy with this vault and uploaded the result. Relay sync goes on.");
  EXPECT_FALSE(app().ui_state().sheet) << "the sheet closes once the copy is merged";
  EXPECT_TRUE(has("Mail")) << "nothing on this computer is lost";

  // The relay now builds on this computer's upload: the next round has nothing to refuse.
  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");
  EXPECT_FALSE(app().relay_refuses_copy(id_));
  h_->ui_frame();
  EXPECT_FALSE(h_->find("Use the relay copy\u2026"));
}

TEST_F(RelayCopies, ReplacingTheRefusedRelayCopyUploadsThisMacsVaultAndSyncGoesOn) {
  ASSERT_NO_FATAL_FAILURE(relay_back_from_a_backup());
  // Taken before the replacement, since the upload changes the head in the state file. The
  // comparison below shows that the upload was also recorded, not just reported.
  const auto before = synced_head();
  app().relay_replace(id_);
  ASSERT_TRUE(testing::tasks_end(*h_));
  EXPECT_EQ(app().status_text, "The relay has the vault of this computer now. Your other computers merge it at their next sync.");
  EXPECT_NE(synced_head(), before) << "this computer's upload is the head it stands on now";
  sync_now();
  EXPECT_EQ(app().status_text, "Saved to the relay.");
  EXPECT_FALSE(app().relay_refuses_copy(id_));
  EXPECT_TRUE(has("Mail"));
}

TEST_F(RelayCopies, NeitherDecisionStartsWithoutTheOpenUnlockedRelayVault) {
  const std::string other = testing::open_unlocked(*h_, h_->home() / "w.db", "Work");  // "Personal" closes
  struct Case {
    std::string name;
    std::string vault;
    bool lock;
  };
  // The order matters: the last case locks the vault and nothing unlocks it again, so a case that
  // needs an unlocked vault belongs before it.
  const std::vector<Case> cases = {
      {"a vault that is not open", id_, false},
      {"an open vault without relay sync", other, false},
      {"a locked vault", other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lock) app().lock_vault();
    for (auto decide : {&DesktopApp::relay_replace, &DesktopApp::relay_use_copy}) {
      // Clears the text left by the previous decision. Both refusals use the same words, so an old
      // message would otherwise pass for a new one.
      app().set_note("");
      (app().*decide)(c.vault);
      EXPECT_EQ(app().status_text, "Unlock the vault first. Nothing changed.");
      EXPECT_TRUE(app().sync.running.empty());
    }
  }
}

TEST_F(RelayCopies, ASecondClickWhileTheCopyIsTakenStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(relay_back_from_a_backup());
  app().relay_use_copy(id_);
  app().relay_use_copy(id_);
  app().relay_replace(id_);
  app().relay_replace(id_);
  // Four clicks leave two tasks, one for each decision: a repeat of a decision already running is
  // dropped, while the other decision may still start. This is counted before tasks_end, while
  // they are still listed.
  EXPECT_EQ(app().sync.running.size(), 2u);
  ASSERT_TRUE(testing::tasks_end(*h_));
}

TEST_F(RelayCopies, OnlyTheNewestReceiptOfAnotherDeviceForTheSyncedVersionIsKept) {
  using sync::relay::Receipt;
  const std::uint64_t own = app().vaults.registry->sync_link(id_)->relay->device_id;
  const std::uint64_t version = sync::state::read(app().relay_of(id_)->config().state_path).value()->last_remote_version;
  // The cases use version - 1, which on an unsigned zero would wrap to the largest number instead
  // of an older version.
  ASSERT_GT(version, 0u);
  struct Case {
    std::string name;
    std::vector<Receipt> receipts;
    std::optional<std::string> kept;  // the device name of the kept receipt
  };
  // Version and device are weighed before time. In the second case "Work Mac" has the later time,
  // 300 against 200, but stands at version - 1, so "Home Mac" is kept; in the third, even time 900
  // does not help this computer's own receipt.
  const std::vector<Case> cases = {
      {"the later of two at the synced version",
       {{own + 1, "Work Mac", version, 100}, {own + 2, "Home Mac", version, 200}},
       "Home Mac"},
      {"an older version says nothing about this computer's copy",
       {{own + 1, "Work Mac", version - 1, 300}, {own + 2, "Home Mac", version, 200}},
       "Home Mac"},
      {"this computer's own receipt is no news", {{own, "Test Mac", version, 900}}, std::nullopt},
      {"none left", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an earlier receipt in place. This overwrites what the last case left,
    // and shows that a list with nothing to keep also erases the old entry.
    app().sync.receipts.insert_or_assign(id_, Receipt{own + 9, "Earlier", version, 1});
    app().relay_keep_receipts(id_, c.receipts);
    const auto kept = app().sync.receipts.find(id_);
    if (!c.kept) {
      EXPECT_EQ(kept, app().sync.receipts.end());
      continue;
    }
    ASSERT_NE(kept, app().sync.receipts.end());
    EXPECT_EQ(kept->second.device_name, *c.kept);
  }
}

TEST_F(RelayCopies, AMacThatTheTeamRemovedIsToldSoAndTurningSyncOffKeepsItsVault) {
  ASSERT_NO_FATAL_FAILURE(second_mac_joins());
  // The other computer removes this one from the team.
  const std::uint64_t own = app().vaults.registry->sync_link(id_)->relay->device_id;
  // This app's own relay connection stands in for the other computer and removes the device id of
  // this one. The app learns of it only at its next sync.
  auto relay = testing::relay_ready_when_free(app(), id_);
  ASSERT_TRUE(relay) << relay.error().text();
  ASSERT_TRUE(relay->remove_device(own));
  // Added after the removal, so this item never reaches the relay and exists only in the local
  // vault.
  ASSERT_TRUE(app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); }));
  sync_now();
  EXPECT_TRUE(app().relay_removed(id_));
  EXPECT_NE(app().status_text.find(sync::SyncError(sync::SyncErrorKind::RemovedFromRelay).text()), std::string::npos)
      << app().status_text;

  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frames(2);
  ASSERT_TRUE(h_->press("Tovrel relay"));  // the vault's sync picker
  h_->ui_frames(2);
  ASSERT_TRUE(h_->press("Off"));
  h_->ui_frame();
  // Picking "Off" starts a task before the sheet can offer its action, so "Turn off" is pressed
  // only after that task ended and another frame was drawn.
  ASSERT_TRUE(testing::tasks_end(*h_));
  h_->ui_frame();
  ASSERT_TRUE(h_->press("Turn off"));
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  EXPECT_TRUE(app().status_text.starts_with("Relay sync of \u201cPersonal\u201d is off. The copy on the relay stays."))
      << app().status_text;
  EXPECT_FALSE(app().vaults.registry->sync_link(id_)) << "the vault syncs no more";
  EXPECT_TRUE(has("Mail")) << "and keeps what only this computer had";
}

TEST_F(RelayCopies, TheOpenRelayVaultsRowReadsTheRelaysReceiptsAtMostEvery15Seconds) {
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  // The first frame may have just started the read or already noted it, so either counts.
  ASSERT_TRUE(app().relay_busy(id_, ui::sync::relay::Job::ReadReceipts) || app().sync.receipt_reads.contains(id_));
  ASSERT_TRUE(testing::tasks_end(*h_));
  const auto first = app().sync.receipt_reads.at(id_);
  h_->ui_frames(3);
  EXPECT_EQ(app().sync.receipt_reads.at(id_), first) << "no second read within 15 seconds";
  EXPECT_FALSE(app().relay_busy(id_, ui::sync::relay::Job::ReadReceipts));
  // The harness clock moves by exactly 15 seconds, which is enough: a read noted at t is due again
  // at t + 15, not only after it.
  h_->clocks().advance(15s);
  h_->ui_frame();
  EXPECT_GT(app().sync.receipt_reads.at(id_), first) << "the next read 15 seconds later";
  ASSERT_TRUE(testing::tasks_end(*h_));
}

TEST_F(RelayCopies, AfterItsStoreWasDeletedTheRowOffersToSyncThroughTovrelConnectAgainAndNothingElse) {
  using sync_worker::AccountState;
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  const AccountState deleted{AccountState::Kind::CopyDeleted, false};
  // The status is set by hand, and no store is deleted. The earlier read has ended by now, so the
  // frames below draw the row from this status.
  app().sync_set_status(id_, sync_worker::UiStatus{sync_worker::UiStatus::Account{deleted}});
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("Sync now")) << "a deleted store ends the row's relay buttons";
  EXPECT_FALSE(h_->find("Add a device\u2026"));
  ASSERT_TRUE(h_->press("Sync Through Tovrel Connect Again\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().ui_state().sheet) << "the setup sheet stays for the vault whose store was deleted";
  EXPECT_TRUE(std::holds_alternative<ui::sheets::RelaySetup>(*app().ui_state().sheet));
}

TEST_F(RelayCopies, AFolderPickedForTheRelayVaultIsSwitchedToThroughTheTurnOffSheet) {
  const fs::path folder = dir_.path() / "Dropbox";
  fs::create_directories(folder);
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  app().relay_switch_to_folder(id_, folder.string());  // what the row's picker does with a folder
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));  // the check whether this computer is the team's last
  h_->ui_frame();
  EXPECT_FALSE(h_->find("Turn off")) << "the sheet's action is the switch";
  ASSERT_TRUE(h_->press("Switch"));
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  h_->ui_frames(2);
  // The vault is still linked after the switch, but to the folder: the link remains and its relay
  // part is gone.
  const auto link = app().vaults.registry->sync_link(id_);
  ASSERT_TRUE(link) << app().status_text;
  EXPECT_FALSE(link->relay) << app().status_text;
  EXPECT_TRUE(sync::same_path(link->folder, folder)) << link->folder;
}

TEST_F(RelayCopies, TheVaultListNamesTheRelayAfterTheVaultsLocation) {
  const char* home = std::getenv("HOME");
  // Built with the function the interface offers for this, so the expected text follows the
  // machine's home directory. HOME may be unset, and then no home is passed.
  const std::string location = ui::vaults::short_location(
      h_->home() / "v.db", home ? std::optional<fs::path>(home) : std::nullopt, h_->data_dir());
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find(location + " \u00b7 Tovrel relay")) << location;
  ASSERT_TRUE(testing::tasks_end(*h_));
}

// A relay link that does not record Tovrel Connect yet: the vault list and the sidebar name
// Tovrel Connect once the account's share list holds the vault's team, and only its team.
TEST_F(RelayCopies, TheVaultListAndTheSidebarNameTovrelConnectForATeamOfTheAccountsShareList) {
  const char* home = std::getenv("HOME");
  const std::string location = ui::vaults::short_location(
      h_->home() / "v.db", home ? std::optional<fs::path>(home) : std::nullopt, h_->data_dir());
  const std::string team = app().vaults.registry->sync_link(id_)->relay->team_id;
  // A link that already recorded Connect could show its name without any share list, and the cases
  // would prove nothing.
  ASSERT_FALSE(app().vaults.registry->sync_link(id_)->relay->connect);
  if (!app().sharing) app().start_sharing_screen();
  const struct {
    std::string_view name;
    std::optional<std::string> listed;  // the team of the share list's one store; none: no list
    std::string_view method;
  } cases[] = {
      {"no share list", std::nullopt, "Tovrel relay"},
      {"another team shared", std::string(64, 'f'), "Tovrel relay"},
      {"this vault's team shared", team, "Tovrel Connect"},
  };
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the list of the case before, so that "no share list" really has none and each later
    // case holds exactly one store.
    app().sharing->status.reset();
    if (c.listed) {
      tovrel::connect::share::StoreStatus store;
      store.team_id = *c.listed;
      tovrel::connect::share::ShareStatus status;
      status.stores.push_back(std::move(store));
      app().sharing->status = std::move(status);
    }
    h_->ui_frames(2);
    EXPECT_TRUE(h_->find(fmt::format("{} \u00b7 {}", location, c.method))) << location;
    EXPECT_TRUE(h_->find(fmt::format("Vault Personal, {}", c.method))) << "the sidebar's vault header";
  }
  ASSERT_TRUE(testing::tasks_end(*h_));
}

TEST_F(RelayCopies, ADeviceListCheckThatWaitsTenMinutesOffersToTryAgain) {
  // Taken from the error itself, so the status set below carries the same words as a real
  // device-list check.
  const std::string checking = sync::SyncError(sync::SyncErrorKind::ChecksDeviceList).text();
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frame();
  ASSERT_TRUE(testing::tasks_end(*h_));
  app().sync_set_status(id_, sync_worker::UiStatus{sync_worker::UiStatus::Problem{checking}});
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("Try Again")) << "a check that just began";
  // The wait is measured on the harness clock, so ten minutes pass at once. The account's times
  // below come from the real steady clock instead.
  h_->clocks().advance(10min);
  h_->ui_frames(2);
  // The account view refreshed a moment ago and failed: it would wait before it reads again.
  ASSERT_TRUE(app().account);
  // A reference into the account, so the checks after the press see what the button changed in
  // place.
  auto& live = app().account->live;
  live.refreshed_at = std::chrono::steady_clock::now();
  live.refresh_failure.emplace(tovrel::connect::ConnectErrorKind::Unreachable, std::chrono::steady_clock::now());
  ASSERT_TRUE(h_->press("Try Again"));
  h_->ui_frame();
  // The retry may show as a sync job of this vault or as some running task; either proves that the
  // press started work.
  EXPECT_TRUE(app().relay_busy(id_, ui::sync::relay::Job::SyncNow) || !app().sync.running.empty());
  EXPECT_FALSE(live.refreshed_at) << "the account is read again at once";
  EXPECT_FALSE(live.refresh_failure);
  EXPECT_FALSE(app().sharing && app().sharing->check_due) << "the vault shares no store whose lists to read";
  ASSERT_TRUE(testing::tasks_end(*h_));
}

}  // namespace
}  // namespace tovrel::desktop
