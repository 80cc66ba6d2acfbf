// The sharing screen in the window, against the account service of a relay on loopback: the
// owner of this computer's account shares a vault store with another account of the family by
// pressing the section's buttons; the other account's Mac answers through its own account
// client. Both show the same six words; the share code leaves no copy in freed memory. The
// other way round, this computer's account accepts a store another account shares, joins it,
// downloads the shared copy as a vault that syncs the sharer's changes, and leaves it again;
// the section's status lines follow the share status.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <filesystem>

#include "broker/approval_queue/owner_gate.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/join.hpp"
#include "connect/key_file.hpp"
#include "connect/store_account.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/relay_sync.hpp"
#include "vault/vault.hpp"
#include "app/desktop_app/device_list_wait.hpp"
#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/settings/place.hpp"
#include "relay/group/groups.hpp"
#include "relay/hub/hub.hpp"
#include "relay/serving/relay.hpp"
#include "relay/serving/serve.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/account_window.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
namespace cn = ui::connect;
namespace sh = ui::connect::share;
using tovrel::connect::account::ConnectAccount;

using testing::kPassphrase;
using testing::type_into;

constexpr std::string_view kSharedVaultId = "4f1c2e3d-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

vault::ItemDraft item(std::string title) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("a value")), true});
  return d;
}

class SharingWindow : public tovrel::testing::AccountServiceTest {
 protected:

  tovrel::connect::client::ConnectClient client() const {
    return tovrel::connect::client::ConnectClient(*tovrel::sync::relay_http::RelayUrl::parse(origin));
  }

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
    return h.app().account_screen()->live.session->with_account<T>(f);
  }

  sh::ShareUi& ui(testing::DesktopHarness& h) { return *h.app().share_screen(); }

  bool sheet_until(testing::DesktopHarness& h, const std::function<bool(const sh::ShareSheet&)>& is) {
    return h.frames_until([&] {
      h.ui_frame();
      return ui(h).sheet && is(*ui(h).sheet);
    });
  }


  // Frames until `done` holds, for steps that take several calls to the account service.
  template <class F>
  bool long_until(testing::DesktopHarness& h, F&& done) {
    for (int i = 0; i < 10; ++i)
      if (h.frames_until([&] {
            h.ui_frame();
            return done();
          }))
        return true;
    return false;
  }

  // The window's account makes a family and a vault store; the other account joins the family.
  void family_and_store(testing::DesktopHarness& h) {
    family(h);
    if (HasFatalFailure()) return;
    auto store = on_window<tovrel::connect::client::VaultStoreView>(
        h, [](ConnectAccount& a) { return a.create_vault_store(kSharedVaultId, "Family logins"); });
    ASSERT_TRUE(store) << store.error();
    team = store->team_id;
  }

  void family(testing::DesktopHarness& h) {
    auto& hub = *server().hub();
    const std::string owner_id = h.app().account_screen()->live.state()->account_id;
    ASSERT_TRUE(tovrel_relay::server::group::create_group(*hub.directory().store(), hub.directory().audit(), owner_id,
                                                          "family", static_cast<std::uint64_t>(std::time(nullptr))));
    auto invite = on_window<tovrel::connect::client::InviteAnswer>(h, [](ConnectAccount& a) {
      return a.with_token<tovrel::connect::client::InviteAnswer>(
          [&](const SecretText& t) { return a.client().invite(t, "member"); });
    });
    ASSERT_TRUE(invite) << invite.error();
    auto joined = peer->join_group(invite->url.view());
    ASSERT_TRUE(joined) << joined.error();
    const std::string peer_id = peer->state().account_id;
    auto confirmed = on_window<tovrel::connect::client::GroupMember>(h, [&](ConnectAccount& a) {
      const auto action = a.group_change_action(joined->group_id, {auth::ConnectGroupChange::Add{peer_id, "Bob"}});
      return a.confirm_member(joined->group_id, peer_id, "Bob", proof(action, epoch_of(h)), epoch_of(h));
    });
    ASSERT_TRUE(confirmed) << confirmed.error();
  }

  static auth::Epoch epoch_of(testing::DesktopHarness& h) { return *cn::live::vault_epoch(h.app()); }
  static auth::OwnerProof proof(const auth::OwnerAction& action, const auth::Epoch& epoch = {}) {
    return auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, epoch);
  }

  // The status after a refresh the test asks for now.
  void refreshed(testing::DesktopHarness& h) {
    ui(h).refreshed_at.reset();
    h.ui_frame();
    ASSERT_TRUE(h.frames_until([&] {
      h.ui_frame();
      return !ui(h).task && ui(h).refreshed_at;
    }));
  }

  tovrel::testing::TempDir peer_home;
  tovrel::testing::FakeSecretService peer_keychain;
  tovrel::connect::key_file::SecretServiceKeyStore peer_store{
      std::shared_ptr<platform::SecretService>(&peer_keychain, [](auto*) {})};
  std::optional<ConnectAccount> peer;
  std::string team;
};

TEST_F(SharingWindow, TheOwnerSharesAStoreByCodeBothSeeTheSameWordsAndTheOwnerStopsSharing) {
  auto made = ConnectAccount::create(client(), peer_store, peer_home / "connect" / "account.json", "Bob", "Home Mac");
  ASSERT_TRUE(made) << made.error();
  peer.emplace(std::move(made->first));

  testing::DesktopHarness h;
  open_unlocked(h);
  testing::make_account_in_window(h, "Ada");
  if (HasFatalFailure()) return;
  family_and_store(h);
  if (HasFatalFailure()) return;

  refreshed(h);
  ASSERT_TRUE(ui(h).status) << ui(h).error.value_or("no status");
  ASSERT_TRUE(h.press("Share with\u2026"));
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Choose>(); }));
  ASSERT_TRUE(h.press("Continue")) << "the one other member is chosen already";
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Code>(); }))
      << ui(h).error.value_or("no error");
  const std::string code(std::get<sh::ShareSheet::Code>(ui(h).sheet->value).code.view());

  // The other person types the code on their Mac and sees the words.
  auto join = peer->accept_code(code);
  ASSERT_TRUE(join) << join.error();
  ui(h).polled_at.reset();  // the request poll now rather than in five seconds
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::Request>(); }))
      << ui(h).error.value_or("no error");
  EXPECT_EQ(std::get<sh::ShareSheet::Request>(ui(h).sheet->value).words, join->safety_words)
      << "both computers show the same six words";
  {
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

  // The other computer accepts on its owner's word and joins the offered store.
  tovrel::connect::share::ShareNames names;
  auto own = peer->own_shares();
  ASSERT_TRUE(own);
  ASSERT_TRUE(peer->accept_share(*join, names, proof(peer->accept_action_on(*own, *join, names)), {}));
  const std::string owner_id = h.app().account_screen()->live.state()->account_id;
  ASSERT_TRUE(peer->join_shared_store(team, owner_id, {}, names, proof(peer->join_action(team, owner_id, names)), {}));
  refreshed(h);
  const auto v = sh::view_of(h.app());
  ASSERT_EQ(v.own.size(), 1u);
  ASSERT_EQ(v.own[0].shared.size(), 1u);
  EXPECT_TRUE(std::get<2>(v.own[0].shared[0]).ends_with(": syncs this vault")) << std::get<2>(v.own[0].shared[0]);

  // Stopping the share asks first, then the owner check, and the other account sees it ended.
  const std::string peer_name = std::get<0>(v.own[0].shared[0]);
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
    return !ui(h).sheet && !ui(h).task && !ui(h).guard;
  })) << ui(h).error.value_or("no error");
  auto status = peer->refresh_shares_with({}, {});
  ASSERT_TRUE(status) << status.error();
  const auto store = std::find_if(status->stores.begin(), status->stores.end(),
                                  [&](const auto& s) { return s.team_id == team; });
  ASSERT_NE(store, status->stores.end());
  EXPECT_TRUE(store->not_member) << "the other account sees that the owner stopped sharing";
}

// Counting a store's shares again asks for the owner check with the store named; the account
// service is then asked only for a store that this account may claim.
TEST_F(SharingWindow, CountingTheSharesOfAStoreAgainIsAskedOnTheOwnersWordAndRefusedForAStoreTheListHolds) {
  auto made = ConnectAccount::create(client(), peer_store, peer_home / "connect" / "account.json", "Bob", "Home Mac");
  ASSERT_TRUE(made) << made.error();
  peer.emplace(std::move(made->first));
  testing::DesktopHarness h;
  open_unlocked(h);
  ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Ada"));
  ASSERT_NO_FATAL_FAILURE(family_and_store(h));
  refreshed(h);
  ASSERT_TRUE(ui(h).status);
  EXPECT_TRUE(ui(h).status->claims.empty()) << "a store that the list holds waits for no claim";
  ui(h).status->claims.push_back(team);  // as a store that lost its entry would be listed
  h.ui_frames(2);
  ASSERT_TRUE(h.find("Count Its Shares Again\u2026"));
  ASSERT_TRUE(h.press("Count Its Shares Again\u2026"));
  ASSERT_TRUE(long_until(h, [&] { return h.app().owner_dialog() != nullptr; })) << ui(h).error.value_or("no error");
  ASSERT_TRUE(ui(h).guard && std::holds_alternative<sh::Guard::Claim>(ui(h).guard->value));
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(long_until(h, [&] { return !ui(h).task && !ui(h).guard && ui(h).error; }));
  EXPECT_EQ(ui(h).error, "That value is not valid.");
  auto own = on_window<tovrel::connect::share::ListShares>(h, [](ConnectAccount& a) { return a.own_shares(); });
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(std::count(own->stores.begin(), own->stores.end(), team), 1) << "no second store entry was signed";
}

// The other account's Mac keeps a vault that syncs through its own store; the window's
// account is a member of the same family.
class SharedCopy : public SharingWindow {
 protected:
  void make_peer(std::string_view name) {
    auto made = ConnectAccount::create(client(), peer_store, peer_home / "connect" / "account.json", name, "Home Mac");
    ASSERT_TRUE(made) << made.error();
    peer.emplace(std::move(made->first));
  }

  // The other computer's vault, with one item, syncs through a store of its account.
  void peer_vault_on_store() {
    const fs::path path = peer_home / "family.db";
    auto created = vault::Vault::create(path, kPassphrase);
    ASSERT_TRUE(created);
    peer_slot->vault.emplace(std::move(*created));
    ASSERT_TRUE(peer_slot->vault->unlock(kPassphrase));
    ASSERT_TRUE(peer_slot->vault->add(item("Family router")));
    const std::string id = peer_slot->vault->sync_identity()->vault_id;
    peer_relay.emplace(tovrel::sync::RelayConfig{path, origin, peer_home / "sync" / (id + ".json"), peer_home / "sync", {}, {}});
    tovrel::connect::StoreAccount hosted(*peer);
    auto on = peer_relay->enable_on_connect_shared(peer_slot, same, hosted, "Family logins");
    ASSERT_TRUE(on) << on.error().text();
    team = on->store_team_id;
    peer_round();
  }

  void peer_round() {
    peer_relay->set_account_signers(*peer->signer_policy());
    peer_relay->set_account_signer(std::make_shared<const tovrel::connect::RelaySigner>(peer->signer()));
    auto round = peer_relay->sync_shared(*peer_slot, same);
    ASSERT_TRUE(round) << round.error().text();
  }

  // This computer's account accepts the store that the other account shares, joins it and
  // downloads its copy as the vault `id`, which is open.
  void joins_the_shared_copy(testing::DesktopHarness& h, std::string& id) {
    ASSERT_NO_FATAL_FAILURE(accepts_the_share(h));
    ASSERT_NO_FATAL_FAILURE(joins(h));
    ASSERT_NO_FATAL_FAILURE(opens_the_copy(h, id));
  }

  // This computer's account, in the family of the other account, accepts the store it shares.
  void accepts_the_share(testing::DesktopHarness& h) {
    open_unlocked(h);
    ASSERT_NO_FATAL_FAILURE(testing::make_account_in_window(h, "Bob"));
    ASSERT_NO_FATAL_FAILURE(family(h));
    ASSERT_NO_FATAL_FAILURE(peer_vault_on_store());
    const std::string me = h.app().account_screen()->live.state()->account_id;
    auto link = peer->start_share(me, team);
    ASSERT_TRUE(link) << link.error();

    // The member pastes the code and compares the words; the sharer confirms on its Mac.
    refreshed(h);
    ASSERT_TRUE(h.press("Accept a Shared Vault\u2026"));
    ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::PasteCode>(); }));
    ASSERT_NO_FATAL_FAILURE(type_into(h, "connect-share-code", link->code.view(), true));
    ASSERT_TRUE(h.press("Continue"));
    ASSERT_TRUE(long_until(h, [&] { return ui(h).sheet && ui(h).sheet->is<sh::ShareSheet::Compare>(); }))
        << ui(h).error.value_or("no error");
    auto requests = peer->share_requests(*link);
    ASSERT_TRUE(requests && requests->size() == 1u);
    EXPECT_EQ(std::get<sh::ShareSheet::Compare>(ui(h).sheet->value).words, requests->front().safety_words);
    tovrel::connect::share::ShareNames names;
    auto action = peer->share_action(*link, requests->front(), names);
    ASSERT_TRUE(action) << action.error();
    ASSERT_TRUE(peer->confirm_share(*link, requests->front(), names, proof(*action), {}));
    ASSERT_TRUE(h.press("The Words Match\u2026"));
    h.ui_frame();
    ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
    ASSERT_TRUE(long_until(h, [&] { return ui(h).sheet && ui(h).sheet->is<sh::ShareSheet::Done>(); }))
        << ui(h).error.value_or("no error");
    ASSERT_TRUE(h.press("Done"));
  }

  // The offered store is joined on the owner's word; its copy lists this computer, so it comes down.
  void joins(testing::DesktopHarness& h) {
    refreshed(h);
    ASSERT_TRUE(h.press("Join")) << ui(h).error.value_or("no error");
    ASSERT_TRUE(long_until(h, [&] { return h.app().owner_dialog() != nullptr; })) << ui(h).error.value_or("no error");
    ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  }

  // The relay's open screen asks for the passphrase of the downloaded shared copy.
  void opens_the_copy(testing::DesktopHarness& h, std::string& id) {
    ASSERT_TRUE(long_until(h, [&] { return h.app().session().is_locked() || !h.app().vault_open(); }))
        << ui(h).error.value_or(h.app().status_text);
    ASSERT_TRUE(long_until(h, [&] { return h.find("Use this vault") != nullptr; })) << h.app().status_text;
    ASSERT_NO_FATAL_FAILURE(type_into(h, "vault-passphrase", kPassphrase, true));
    ASSERT_TRUE(h.press("Use this vault"));
    ASSERT_TRUE(long_until(h, [&] { return h.app().vault_open() && !h.app().session().is_locked(); }))
        << h.app().status_text;
    EXPECT_TRUE(h.app().status_text.starts_with("\u201cFamily logins\u201d is on this computer. Tovrel Connect sync is on."))
        << h.app().status_text;
    id = *h.app().vaults.current;
    EXPECT_TRUE(testing::has_item(h.app(), "Family router")) << "the shared copy came down";
  }

  // The sharer's account gets a second Mac, which the store opens to; it takes the store's
  // copy and uploads `title`, while this computer's lists of the sharer do not name that Mac yet.
  void sharers_new_mac_uploads(std::string_view title) {
    auto link = peer->start_link();
    ASSERT_TRUE(link) << link.error();
    auto request = tovrel::connect::account::JoinRequest::start_on(client(), new_mac_store, new_mac.path() / "account.json",
                                                                   link->code.view(), "Office Mac", "mac");
    ASSERT_TRUE(request) << request.error();
    ASSERT_TRUE(request->poll());
    auto pending = peer->pending_joins(link->code.view());
    ASSERT_TRUE(pending && pending->size() == 1u);
    ASSERT_TRUE(peer->confirm_join(*link, pending->front(), proof(pending->front().owner_action(peer->state().account_id)), {}));
    auto joined = request->poll();
    ASSERT_TRUE(joined && joined->kind == tovrel::connect::account::JoinPoll::Kind::Joined);
    new_mac_account.emplace(std::move(*joined->account));
    tovrel::connect::StoreAccount sharer(*peer);
    ASSERT_TRUE(peer_relay->register_account_devices(sharer));

    tovrel::connect::StoreAccount hosted(*new_mac_account);
    auto stores = hosted.vault_stores();
    ASSERT_TRUE(stores);
    auto store = std::find_if(stores->begin(), stores->end(), [&](const auto& v) { return v.team_id == team; });
    ASSERT_NE(store, stores->end());
    auto device = tovrel::sync::relay::connect::joined_from_store(hosted, *store);
    ASSERT_TRUE(device) << device.error().text();
    auto download = device->download_with(new_mac.path());
    ASSERT_TRUE(download) << download.error().text();
    const fs::path path = new_mac.path() / "family.db";
    const fs::path state = new_mac.path() / (store->vault_id + ".json");
    ASSERT_TRUE(device->adopt(*download, path, state, kPassphrase));
    auto opened = vault::Vault::open(path);
    ASSERT_TRUE(opened);
    new_mac_slot->vault.emplace(std::move(*opened));
    ASSERT_TRUE(new_mac_slot->vault->unlock(kPassphrase));
    ASSERT_TRUE(new_mac_slot->vault->add(item(std::string(title))));
    new_mac_relay.emplace(tovrel::sync::RelayConfig{path, origin, state, new_mac.path(), {}, {}});
    new_mac_relay->set_account_signers(*new_mac_account->signer_policy());
    new_mac_relay->set_account_signer(std::make_shared<const tovrel::connect::RelaySigner>(new_mac_account->signer()));
    auto round = new_mac_relay->sync_shared(*new_mac_slot, same);
    ASSERT_TRUE(round) << round.error().text();
  }

  // A relay round of `id` now, at most one a second, as an owner pressing "Sync Now" would:
  // rounds back to back would meet the relay's per-minute request window of the store.
  void sync_now(testing::DesktopHarness& h, const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    if (h.app().relay_busy(id, ui::sync::relay::Job::SyncNow) || now - last_sync < std::chrono::seconds(1)) return;
    last_sync = now;
    h.app().relay_sync_now(id);
  }

  void TearDown() override {
    if (peer_relay) peer_relay->forget();
    if (new_mac_relay) new_mac_relay->forget();
    SharingWindow::TearDown();
  }

  static bool same(const vault::Vault&) { return true; }
  vault::SharedVaultSlot peer_slot = std::make_shared<vault::VaultSlot>();
  std::optional<tovrel::sync::RelaySync> peer_relay;
  // The sharer's second Mac.
  tovrel::testing::TempDir new_mac;
  tovrel::testing::FakeSecretService new_mac_keychain;
  tovrel::connect::key_file::SecretServiceKeyStore new_mac_store{
      std::shared_ptr<platform::SecretService>(&new_mac_keychain, [](auto*) {})};
  std::optional<ConnectAccount> new_mac_account;
  vault::SharedVaultSlot new_mac_slot = std::make_shared<vault::VaultSlot>();
  std::optional<tovrel::sync::RelaySync> new_mac_relay;
  std::chrono::steady_clock::time_point last_sync{};
};

TEST_F(SharedCopy, TheMemberAcceptsJoinsAndDownloadsTheSharedCopyTakesTheSharersChangesAndLeaves) {
  ASSERT_NO_FATAL_FAILURE(make_peer("Ada"));
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;  // the downloaded vault joins the list
  testing::DesktopHarness h(deps);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(joins_the_shared_copy(h, id));

  // A change on the sharer's Mac reaches the vault here in its next round.
  ASSERT_TRUE(peer_slot->vault->add(item("Family wifi")));
  ASSERT_NO_FATAL_FAILURE(peer_round());
  ASSERT_TRUE(long_until(h, [&] {
    sync_now(h, id);
    return testing::has_item(h.app(), "Family wifi");
  })) << h.app().status_text;

  // The sync rows of a vault of a shared store say what its rounds wait for.
  ASSERT_TRUE(h.app().store_team(id)) << "the vault syncs through the store";
  EXPECT_EQ(*h.app().store_team(id), team);
  ASSERT_TRUE(long_until(h, [&] { return ui(h).status.has_value(); })) << "the account opens with the vault";
  auto shared = std::find_if(ui(h).status->stores.begin(), ui(h).status->stores.end(),
                             [&](const auto& st) { return st.team_id == team; });
  ASSERT_NE(shared, ui(h).status->stores.end());
  shared->unverified = {peer->state().account_id};
  using UiStatus = sync_worker::UiStatus;
  using tovrel::sync::SyncError;
  using tovrel::sync::SyncErrorKind;
  const std::string unverified = fmt::format(
      "The devices of {} could not be verified on this computer. Their changes are not taken.",
      ui(h).status->name_of(peer->state().account_id));
  struct Line {
    std::string name;
    UiStatus status;
    std::optional<std::string> sync, devices;
  };
  const std::vector<Line> lines = {
      {"a device that left", UiStatus{UiStatus::Problem{SyncError(SyncErrorKind::WaitsForAccountDevice).text()}},
       "Waiting for a device that shares this vault", std::nullopt},
      {"a change by an unknown device", UiStatus{UiStatus::Problem{SyncError(SyncErrorKind::UnknownSigner).text()}},
       std::nullopt, unverified},
      {"a damaged copy", UiStatus{UiStatus::Damaged{}}, std::nullopt, unverified},
      {"in step", UiStatus{UiStatus::Synced{}}, std::nullopt, std::nullopt},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(h.app().share_sync_line(id, l.status), l.sync);
    EXPECT_EQ(h.app().share_unverified_line(id, l.status), l.devices);
  }
  shared->unverified.clear();

  // Leaving asks first, then the owner check; this computer's sync of the store stops, the vault stays.
  ui::settings::open(h.app(), ui::settings::SettingsSection::Connect);
  ASSERT_TRUE(long_until(h, [&] { return ui(h).status.has_value(); }));
  refreshed(h);
  ASSERT_TRUE(h.press("Leave This Shared Vault\u2026")) << ui(h).error.value_or("no error");
  ASSERT_TRUE(sheet_until(h, [](const sh::ShareSheet& s) { return s.is<sh::ShareSheet::ConfirmEnd>(); }));
  ASSERT_TRUE(h.press("Leave\u2026"));
  ASSERT_TRUE(long_until(h, [&] { return h.app().owner_dialog() != nullptr; })) << ui(h).error.value_or("no error");
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  ASSERT_TRUE(long_until(h, [&] { return !ui(h).sheet && !ui(h).task && !ui(h).guard; }))
      << ui(h).error.value_or("no error");
  EXPECT_FALSE(ui(h).error) << *ui(h).error;
  EXPECT_FALSE(h.app().vaults.registry->sync_link(id)) << "sync of the left store is off";
  EXPECT_FALSE(h.app().relay_of(id));
  ASSERT_TRUE(peer_slot->vault->add(item("After leaving")));
  ASSERT_NO_FATAL_FAILURE(peer_round());
  h.app().relay_sync_now(id);
  h.ui_frames(20);
  EXPECT_TRUE(testing::has_item(h.app(), "Family wifi")) << "the vault stays on this computer";
  EXPECT_FALSE(testing::has_item(h.app(), "After leaving")) << "and no longer takes the shared copy's changes";
}

// A device-list check of the shared copy that waits ten minutes: "Try Again" in its sync row
// makes the sharing screen read the lists of the store's accounts again (the list it waits
// for may be the sharer's) and the account view read this computer's account, beside the round.
TEST_F(SharedCopy, TryingAgainALongDeviceListCheckReadsTheListsOfTheSharedStoreAgain) {
  ASSERT_NO_FATAL_FAILURE(make_peer("Ada"));
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  testing::DesktopHarness h(deps);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(joins_the_shared_copy(h, id));
  ASSERT_TRUE(long_until(h, [&] { return ui(h).status.has_value() && !ui(h).task; }));
  ASSERT_TRUE(h.app().share_reads_lists(id));

  const std::string checking = tovrel::sync::SyncError(tovrel::sync::SyncErrorKind::ChecksDeviceList).text();
  ui::settings::open(h.app(), ui::settings::SettingsSection::Vault);
  // A round of the joined copy that was still on its way ends with its own status, which
  // would take the check's row, and its "Try Again", away before the click.
  const auto shows_the_check = [&] {
    const auto status = h.app().sync_status_of(id);
    const auto* problem = status ? std::get_if<sync_worker::UiStatus::Problem>(&status->value) : nullptr;
    return problem != nullptr && problem->text == checking;
  };
  // Sets the check's status where a round took it away and dates its start ten minutes back,
  // so that the row offers "Try Again" for a long check. Moving the clocks instead would make
  // the copy's next round due, and its end would take the status away again.
  const auto hold_the_check = [&] {
    for (int attempt = 0; attempt < 3 && !h.app().relay_checks_list_long(id); ++attempt) {
      ASSERT_TRUE(long_until(h, [&] { return h.app().sync.running.empty(); }));
      if (!shows_the_check()) {
        h.app().sync_set_status(id, sync_worker::UiStatus{sync_worker::UiStatus::Problem{checking}});
        h.ui_frames(2);
      }
      h.app().sync.checks_since[id] = h.clocks().clocks()->mono() - device_list_wait::kLongWait;
      h.ui_frames(2);
    }
  };
  const auto& live = h.app().account_screen()->live;
  decltype(live.refreshed_at) refreshed;
  // The sync thread publishes the copy's status whenever one of its tasks ends, which takes
  // the check's status (and its "Try Again") away again; on a busy machine that can fall
  // between the last frame and the click. The check is then set once more and the click
  // repeated, as a person clicks the button again when it is back.
  bool read_again = false;
  for (int click = 0; click < 5 && !read_again; ++click) {
    // The account view reads its account once it has opened and its last task has ended; a
    // read started then is no sign of the click.
    const auto offered = [&] {
      return h.app().relay_checks_list_long(id) && h.app().sync.running.empty() && h.find("Try Again") != nullptr;
    };
    refreshed.reset();
    for (int attempt = 0; attempt < 10 && !(refreshed && offered()); ++attempt) {
      ASSERT_TRUE(long_until(h, [&] { return h.app().sync.running.empty(); }));
      ASSERT_NO_FATAL_FAILURE(hold_the_check());
      ASSERT_TRUE(long_until(h, [&] { return live.idle() && live.refreshed_at.has_value(); }));
      refreshed = live.refreshed_at;
      h.ui_frame();
    }
    ASSERT_TRUE(offered()) << "no Try Again for the long check: long " << h.app().relay_checks_list_long(id)
                           << ", rounds running " << h.app().sync.running.size() << ", shown "
                           << (h.find("Try Again") != nullptr);
    ASSERT_FALSE(ui(h).task || ui(h).check_due) << "nothing reads the lists before the click";
    ASSERT_TRUE(h.press("Try Again"));
    h.ui_frame();
    read_again = ui(h).check_due || ui(h).task;
    if (!read_again) {
      ASSERT_FALSE(h.app().relay_checks_list_long(id)) << "a click on the shown Try Again read nothing";
    }
  }
  EXPECT_TRUE(read_again) << "the lists are read again";
  // Its next period is minutes away: a new read within the wait below is the click's.
  EXPECT_TRUE(long_until(h, [&] { return live.refreshed_at && live.refreshed_at != refreshed; }))
      << "the account is read again, not at its next period";
  ASSERT_TRUE(long_until(h, [&] { return !ui(h).check_due && !ui(h).task && h.app().sync.running.empty(); }));
}

// A relay that keeps only the newest two heads of a store, as one whose operator set it so.
class SharedCopyWithoutHistory : public SharedCopy {
 protected:
  SharedCopyWithoutHistory() { keep_heads = 2; }
};

TEST_F(SharedCopyWithoutHistory, TheStoresRowAsksBeforeTheDownloadTakesACopyWithoutItsEarlyHeads) {
  ASSERT_NO_FATAL_FAILURE(make_peer("Ada"));
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  testing::DesktopHarness h(deps);
  ASSERT_NO_FATAL_FAILURE(accepts_the_share(h));
  for (const char* title : {"Home router", "Office printer", "Garage door"}) {
    ASSERT_TRUE(peer_slot->vault->add(item(title)));
    ASSERT_NO_FATAL_FAILURE(peer_round());
  }
  // One maintenance pass now, as the relay's own thread runs them every few seconds.
  tovrel_relay::server::http::maintain_teams(*server().hub(), static_cast<std::uint64_t>(std::time(nullptr)));
  ASSERT_NO_FATAL_FAILURE(joins(h));

  // The download stops at the question, under the store's row, while the vault stays open
  // for the owner check; Cancel ends the download and takes nothing.
  const std::string take = "Take This Copy Without Its Earlier History\u2026";
  ASSERT_TRUE(long_until(h, [&] { return h.find(take) != nullptr; })) << h.app().status_text;
  EXPECT_TRUE(h.app().vault_open() && !h.app().session().is_locked());
  ASSERT_TRUE(h.press("Cancel"));
  ASSERT_TRUE(long_until(h, [&] { return !h.app().sync.joining.join; }));
  h.ui_frames(1);
  EXPECT_EQ(h.find(take), nullptr);

  // Joined again, the owner takes the copy from the row after the owner check.
  refreshed(h);
  ASSERT_TRUE(h.press("Download the Shared Copy\u2026")) << ui(h).error.value_or("no error");
  ASSERT_TRUE(long_until(h, [&] { return h.find(take) != nullptr; })) << h.app().status_text;
  ASSERT_TRUE(h.press(take));
  ASSERT_TRUE(long_until(h, [&] { return h.app().owner_dialog() != nullptr; })) << h.app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(opens_the_copy(h, id));
  EXPECT_TRUE(testing::has_item(h.app(), "Garage door")) << "the newest copy came down";
}

TEST_F(SharedCopy, AChangeByTheSharersNewMacIsCheckedAgainstTheSharersListUntilTheCopyIsTaken) {
  ASSERT_NO_FATAL_FAILURE(make_peer("Ada"));
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  testing::DesktopHarness h(deps);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(joins_the_shared_copy(h, id));
  ASSERT_TRUE(long_until(h, [&] { return ui(h).status.has_value(); })) << "the account opens with the vault";
  ASSERT_NO_FATAL_FAILURE(sharers_new_mac_uploads("Office wifi"));

  // This computer's next round meets a change by a Mac that no list it read names: the sharing
  // screen reads the sharer's list again for that head, and says so meanwhile.
  const auto line = [&] { return h.app().share_sync_line(id, h.app().sync_status_of(id).value()); };
  const auto store_line = [&]() -> std::optional<std::string> {
    for (const auto& o : sh::view_of(h.app()).other)
      if (o.id == team) return o.line;
    return std::nullopt;
  };
  bool checking = false;
  std::optional<std::string> listed;
  ASSERT_TRUE(long_until(h, [&] {
    if (!checking) sync_now(h, id);
    if (!checking && h.app().sync_status_of(id) && line() == sh::kCheckingSharers) {
      checking = true;
      listed = store_line();
      EXPECT_TRUE(h.app().relay_of(id)->unlisted_head());
    }
    return checking && testing::has_item(h.app(), "Office wifi") && !h.app().relay_of(id)->unlisted_head();
  })) << h.app().status_text;
  EXPECT_TRUE(checking) << "the line showed while the vault waited";
  EXPECT_EQ(listed, sh::kCheckingSharers) << "and under the store in the section";

  // The sharer's list named the new Mac; once its copy is taken the lines are gone.
  ASSERT_TRUE(long_until(h, [&] { return !ui(h).task && ui(h).head_checks.checks.empty(); }));
  EXPECT_EQ(line(), std::nullopt);
  EXPECT_EQ(store_line(), std::string());
}

// Stands in for a job inside a service call: it holds the slot's lock (as the request poll,
// the confirm job and the accept job do) and its handle on the slot until the test lets it
// go, or until a guard long past any frame, so that a window that waits still ends the test.
class HeldShareJob {
 public:
  template <class T>
  explicit HeldShareJob(std::shared_ptr<sh::Slot<T>> slot) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([this, slot = std::move(slot), holding = std::move(holding)]() mutable {
      std::lock_guard lock(slot->mutex);
      holding.set_value();
      (void)go_.wait_for(std::chrono::seconds(30));
      returned_ = true;
    });
    held.wait();
  }
  ~HeldShareJob() { finish(); }
  // The call returns: the job lets the lock go and drops its handle.
  void finish() {
    if (!thread_.joinable()) return;
    let_go_.set_value();
    thread_.join();
  }
  bool returned() const { return returned_.load(); }

 private:
  std::promise<void> let_go_;
  std::shared_future<void> go_ = let_go_.get_future().share();
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// Closing the code sheet, refusing a request, and applying a confirmed or accepted share
// empty a slot. A job that holds the slot inside its service call does not hold up the
// window: the step returns while the job still runs, the screen's slot is empty at once, and
// the job's old value is gone once the job ends.
TEST(SharingSlots, TheWindowEmptiesASlotWithoutWaitingForTheJobThatHoldsIt) {
  namespace cs = tovrel::connect::share;
  testing::DesktopHarness h;
  sh::ShareUi& s = *h.app().share_screen();
  struct Case {
    const char* name;
    bool join_slot;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"the code sheet closes", false,
       [&] {
         sh::choose(h.app(), sh::ShareSheet{sh::ShareSheet::Code{"Bob", SecretText(std::string_view("code")), 0}},
                    {sh::ShareChoice::Kind::Close, std::nullopt});
       }},
      {"a request is refused", false,
       [&] {
         sh::choose(h.app(), sh::ShareSheet{sh::ShareSheet::Request{"Bob", "Home Mac", "words", 7}},
                    {sh::ShareChoice::Kind::Refuse, std::nullopt});
       }},
      {"a share is confirmed", false, [&] { sh::apply(h.app(), {sh::Outcome::Confirmed{{}}}); }},
      {"a share is accepted", true, [&] { sh::apply(h.app(), {sh::Outcome::Accepted{{}}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.task.reset();
    s.target = std::tuple{std::string("team_a"), std::string("acc_bob"), std::string("Bob")};
    s.link_slot->value = cs::ShareLink{SecretText(std::string_view("code")), "acc_ada", "team_a", 1, 0};
    s.join_slot->value = cs::SharePeerJoin{};
    s.join_slot->value->code = SecretText(std::string_view("code"));
    const auto check = [&](auto& slot) {
      std::weak_ptr held_slot = slot;
      HeldShareJob job(slot);
      c.step();
      EXPECT_FALSE(job.returned()) << "the window waited for the job's service call";
      EXPECT_FALSE(slot->value) << "the screen's slot is empty while the job runs";
      job.finish();
      auto old = held_slot.lock();
      EXPECT_TRUE(!old || !old->value) << "the job's old value outlives the job";
    };
    if (c.join_slot) check(s.join_slot);
    else check(s.link_slot);
  }
}

// The head watch reads the sharers' lists for a head at once, then after 30 s, twice as long
// each time up to 600 s; a store's new head starts over; the checks count as running for
// 600 s after the head was first seen.
TEST(HeadWatch, ListsAreReadAgainLessOftenAndAHeadCountsAsCheckedForTenMinutes) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  sh::HeadChecks checks;
  const struct {
    seconds at;
    const char* head;
    bool due;
  } steps[] = {
      {seconds(0), "h1", true},    {seconds(29), "h1", false}, {seconds(30), "h1", true},
      {seconds(89), "h1", false},  {seconds(90), "h1", true},  {seconds(210), "h1", true},
      {seconds(450), "h1", true},  {seconds(930), "h1", true}, {seconds(1529), "h1", false},
      {seconds(1530), "h1", true}, {seconds(1531), "h2", true}, {seconds(1532), "h2", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(checks.watch("team_a", step.head, t0 + step.at), step.due);
  }
  ASSERT_EQ(checks.checks.size(), 1u) << "the store's newer head replaced the older";
  EXPECT_TRUE(checks.checking("team_a", "h2", t0 + seconds(1531 + 599)));
  EXPECT_FALSE(checks.checking("team_a", "h2", t0 + seconds(1531 + 600)));
  EXPECT_FALSE(checks.checking("team_a", "h1", t0 + seconds(1532))) << "another head";
  EXPECT_TRUE(checks.checking("team_a", std::nullopt, t0 + seconds(1532)));
  for (int i = 0; i < 70; ++i) (void)checks.watch(fmt::format("team_{}", i), "h", t0);
  EXPECT_EQ(checks.checks.size(), sh::kMaxHeadChecks);
  EXPECT_FALSE(checks.checking("team_a", std::nullopt, t0)) << "the oldest went first";
  checks.forget("team_69");
  EXPECT_FALSE(checks.checking("team_69", std::nullopt, t0));
}

// The lines under each store follow the share status: each member's state, an ended share,
// why a joined store no longer syncs, a left store, and a store whose shares wait for a claim.
TEST(SharingLines, EachStoreShowsTheLineOfItsShareState) {
  namespace cs = tovrel::connect::share;
  testing::DesktopHarness h;
  sh::ShareUi& s = *h.app().share_screen();
  const auto view = [&](cs::ShareStatus status, std::vector<tovrel::connect::client::VaultStoreView> stores) {
    s.status = std::move(status);
    s.stores = std::move(stores);
    return sh::view_of(h.app());
  };
  const auto store = [](std::string id, std::string name) {
    tovrel::connect::client::VaultStoreView v;
    v.team_id = std::move(id);
    v.name = std::move(name);
    return v;
  };

  struct MemberCase {
    cs::MemberStatus member;
    std::string line;
  };
  const std::vector<MemberCase> members = {
      {{"acc_1", "Cy", false, true, false}, "Cy reset the account. Share again."},
      {{"acc_2", "Di", true, false, true}, "Di: syncs this vault"},
      {{"acc_3", "Ed", false, false, true}, "Ed: has not joined yet"},
      {{"acc_4", "Flo", false, false, false},
       "Flo: has not finished comparing the words. Share with\u2026 shows a new code."},
  };
  cs::ShareStatus own;
  cs::StoreStatus mine;
  mine.team_id = "team_own";
  for (const auto& m : members) mine.members.push_back(m.member);
  mine.ended = {{"acc_5", "Gus", true}, {"acc_6", "Hal", false}};
  own.stores.push_back(mine);
  auto v = view(own, {store("team_own", "Family logins")});
  ASSERT_EQ(v.own.size(), 1u);
  EXPECT_EQ(v.own[0].name, "Family logins");
  ASSERT_EQ(v.own[0].shared.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(std::get<2>(v.own[0].shared[i]), members[i].line);
  ASSERT_EQ(v.own[0].ended.size(), 2u);
  EXPECT_EQ(std::get<2>(v.own[0].ended[0]), "Gus left this vault.");
  EXPECT_EQ(std::get<2>(v.own[0].ended[1]), "Sharing with Hal ended.");

  struct Joined {
    std::string name;
    bool owner_suspended, voided, not_member;
    std::string line;
    bool local;
  };
  const std::vector<Joined> joined = {
      {"must verify", true, false, false, "\u201CAda\u201D must verify this account again.", true},
      {"voided", false, true, false, "The share ended. The vault stays on this device.", false},
      {"stopped", false, false, true, "\u201CAda\u201D stopped sharing this vault.", false},
      {"syncing", false, false, false, "", true},
  };
  for (const auto& c : joined) {
    SCOPED_TRACE(c.name);
    cs::ShareStatus status;
    cs::StoreStatus other;
    other.team_id = "team_other";
    other.owner = "acc_ada";
    other.owner_label = "\u201CAda\u201D";
    other.owner_suspended = c.owner_suspended;
    other.voided = c.voided;
    other.not_member = c.not_member;
    status.stores.push_back(other);
    v = view(status, {store("team_other", "Ada's logins")});
    EXPECT_TRUE(v.own.empty()) << "another account's store is not this account's";
    ASSERT_EQ(v.other.size(), 1u);
    EXPECT_EQ(v.other[0].title, "A vault, shared by \u201CAda\u201D");
    EXPECT_EQ(v.other[0].note, "Tovrel Connect calls it \u201CAda's logins\u201D.");
    EXPECT_EQ(v.other[0].line, c.line);
    EXPECT_EQ(v.other[0].local, c.local);
    EXPECT_FALSE(v.other[0].ended);
  }

  // An offer of a store this account also lists shows once, as the offer; a left store
  // offers nothing; a store shared before its maker was recorded waits for a claim.
  cs::ShareStatus mixed;
  mixed.offers.push_back({"team_offer", "acc_ada", "\u201CAda\u201D", std::nullopt});
  cs::StoreStatus also;
  also.team_id = "team_offer";
  also.owner = "acc_ada";
  mixed.stores.push_back(also);
  mixed.left_stores = {{"team_left_here", "acc_ada", "Work Mac", true}, {"team_left_there", "acc_ada", "Home Mac", false}};
  mixed.claims = {"team_claim"};
  v = view(mixed, {store("team_claim", "Old logins")});
  ASSERT_EQ(v.other.size(), 3u);
  EXPECT_EQ(v.other[0].id, "team_offer");
  EXPECT_FALSE(v.other[0].line) << "an offer shows Join";
  EXPECT_EQ(v.other[1].line, "You left this shared vault. It stays on this device and does not sync the shared copy.");
  EXPECT_TRUE(v.other[1].ended);
  EXPECT_EQ(v.other[2].line, "You left this shared vault on Home Mac.");
  ASSERT_EQ(v.unclaimed.size(), 1u);
  EXPECT_EQ(v.unclaimed[0], (std::pair<std::string, std::string>{"team_claim", "Old logins"}));
  h.ui_frames(1);
}

}  // namespace
}  // namespace tovrel::desktop
