// A copy that a device left on the relay before it left the account, through the real app
// against the account service of an in-process relay on loopback: this computer makes the
// account in Settings › Connect, a second Mac of the account joins, the vault syncs through
// the account's store, the second Mac uploads a change, and this computer then removes it from
// the account. This computer's next round waits on that copy; the vault's settings name it, and
// the owner takes it, or uploads this computer's vault over it, after the owner check. A copy by
// a Mac that joined the account after this computer last read its device list waits until the
// list is read again. A Mac of the account without a vault meets the same question when it
// joins the store, and can confirm it only through the account.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/join.hpp"
#include "connect/key_file.hpp"
#include "connect/store_account.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "relay/serving/serve.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/sync_screens/relay_words.hpp"
#include "desktop/sync_worker/join.hpp"
#include "desktop/sync_worker/worker.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/relay_sync.hpp"
#include "sync/state.hpp"
#include "tests/support/account_join.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace cn = ui::connect;
namespace auth = broker::approvals::owner_auth;
namespace store = tovrel::sync::relay::connect;
using tovrel::connect::account::ConnectAccount;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;
using namespace std::chrono_literals;

// The second Mac of the account: its own folder, keychain, account handle, vault and relay
// sync, driven through the account client and relay sync as its own app would.
struct SecondMac : tovrel::testing::AccountDevice {
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  std::optional<tovrel::sync::RelaySync> relay;

  fs::path account_file() const { return dir.path() / "connect" / "account.json"; }
  fs::path vault_path() const { return dir.path() / "vault.db"; }
  fs::path sync_dir() const { return dir.path() / "sync"; }
};

class DepartedCopy : public tovrel::testing::AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    if (IsSkipped()) return;
    h_.emplace(testing::listed_deps());
    id_ = testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    h_->frame();
    ASSERT_NO_FATAL_FAILURE(make_account());
    ASSERT_NO_FATAL_FAILURE(second_mac_joins_the_account());
    ASSERT_NO_FATAL_FAILURE(sync_through_the_store());
  }
  void TearDown() override {
    if (b_.relay) b_.relay->forget();
    if (c_.relay) c_.relay->forget();
    h_.reset();
    AccountServiceTest::TearDown();
  }

  DesktopApp& app() { return h_->app(); }
  cn::Screen& screen() { return *app().account_screen(); }

  template <class F>
  bool eventually(F&& done) {
    for (int i = 0; i < 15; ++i)
      if (h_->frames_until([&] {
            h_->ui_frame();
            app().poll_sync();
            return done();
          }))
        return true;
    return false;
  }
  // "Sync now" until a round says "Saved to the relay.".
  void saved_to_the_relay() {
    ASSERT_TRUE(eventually([&] {
      if (!app().sync.running.empty()) return false;
      if (app().status_text == "Saved to the relay.") return true;
      app().relay_sync_now(id_);
      return false;
    })) << app().status_text;
  }
  template <class T>
  tovrel::connect::ConnectResult<T> with_account(const std::function<tovrel::connect::ConnectResult<T>(ConnectAccount&)>& step) {
    return screen().live.session->with_account<T>(step);
  }
  tovrel::connect::client::ConnectClient client() const {
    return tovrel::connect::client::ConnectClient(*tovrel::sync::relay_http::RelayUrl::parse(origin));
  }
  bool has(std::string_view title) { return testing::has_item(app(), title); }
  tovrel::sync::SyncState state() { return **tovrel::sync::state::read(app().relay_of(id_)->config().state_path); }

  void make_account() {
    ui::settings::open(app(), ui::settings::SettingsSection::Connect);
    h_->ui_frames(3);
    ASSERT_TRUE(h_->press("Create a Connect Account\u2026"));
    h_->ui_frames(2);
    ASSERT_TRUE(screen().sheet && screen().sheet->is<cn::Sheet::Create>());
    screen().sheet->get<cn::Sheet::Create>()->name = "Ada";
    h_->ui_frames(1);
    ASSERT_TRUE(h_->press("Create Account"));
    ASSERT_TRUE(eventually([&] { return screen().sheet && screen().sheet->is<cn::Sheet::RecoveryCode>(); }))
        << screen().live.message_line.value_or("no message");
    ASSERT_TRUE(h_->press("I Saved It"));
    ASSERT_TRUE(eventually([&] { return screen().live.account.has_value() && screen().live.idle(); }));
  }

  using AccountStep = tovrel::testing::AccountStep;
  using OnAccount = tovrel::testing::OnAccount;

  // The second Mac asks with a link of this one, whose owner confirms it.
  void second_mac_joins_the_account() {
    ASSERT_NO_FATAL_FAILURE(joins(b_, "Home Mac", [&](const AccountStep& step) { return with_account<bool>(step); }));
  }
  // `mac` asks with a link of the confirming device, whose owner confirms it; `on` runs a step
  // with that device's account.
  void joins(SecondMac& mac, std::string_view name, const OnAccount& on) {
    ASSERT_NO_FATAL_FAILURE(joins_with(*mac.keys, mac.account_file(), name, on, mac.account));
    ASSERT_TRUE(mac.account->view());
  }
  // A Mac with `keys` and the account file `file` asks and is confirmed; its account lands in `joined`.
  void joins_with(tovrel::connect::device_key::DeviceKeyStore& keys, const fs::path& file, std::string_view name,
                  const OnAccount& on, std::optional<ConnectAccount>& joined_account) {
    ASSERT_NO_FATAL_FAILURE(testing::join_account(origin, keys, file, name, on, joined_account));
  }

  // This computer picks "Tovrel Connect" in the vault's sync picker; the store opens to the
  // second Mac, which takes the store's copy as a vault of its own.
  void sync_through_the_store() {
    screen().live.refreshed_at.reset();  // the account view lists the second Mac now
    ASSERT_TRUE(eventually([&] { return screen().live.account && screen().live.account->view.devices.size() == 2u; }));
    ui::settings::open(app(), ui::settings::SettingsSection::Vault);
    h_->ui_frames(3);
    ASSERT_TRUE(h_->press("Off"));
    h_->ui_frames(2);
    ASSERT_TRUE(h_->press("Tovrel Connect"));
    ASSERT_TRUE(eventually([&] {
      auto link = app().vaults.registry->sync_link(id_);
      return app().sync.running.empty() && link && link->relay;
    })) << app().status_text;
    ASSERT_TRUE(eventually([&] {
      auto s = tovrel::sync::state::read(app().relay_of(id_)->config().state_path);
      return s && *s && (*s)->last_remote_version > 0;
    })) << app().status_text;

    ASSERT_NO_FATAL_FAILURE(takes_the_store_copy(b_));
  }
  // `mac` takes the store's copy as a vault of its own.
  void takes_the_store_copy(SecondMac& mac) {
    tovrel::connect::StoreAccount account(*mac.account);
    auto stores = account.vault_stores();
    ASSERT_TRUE(stores && stores->size() == 1u);
    auto joined = store::joined_from_store(account, stores->front());
    ASSERT_TRUE(joined) << joined.error().text();
    auto download = joined->download_with(mac.sync_dir());
    ASSERT_TRUE(download) << download.error().text();
    const fs::path state_path = mac.sync_dir() / (stores->front().vault_id + ".json");
    auto adopted = joined->adopt(*download, mac.vault_path(), state_path, testing::kSyncPassphrase);
    ASSERT_TRUE(adopted) << adopted.error().text();
    auto opened = vault::Vault::open(mac.vault_path());
    ASSERT_TRUE(opened);
    mac.slot->vault.emplace(std::move(*opened));
    ASSERT_TRUE(mac.slot->vault->unlock(testing::kSyncPassphrase));
    mac.relay.emplace(tovrel::sync::RelayConfig{mac.vault_path(), origin, state_path, mac.sync_dir(), {}, {}});
    mac.relay->set_account_signers(*mac.account->signer_policy());
    mac.relay->set_account_signer(std::make_shared<const tovrel::connect::RelaySigner>(mac.account->signer()));
  }

  // The second Mac uploads "Home router" while this computer's relay sync holds still; with
  // `passphrase`, under that new passphrase of the vault.
  void second_mac_uploads(std::optional<std::string_view> passphrase = std::nullopt) {
    app().relay_of(id_)->set_stopped(true);
    ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); }));
    if (passphrase) {
      ASSERT_TRUE(b_.slot->vault->change_passphrase(testing::kSyncPassphrase, *passphrase));
    }
    ASSERT_TRUE(b_.slot->vault->add(vault::testing::custom_draft("Home router")));
    auto pushed = b_.relay->sync_shared(*b_.slot, [](const vault::Vault&) { return true; });
    ASSERT_TRUE(pushed) << pushed.error().text();
  }
  // This computer's next round after the upload meets `done`.
  template <class F>
  void next_round_until(F&& done) {
    app().relay_of(id_)->set_stopped(false);
    ASSERT_TRUE(eventually([&] {
      if (done()) return true;
      if (app().sync.running.empty()) app().relay_sync_now(id_);
      return false;
    })) << app().status_text;
  }

  // The second Mac uploads "Home router"; then this computer removes it from the account.
  void second_mac_uploads_and_leaves() {
    ASSERT_NO_FATAL_FAILURE(second_mac_uploads());
    const std::string second = b_.account->state().device_id;
    auto revoked = with_account<bool>([&](ConnectAccount& a) -> tovrel::connect::ConnectResult<bool> {
      auto view = a.view();
      if (!view) return std::unexpected(view.error());
      for (const auto& device : view->devices) {
        if (device.device_id != second) continue;
        const auth::OwnerProof proof = auth::OwnerProof::issue(a.revoke_action(device), auth::CheckMethod::Passphrase, epoch_);
        auto done = a.revoke(device, proof, epoch_);
        if (!done) return std::unexpected(done.error());
        return true;
      }
      return false;
    });
    ASSERT_TRUE(revoked && *revoked);
    // The account's new signer policy reaches the relay sync before it syncs again.
    const auto key = codec::base64url_decode_strict(b_.account->state().public_key).value();
    ASSERT_TRUE(eventually([&] {
      const auto& policy = app().sync.account_policy;
      return policy && std::ranges::find(policy->left, key) != policy->left.end();
    }));
    ASSERT_NO_FATAL_FAILURE(next_round_until([&] { return app().relay_departed(id_).has_value(); }));
  }

  void press_through(std::string_view opens, std::string_view acts) {
    ui::settings::open(app(), ui::settings::SettingsSection::Vault);
    h_->ui_frames(2);
    ASSERT_TRUE(h_->press(opens));
    h_->ui_frames(2);
    ASSERT_TRUE(h_->press(acts));
    h_->ui_frames(1);
    ASSERT_NE(app().owner_dialog(), nullptr) << app().status_text;
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    ASSERT_TRUE(eventually([&] { return app().sync.running.empty() && !app().relay_departed(id_); }))
        << app().status_text;
  }

  SecondMac b_;
  SecondMac c_;  // a third Mac, for the tests that need one
  std::optional<testing::DesktopHarness> h_;
  std::string id_;
  const auth::Epoch epoch_{7};
};

TEST_F(DepartedCopy, TheOwnerTakesTheCopyThatTheRemovedMacLeftAfterTheOwnerCheck) {
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  const auto departed = app().relay_departed(id_);
  ASSERT_TRUE(departed);
  EXPECT_FALSE(has("Home router")) << "the copy waits for the owner";
  EXPECT_EQ(ui::sync::relay::words_of(app().sync.statuses.at(id_), std::nullopt, true, 0),
            "Waiting for another device of this account to sync. The last copy was saved by a device that left the "
            "account; nothing was changed.");
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find("Waiting for another device")) << "the row's tag";
  EXPECT_EQ(departed->name, "Home Mac") << "the account listed the Mac before it left";
  EXPECT_TRUE(h_->find(departed->words(static_cast<std::int64_t>(app().unix_now()))));

  ASSERT_NO_FATAL_FAILURE(press_through("Use the Copy That \u201cHome Mac\u201d Left\u2026", "Use This Copy"));
  EXPECT_EQ(app().status_text,
            "Tovrel merged the copy that \u201cHome Mac\u201d left with this vault and uploaded the result. Relay sync "
            "goes on.");
  EXPECT_TRUE(has("Home router"));
  EXPECT_FALSE(app().ui_state().sheet);
  // This computer's upload stands over the departed copy: the next round has nothing to wait on.
  const auto taken = state().last_remote_version;
  EXPECT_GT(taken, departed->head.version);
  app().set_note("");
  ASSERT_NO_FATAL_FAILURE(saved_to_the_relay());
  EXPECT_FALSE(app().relay_departed(id_));
}

TEST_F(DepartedCopy, ReplacingTheDepartedCopyUploadsThisMacsVaultWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  const auto departed = app().relay_departed(id_);
  ASSERT_TRUE(departed);
  ASSERT_NO_FATAL_FAILURE(press_through("Replace It with This Computer's Copy\u2026", "Replace"));
  EXPECT_EQ(app().status_text, "The relay has the vault of this computer now. Your other computers merge it at their next sync.");
  EXPECT_FALSE(has("Home router")) << "the departed copy was not merged";
  EXPECT_GT(state().last_remote_version, departed->head.version);
}

TEST_F(DepartedCopy, AnAnswerThatNoLongerMatchesTheCopyOnTheRelayChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  const auto departed = app().relay_departed(id_);
  ASSERT_TRUE(departed);
  struct Case {
    std::string name;
    auth::OwnerAction action;
    bool status_changed;
    std::string said;
  };
  const std::string relay = fmt::format("{} {}", *state().relay_url, *state().team_id);
  const owner_check::req::UseDepartedCopy asked{id_, "Personal", departed->who_in(), relay, departed->head.version, false};
  const auth::act::DepartedDeviceCopy right{relay, departed->who_in(), departed->head.version, false};
  const std::vector<Case> cases = {
      {"a check for another action", auth::act::DepartedDeviceCopy{relay, departed->who_in(), departed->head.version, true},
       false, "The owner check was for another action. Tovrel did nothing."},
      {"the relay copy changed since the owner saw it", right, true, "The copy on the relay changed. Nothing changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().relay_ask_departed(id_, false);
    ASSERT_NE(app().owner_dialog(), nullptr);
    app().close_owner_check();
    const auto kept = app().sync.statuses.at(id_);
    if (c.status_changed) app().sync_set_status(id_, sync_worker::UiStatus{sync_worker::UiStatus::Pending{}});
    app().relay_departed_approved(asked, auth::OwnerProof::issue(c.action, auth::CheckMethod::Passphrase,
                                                                 *app().session().epoch()));
    EXPECT_EQ(app().status_text, c.said);
    EXPECT_TRUE(app().sync.running.empty());
    app().sync_set_status(id_, kept);
  }
  EXPECT_FALSE(has("Home router"));

  // No departed copy to ask about: nothing is asked.
  app().sync_set_status(id_, sync_worker::UiStatus{sync_worker::UiStatus::Pending{}});
  app().relay_ask_departed(id_, true);
  EXPECT_EQ(app().owner_dialog(), nullptr);
  EXPECT_EQ(app().status_text, "The copy on the relay changed. Nothing changed.");
}

TEST_F(DepartedCopy, AStoreCopyIsTakenOnlyAsTheOwnerConfirmedItsVersion) {
  // The plain step of a team relay does not take a store's copy (once the set-up's own
  // rounds have ended, so that a job running after it is the step's).
  ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); })) << app().status_text;
  app().relay_use_copy(id_);
  EXPECT_EQ(app().status_text, "Confirm which copy to use first. Nothing changed.");
  EXPECT_TRUE(app().sync.running.empty());

  app().set_note("");
  ASSERT_NO_FATAL_FAILURE(saved_to_the_relay());
  const auto served = app().relay_served_copy(id_);
  ASSERT_TRUE(served) << "the round checked the head the relay serves";
  EXPECT_TRUE(served->signer.starts_with("\u201c")) << "this computer's own device of the account: " << served->signer;
  // The relay came back from a backup: this computer refuses its copy as older than the one it saw.
  // The sync thread's own round may land meanwhile and take the refusal, and with it the
  // button, away; the test then says it again, as the relay would. A press meant for the
  // button may then reach the row's next one, "Devices of the Account…", which leaves for
  // the Connect settings: each try opens the Vault settings again.
  bool offered = false;
  for (int i = 0; i < 10 && !offered; ++i) {
    if (app().ui_state().sheet) ui::close_sheet(app());
    ui::settings::open(app(), ui::settings::SettingsSection::Vault);
    app().sync_set_status(id_,
                          sync_worker::UiStatus{sync_worker::UiStatus::Problem{SyncError(SyncErrorKind::StaleCopy).text()}});
    h_->ui_frames(2);
    if (h_->press("Use the relay copy\u2026")) {
      h_->ui_frames(2);
      offered = app().ui_state().sheet == ui::Sheet(ui::sheets::RelayUseCopy{id_});
    }
  }
  ASSERT_TRUE(offered);
  ASSERT_TRUE(h_->press("Use This Copy\u2026"));
  h_->ui_frames(1);
  EXPECT_FALSE(app().ui_state().sheet) << "the sheet gives way to the owner check";
  ASSERT_NE(app().owner_dialog(), nullptr);
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); }));
  EXPECT_EQ(app().status_text, "Tovrel merged the relay copy with this vault and uploaded the result. Relay sync goes on.");
  EXPECT_GE(state().last_remote_version, served->head.version);
}

TEST_F(DepartedCopy, APassphraseChangedOnTheOtherMacIsTypedInTheVaultsSettingsAndTaken) {
  constexpr std::string_view kNew = "a different passphrase now";
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads(kNew));
  ASSERT_NO_FATAL_FAILURE(next_round_until([&] {
    auto status = app().sync_status_of(id_);
    return status && status->is<sync_worker::UiStatus::NeedsPassphrase>();
  }));
  ui::settings::open(app(), ui::settings::SettingsSection::Vault);
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find("Needs a passphrase"));
  const struct {
    std::string_view typed;
    std::string said;
  } cases[] = {
      {"not the passphrase", "This passphrase does not open the copy on the relay. Nothing changed."},
      // The re-keyed vault signs the account in again; the sync after it may wait for that.
      {kNew, "\u201cPersonal\u201d uses the new passphrase."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_TRUE(h_->press("Type the new passphrase\u2026"));
    h_->ui_frames(2);
    ASSERT_EQ(app().ui_state().sheet, ui::Sheet(ui::sheets::SyncNewPassphrase{id_})) << app().status_text;
    ui::kit::request_focus(ui::kit::secret_field_id("sync-passphrase"));
    h_->ui_frames(2);
    h_->events().type(c.typed);
    h_->ui_frames(2);
    ASSERT_TRUE(h_->press("Use this passphrase"));
    ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); }));
    h_->ui_frames(1);
    EXPECT_TRUE(app().status_text.starts_with(c.said)) << app().status_text;
    if (c.typed == kNew) {
      EXPECT_FALSE(app().ui_state().sheet) << "the sheet closes once the passphrase is taken";
    } else {
      ASSERT_TRUE(h_->press("Later"));  // a wrong passphrase leaves the sheet open
    }
    h_->ui_frames(3);
  }
  ASSERT_NO_FATAL_FAILURE(next_round_until([&] { return has("Home router"); }));
  app().lock_vault();
  EXPECT_TRUE(app().session().unlock_checked(kNew, false, 0, 2)) << "the vault took the passphrase of the other computer";
}

TEST_F(DepartedCopy, ACopyByAMacThatJoinedSinceTheDeviceListWasReadWaitsForTheNextListAndSyncsOnceItCame) {
  // The third Mac joins through the second, so this computer's account view does not list it yet.
  app().relay_of(id_)->set_stopped(true);
  ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); }));
  ASSERT_NO_FATAL_FAILURE(
      joins(c_, "Office Mac", [&](const AccountStep& step) { return step(*b_.account); }));
  tovrel::connect::StoreAccount second(*b_.account);
  ASSERT_TRUE(b_.relay->register_account_devices(second));
  ASSERT_NO_FATAL_FAILURE(takes_the_store_copy(c_));
  ASSERT_TRUE(c_.slot->vault->add(vault::testing::custom_draft("Office router")));
  auto pushed = c_.relay->sync_shared(*c_.slot, [](const vault::Vault&) { return true; });
  ASSERT_TRUE(pushed) << pushed.error().text();

  const std::string checking = SyncError(SyncErrorKind::ChecksDeviceList).text();
  const auto waits = [&] {
    const auto status = app().sync_status_of(id_);
    const auto* problem = status ? std::get_if<sync_worker::UiStatus::Problem>(&status->value) : nullptr;
    return problem && problem->text == checking;
  };
  ASSERT_NO_FATAL_FAILURE(next_round_until(waits));
  EXPECT_FALSE(has("Office router"));
  EXPECT_TRUE(app().relay_of(id_)->unlisted_head()) << "the head waits";

  // The list read with the third Mac in it: the waiting vault syncs at once and takes the copy.
  const auto known = app().account_screen()->live.account->view.device_list.size();
  app().account_screen()->live.refreshed_at.reset();
  ASSERT_TRUE(h_->frames_until([&] {
    h_->ui_frame();
    const auto& fetched = app().account_screen()->live.account;
    return fetched && fetched->view.device_list.size() != known;
  }));
  // The frame that takes the fetched view may come some frames after the one that shows it
  // on a loaded machine; the round still starts long before its timer (every 300 s).
  bool at_once = false;
  const auto shown_at = std::chrono::steady_clock::now();
  while (!at_once && std::chrono::steady_clock::now() - shown_at < std::chrono::seconds(30)) {
    at_once = app().relay_busy(id_, ui::sync::relay::Job::SyncNow) || has("Office router");
    if (!at_once) h_->ui_frame();
  }
  static_assert(std::chrono::seconds(30) < sync_worker::kRelayRoundEvery);
  EXPECT_TRUE(at_once) << "the round starts without waiting for its timer";
  ASSERT_TRUE(eventually([&] { return app().sync.running.empty() && has("Office router"); })) << app().status_text;
  EXPECT_FALSE(app().relay_of(id_)->unlisted_head()) << "a taken head ends the wait";

  // The list read once more at that version while the vault would wait: nothing starts; a list
  // of another version would start a round.
  const auto read_again = [&] {
    app().sync.statuses[id_] = sync_worker::UiStatus{sync_worker::UiStatus::Problem{checking}};
    app().account_screen()->live.account->started = std::chrono::steady_clock::now();
    app().relay_take_list();
  };
  read_again();
  EXPECT_FALSE(app().relay_busy(id_, ui::sync::relay::Job::SyncNow)) << "the same version";
  app().sync.list_version = known;
  read_again();
  EXPECT_TRUE(app().relay_busy(id_, ui::sync::relay::Job::SyncNow)) << "another version";
  EXPECT_TRUE(testing::tasks_end(*h_));
}

// A join of this computer to the account's store, as a Mac does that opens the store's vault; its
// download stops at a copy that the owner decides about.
class JoinQuestion : public DepartedCopy {
 protected:
  using Phase = ui::sync::relay::Phase;

  std::optional<Phase> phase() {
    app().relay_join_step();
    return app().sync.joining.join ? std::optional(app().sync.joining.join->phase) : std::nullopt;
  }
  void join_the_store() {
    std::optional<store::StoreView> picked;
    auto listed = with_account<bool>([&](ConnectAccount& a) -> tovrel::connect::ConnectResult<bool> {
      tovrel::connect::StoreAccount hosted(a);
      auto stores = hosted.vault_stores();
      if (stores && stores->size() == 1u) picked = stores->front();
      return true;
    });
    ASSERT_TRUE(listed && picked);
    app().relay_connect_use(*picked);
  }
  // The question's button leaves the owner's choice under `choice` for the join's next step,
  // which asks the owner; a cancelled check leaves the question, an approval for a head the
  // question no longer holds changes nothing, and an approved one downloads exactly the head
  // it showed.
  void owner_answers(std::string_view choice, Phase question, std::uint64_t version) {
    const auto choose = [&] {
      ui::kit::memory_set(ui::kit::id_of(choice), true);
      h_->ui_frame();
      (void)phase();
      h_->ui_frames(1);
      ASSERT_NE(app().owner_dialog(), nullptr) << app().status_text;
    };
    ASSERT_NO_FATAL_FAILURE(choose());
    ASSERT_TRUE(testing::cancel_owner_check(*h_));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(phase(), question) << "a cancelled check leaves the question";

    // An approval of another head than the question holds now takes nothing.
    auto& join = *app().sync.joining.join;
    const auto shown = *join.head;
    ASSERT_NO_FATAL_FAILURE(choose());
    join.head->head_hash = std::string(64, 'a');
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    EXPECT_EQ(app().status_text, "The copy on the relay changed. Nothing changed.");
    EXPECT_EQ(phase(), question);
    EXPECT_FALSE(app().sync.joining.join->download);
    app().sync.joining.join->head = shown;

    ASSERT_NO_FATAL_FAILURE(choose());
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    ASSERT_TRUE(eventually([&] { return phase() == Phase::Downloaded; })) << app().status_text;
    EXPECT_EQ(app().sync.joining.join->downloaded->head.version, version);
    app().relay_join_cancel();
  }
};

TEST_F(JoinQuestion, TheCopyOfTheRemovedMacIsTakenOnlyAfterTheOwnerCheck) {
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  const auto waiting = app().relay_departed(id_);
  ASSERT_TRUE(waiting);
  ASSERT_NO_FATAL_FAILURE(join_the_store());
  ASSERT_TRUE(eventually([&] { return phase() == Phase::Departed; })) << app().sync.setup_error.value_or("");
  const auto view = ui::sync::relay::join_view(app().sync.joining.join, std::nullopt);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, ui::sync::relay::JoinView::Kind::Departed);
  EXPECT_TRUE(view->text.starts_with(waiting->words(static_cast<std::int64_t>(app().unix_now())))) << view->text;
  EXPECT_NE(view->text.find("Ask on another device of the account instead"), std::string::npos);
  EXPECT_EQ(view->button, waiting->use_label());
  EXPECT_EQ(app().sync.joining.join->head, waiting->head);
  ASSERT_NO_FATAL_FAILURE(owner_answers("sync-relay-take-departed", Phase::Departed, waiting->head.version));
}

// A relay that keeps only the newest two heads of a team, as one whose operator set it so.
class JoinWithoutHistory : public JoinQuestion {
 protected:
  JoinWithoutHistory() { keep_heads = 2; }
};

TEST_F(JoinWithoutHistory, ACopyWhoseEarlyHeadsTheRelayDroppedIsTakenOnlyAfterTheOwnerCheck) {
  app().relay_of(id_)->set_stopped(true);
  ASSERT_TRUE(eventually([&] { return app().sync.running.empty(); }));
  for (const char* title : {"Home router", "Office printer", "Garage door"}) {
    ASSERT_TRUE(b_.slot->vault->add(vault::testing::custom_draft(title)));
    auto pushed = b_.relay->sync_shared(*b_.slot, [](const vault::Vault&) { return true; });
    ASSERT_TRUE(pushed) << pushed.error().text();
  }
  // One maintenance pass now, as the relay's own thread runs them every few seconds.
  tovrel_relay::server::http::maintain_teams(*server().hub(), static_cast<std::uint64_t>(std::time(nullptr)));
  const auto last = **tovrel::sync::state::read(b_.relay->config().state_path);

  ASSERT_NO_FATAL_FAILURE(join_the_store());
  ASSERT_TRUE(eventually([&] { return phase() == Phase::UnverifiedHistory; })) << app().sync.setup_error.value_or("");
  const auto view = ui::sync::relay::join_view(app().sync.joining.join, std::nullopt);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, ui::sync::relay::JoinView::Kind::UnverifiedHistory);
  EXPECT_TRUE(view->text.starts_with(fmt::format("Version {} of this copy was saved by \u201cHome Mac\u201d on ",
                                                 last.last_remote_version)))
      << view->text;
  EXPECT_EQ(view->button, "Take This Copy Without Its Earlier History\u2026");
  ASSERT_NO_FATAL_FAILURE(
      owner_answers("sync-relay-take-without-history", Phase::UnverifiedHistory, last.last_remote_version));
}

// A vault locked under the owner check of a join's question closes the dialog: this computer's
// account follows the vault, so nothing else can answer it.
TEST_F(JoinQuestion, AVaultLockedUnderTheQuestionsOwnerCheckClosesIt) {
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  ASSERT_NO_FATAL_FAILURE(join_the_store());
  ASSERT_TRUE(eventually([&] { return phase() == Phase::Departed; })) << app().sync.setup_error.value_or("");
  ui::kit::memory_set(ui::kit::id_of("sync-relay-take-departed"), true);
  h_->ui_frame();
  (void)phase();
  h_->ui_frames(1);
  ASSERT_NE(app().owner_dialog(), nullptr) << app().status_text;
  app().lock_vault();
  h_->ui_frame();
  EXPECT_EQ(app().owner_dialog(), nullptr);
  ASSERT_TRUE(app().sync.joining.join);
  EXPECT_FALSE(app().sync.joining.join->download);
  app().relay_join_cancel();
}

// A Mac of the account without any vault, signed in from the start screen's page for a vault
// of another computer, meets the question when it opens the store: its owner check can only be
// answered through the account, so a typed passphrase is refused, nothing is taken and the
// question stays; the dialog goes when the account closes under it.
class JoinWithoutVault : public JoinQuestion {
 protected:
  void TearDown() override {
    if (mac_) {
      mac_->app().relay_join_cancel();
      EXPECT_TRUE(testing::tasks_end(*mac_));
    }
    mac_.reset();
    JoinQuestion::TearDown();
  }

  template <class F>
  bool mac_until(F&& done) {
    for (int i = 0; i < 15; ++i)
      if (mac_->frames_until([&] {
            mac_->ui_frame();
            mac_->app().poll_sync();
            return done();
          }))
        return true;
    return false;
  }
  std::optional<Phase> mac_phase() {
    const auto& join = mac_->app().sync.joining.join;
    return join ? std::optional(join->phase) : std::nullopt;
  }

  // The Mac joins the account with its own keychain; the second Mac opens the store to it.
  void mac_joins_the_account() {
    mac_.emplace(testing::listed_deps());
    mac_->app().account_screen()->live.session->configure(mac_keys_, mac_->data_dir());
    std::optional<ConnectAccount> joined;
    ASSERT_NO_FATAL_FAILURE(joins_with(*mac_keys_, mac_->data_dir() / "connect" / "account.json", "Studio Mac",
                                       [&](const AccountStep& step) { return with_account<bool>(step); }, joined));
    joined.reset();  // the app opens the account from its file
    tovrel::connect::StoreAccount second(*b_.account);
    ASSERT_TRUE(b_.relay->register_account_devices(second));
  }
  // The Mac signs in from the start screen's page and opens the store there.
  void mac_opens_the_store() {
    mac_->ui_frames(2);
    ASSERT_TRUE(mac_->press("Use a vault from another computer\u2026"));
    mac_->ui_frames(2);
    for (int i = 0; i < 8 && !mac_->find("Tovrel Connect"); ++i) {
      for (std::string_view shown : {"Synced folder", "Tovrel relay"}) {
        if (mac_->find(shown) && mac_->press(shown)) break;
      }
      mac_->ui_frames(2);
    }
    ASSERT_TRUE(mac_until([&] { return mac_->find("Use This Vault\u2026") != nullptr; })) << [] {
      std::string out;
      for (const auto& n : ui::kit::access_list()) out += n.label + " | ";
      return out;
    }();
    ASSERT_TRUE(mac_->app().account_screen()->live.session->start_epoch());
    ASSERT_TRUE(mac_->press("Use This Vault\u2026"));
    ASSERT_TRUE(mac_until([&] { return mac_phase() == Phase::Departed; }))
        << mac_->app().sync.setup_error.value_or("") << mac_->app().status_text;
  }

  tovrel::testing::FakeSecretService mac_keychain_;
  std::shared_ptr<tovrel::connect::device_key::DeviceKeyStore> mac_keys_ =
      std::make_shared<tovrel::connect::key_file::SecretServiceKeyStore>(
          std::shared_ptr<platform::SecretService>(&mac_keychain_, [](auto*) {}));
  std::optional<testing::DesktopHarness> mac_;
};

TEST_F(JoinWithoutVault, APassphraseCannotConfirmTheQuestionAndAnAccountClosedUnderTheCheckClosesIt) {
  ASSERT_NO_FATAL_FAILURE(mac_joins_the_account());
  ASSERT_NO_FATAL_FAILURE(second_mac_uploads_and_leaves());
  ASSERT_NO_FATAL_FAILURE(mac_opens_the_store());
  DesktopApp& mac = mac_->app();
  ASSERT_FALSE(mac.session().epoch());
  const auto view = ui::sync::relay::join_view(mac.sync.joining.join, std::nullopt);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, ui::sync::relay::JoinView::Kind::Departed);

  // The question's button opens the owner check over the start screen.
  mac_->ui_frames(1);
  ASSERT_TRUE(mac_->press(view->button));
  mac_->ui_frames(2);
  ASSERT_NE(mac.owner_dialog(), nullptr) << mac.status_text;

  // The vault's own passphrase cannot confirm it here: no vault of this computer is unlocked.
  EXPECT_FALSE(testing::confirm_owner_check(*mac_, testing::kSyncPassphrase));
  ASSERT_NE(mac.owner_dialog(), nullptr);
  EXPECT_EQ(mac.owner_dialog()->error.value_or(""),
            "The owner check failed: No vault is unlocked on this computer, so its passphrase cannot confirm this. "
            "Unlock a vault, or ask on another device of the account instead.");
  mac_->ui_frames(3);
  EXPECT_NE(mac.owner_dialog(), nullptr) << "the dialog waits for another answer";
  EXPECT_EQ(mac_phase(), Phase::Departed);
  EXPECT_FALSE(mac.sync.joining.join->download);
  EXPECT_FALSE(mac.sync.joining.join->downloaded);
  EXPECT_FALSE(mac.vaults.current);

  // The page stops following the account: nothing can answer the check any more.
  mac.account_screen()->live.session->end_start();
  mac_->ui_frame();
  EXPECT_EQ(mac.owner_dialog(), nullptr);
  EXPECT_EQ(mac_phase(), Phase::Departed) << "the question stays";
  EXPECT_FALSE(mac.sync.joining.join->download);
}

}  // namespace
}  // namespace tovrel::desktop
