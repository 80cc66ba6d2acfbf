// The sharing screen in the window, against the account service of a relay on loopback: the
// owner of this Mac's account shares a vault store with another account of the family by
// pressing the section's buttons; the other account's Mac answers through its own account
// client. Both show the same six words; the share code leaves no copy in freed memory.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "broker/approvals/owner_gate.hpp"
#include "connect/account/account.hpp"
#include "connect/key_file.hpp"
#include "desktop/ui/connect/live.hpp"
#include "desktop/ui/connect/sharing_ui.hpp"
#include "desktop/ui/settings/place.hpp"
#include "relay/group/groups.hpp"
#include "relay/hub/hub.hpp"
#include "relay/start/relay.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
namespace cn = ui::connect;
namespace sh = ui::connect::share;
using tovrel::connect::account::ConnectAccount;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kVaultId = "4f1c2e3d-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Two accounts meet on one relay: the window's account, driven by buttons through the harness, and
// peer, which is called directly as the other person's Mac.
class SharingWindow : public tovrel::testing::AccountServiceTest {
 protected:

  // Each call builds a fresh client from the origin of the fixture's relay. The parse result is
  // used unchecked, so the origin must be a valid relay URL.
  tovrel::connect::client::ConnectClient client() const {
    return tovrel::connect::client::ConnectClient(*tovrel::sync::relay_http::RelayUrl::parse(origin));
  }

  // The vault must be unlocked before the owner steps, because epoch_of reads the epoch of the
  // current unlock.
  void open_unlocked(testing::DesktopHarness& h) {
    DesktopApp& app = h.app();
    ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    h.frame();
  }

  template <class T>
  tovrel::connect::ConnectResult<T> on_window(testing::DesktopHarness& h,
                                              const std::function<tovrel::connect::ConnectResult<T>(ConnectAccount&)>& f) {
    // Runs f on the account that the window itself holds, so a setup call and a pressed button act
    // as the same account. The account screen must already exist.
    return h.app().account_screen()->live.session->with_account<T>(f);
  }

  sh::ShareUi& ui(testing::DesktopHarness& h) { return *h.app().share_screen(); }

  // Draws a frame before each test of the sheet, since the sheet changes only as the window runs.
  // A missing sheet counts as not there yet.
  bool sheet_until(testing::DesktopHarness& h, const std::function<bool(const sh::ShareSheet&)>& is) {
    return h.frames_until([&] {
      h.ui_frame();
      return ui(h).sheet && is(*ui(h).sheet);
    });
  }

  // The window's account makes a family and a vault store; the other account joins the family.
  void family_and_store(testing::DesktopHarness& h) {
    auto& hub = *server().hub();
    const std::string owner_id = h.app().account_screen()->live.state()->account_id;
    // The group is created straight in the relay's directory, with the window's account as its
    // owner, and not through a client call.
    ASSERT_TRUE(tovrel_relay::server::group::create_group(*hub.directory().store(), hub.directory().audit(), owner_id,
                                                          "family", static_cast<std::uint64_t>(std::time(nullptr))));
    // The steps depend on each other: the invite gives the URL to join with, joining gives the
    // group id, and the confirmation needs that id.
    auto invite = on_window<tovrel::connect::client::InviteAnswer>(h, [](ConnectAccount& a) {
      return a.with_token<tovrel::connect::client::InviteAnswer>(
          [&](const SecretText& t) { return a.client().invite(t, "member"); });
    });
    ASSERT_TRUE(invite) << invite.error();
    auto joined = peer->join_group(invite->url);
    ASSERT_TRUE(joined) << joined.error();
    const std::string peer_id = peer->state().account_id;
    auto confirmed = on_window<tovrel::connect::client::GroupMember>(h, [&](ConnectAccount& a) {
      // The proof is issued for one exact action, so the group, the account id, the name and the
      // epoch here must be the same as those given to confirm_member.
      const auto action = a.group_change_action(joined->group_id, {auth::ConnectGroupChange::Add{peer_id, "Bob"}});
      return a.confirm_member(joined->group_id, peer_id, "Bob", proof(action, epoch_of(h)), epoch_of(h));
    });
    ASSERT_TRUE(confirmed) << confirmed.error();
    auto store = on_window<tovrel::connect::client::VaultStoreView>(
        h, [](ConnectAccount& a) { return a.create_vault_store(kVaultId, "Family logins"); });
    ASSERT_TRUE(store) << store.error();
    // Kept for the end of the test, where the peer joins this store and later looks it up by the
    // same id.
    team = store->team_id;
  }

  static auth::Epoch epoch_of(testing::DesktopHarness& h) { return *cn::live::vault_epoch(h.app()); }
  // The default epoch serves the peer, which has no unlocked vault here; its calls pass an empty
  // epoch as well, so proof and call agree.
  static auth::OwnerProof proof(const auth::OwnerAction& action, const auth::Epoch& epoch = {}) {
    return auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, epoch);
  }

  // The status after a refresh the test asks for now.
  void refreshed(testing::DesktopHarness& h) {
    // Clearing the time makes a refresh due at once. It also proves the result is new: a time seen
    // in the wait below can only have been set after this line.
    ui(h).refreshed_at.reset();
    h.ui_frame();
    ASSERT_TRUE(h.frames_until([&] {
      h.ui_frame();
      return !ui(h).task && ui(h).refreshed_at;
    }));
  }

  tovrel::testing::TempDir peer_home;
  tovrel::testing::FakeSecretService peer_keychain;
  // The keychain is a member of the fixture, so the shared pointer gets a deleter that does
  // nothing. Members are destroyed in reverse order, so peer goes before the store and the
  // keychain it uses.
  tovrel::connect::key_file::SecretServiceKeyStore peer_store{
      std::shared_ptr<platform::SecretService>(&peer_keychain, [](auto*) {})};
  std::optional<ConnectAccount> peer;
  std::string team;
};

TEST_F(SharingWindow, TheOwnerSharesAStoreByCodeBothSeeTheSameWordsAndTheOwnerStopsSharing) {
  auto made = ConnectAccount::create(client(), peer_store, peer_home / "connect" / "account.json", "Bob", "Home Mac");
  ASSERT_TRUE(made) << made.error();
  // Only the account of the returned pair is kept. It goes into an optional because it cannot be
  // made before the relay of the fixture is up.
  peer.emplace(std::move(made->first));

  testing::DesktopHarness h;
  open_unlocked(h);
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Create a Connect Account\u2026"));
  h.ui_frames(2);
  // The name is put straight into the sheet's state, without typing into the field.
  h.app().account_screen()->sheet->get<cn::Sheet::Create>()->name = "Ada";
  h.ui_frames(1);
  ASSERT_TRUE(h.press("Create Account"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return h.app().account_screen()->sheet && h.app().account_screen()->sheet->is<cn::Sheet::RecoveryCode>();
  }));
  ASSERT_TRUE(h.press("I Saved It"));
  // The next step reads the live state and session, so the test waits until the account is there
  // and no work is running on it.
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return h.app().account_screen()->live.account.has_value() && h.app().account_screen()->live.idle();
  }));
  family_and_store(h);
  // A failed assertion inside the helper ends only the helper, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;

  // The family and the store were made behind the screen's back, so it must fetch its status again
  // before it can offer to share.
  refreshed(h);
  ASSERT_TRUE(ui(h).status) << ui(h).error.value_or("no status");
  ASSERT_TRUE(h.press("Share with\u2026"));
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Choose>(); }));
  ASSERT_TRUE(h.press("Continue")) << "the one other member is chosen already";
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Code>(); }))
      << ui(h).error.value_or("no error");
  // Copied now, because the sheet moves on and takes its code with it. The peer needs the text,
  // and so does the scan for freed copies.
  const std::string code(std::get<sh::ShareSheet::Code>(ui(h).sheet->value).code.view());

  // The other person types the code on their Mac and sees the words.
  auto join = peer->accept_code(code);
  ASSERT_TRUE(join) << join.error();
  ui(h).polled_at.reset();  // the request poll now rather than in five seconds
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Request>(); }))
      << ui(h).error.value_or("no error");
  // The peer got its words from accept_code and the window got its own from the request, so equal
  // words mean both ends hold the same exchange.
  EXPECT_EQ(std::get<sh::ShareSheet::Request>(ui(h).sheet->value).words, join->safety_words)
      << "both Macs show the same six words";
  {
    // The scan covers the steps from Confirm to Done, where the Code and Request sheets are left
    // behind. The test's own copy is still alive and so is not a freed one.
    tovrel::testing::FreedMarkerScan scan(code);
    ASSERT_TRUE(h.press("Confirm\u2026"));
    h.ui_frame();
    ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
    ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Done>(); }))
        << ui(h).error.value_or("no error");
    EXPECT_EQ(scan.hits(), 0u) << "the share code is wiped before it is freed";
  }
  EXPECT_EQ(std::get<sh::ShareSheet::Done>(ui(h).sheet->value).title, "Shared with Bob");
  ASSERT_TRUE(h.press("Done"));

  // The other Mac accepts on its owner's word and joins the offered store.
  tovrel::connect::share::ShareNames names;
  auto own = peer->own_shares();
  ASSERT_TRUE(own);
  // The action is built from the same shares, join and names that accept_share receives, so the
  // proof fits the call. The join below follows the same pattern.
  ASSERT_TRUE(peer->accept_share(*join, names, proof(peer->accept_action_on(*own, *join, names)), {}));
  const std::string owner_id = h.app().account_screen()->live.state()->account_id;
  ASSERT_TRUE(peer->join_shared_store(team, owner_id, {}, names, proof(peer->join_action(team, owner_id, names)), {}));
  refreshed(h);
  const auto v = sh::view_of(h.app());
  ASSERT_EQ(v.own.size(), 1u);
  ASSERT_EQ(v.own[0].shared.size(), 1u);
  // Field 2 of the entry is its state in words. Only the ending is compared, which is the part
  // that tells that the peer has joined.
  EXPECT_TRUE(std::get<2>(v.own[0].shared[0]).ends_with(": syncs this vault")) << std::get<2>(v.own[0].shared[0]);

  // Stopping the share asks first, then the owner check, and the other account sees it ended.
  const std::string peer_name = std::get<0>(v.own[0].shared[0]);
  // The button's label contains the name as the view shows it, so the name is taken from the view
  // and not written out here.
  ASSERT_TRUE(h.press("Stop Sharing with " + peer_name + "\u2026"));
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::ConfirmEnd>(); }));
  ASSERT_TRUE(h.press("Stop Sharing\u2026"));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    return h.app().owner_dialog() != nullptr;
  }));
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(h.frames_until([&] {
    h.ui_frame();
    // Sheet, task and guard must all be gone. With only the sheet closed, the peer could ask the
    // relay before the end of the share has reached it.
    return !ui(h).sheet && !ui(h).task && !ui(h).guard;
  })) << ui(h).error.value_or("no error");
  auto status = peer->refresh_shares_with({}, {});
  ASSERT_TRUE(status) << status.error();
  const auto store = std::find_if(status->stores.begin(), status->stores.end(),
                                  [&](const auto& s) { return s.team_id == team; });
  // Checked before the iterator is used. The store is still listed for the peer, and only its
  // not_member mark tells that sharing has ended.
  ASSERT_NE(store, status->stores.end());
  EXPECT_TRUE(store->not_member) << "the other account sees that the owner stopped sharing";
}

}  // namespace
}  // namespace tovrel::desktop
