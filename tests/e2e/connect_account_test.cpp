// Two Macs and the hosted account service in-process on loopback: the first Mac makes an
// account and holds it in its account session, the second joins it with a link code after
// both show the same six safety words, the first confirms it with an owner check. The
// clients believe the device list only as they verified it: a row that the service's store
// changes afterwards is refused. A vault store is shared with a second account of the
// family, whose pin each side learns from the other's verified list on the first share,
// until the peer leaves.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "connect/account_client/account.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/join.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/key_file.hpp"
#include "connect/session.hpp"
#include "connect/share/testing/two_accounts.hpp"
#include "relay/directory/directory.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
namespace relay = tovrel_relay::server;
using account::ConnectAccount;
using account::JoinPoll;
using account::JoinRequest;

using tovrel::testing::free_port;

// One Mac: its home with the data folder and its key store.
struct Mac {
  testing::TempDir home;
  std::shared_ptr<device_key::DeviceKeyStore> store;
  fs::path data() const { return home / ".local/share/tovrel"; }
  fs::path account_file() const { return data() / "connect" / "account.json"; }
};

class ConnectAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SecretSession::available() || !testing::SecretSession::shared())
      GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
    port = free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(relay::Relay::init_empty(relay_config()));
    auto started = relay::Relay::start(relay_config(), {});
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
    // The first Mac keeps its key in the session's Secret Service, as the app does; the
    // second is another machine with a keychain of its own.
    first.store = key_file::platform_store(first.data());
    ASSERT_TRUE(first.store);
    (void)device_key::AccountSigner::forget(*first.store);
    second.store = std::make_shared<key_file::SecretServiceKeyStore>(
        std::shared_ptr<platform::SecretService>(&second_keychain, [](auto*) {}));
    session.configure(first.store, first.data());
  }

  void TearDown() override {
    if (first.store) (void)device_key::AccountSigner::forget(*first.store);
  }

  tovrel_relay::config::RelayConfig relay_config() const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }

  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }

  // The first Mac makes the account and its session holds it for the unlock.
  void make_account() {
    EXPECT_FALSE(session.follow(unlock));  // no account file yet: nothing to open
    auto made = ConnectAccount::create(client(), *first.store, first.account_file(), "Ada's family", "Work Mac");
    ASSERT_TRUE(made) << made.error();
    account_id = made->first.state().account_id;
    recovery_words = std::string(made->second.words().view());
    ASSERT_TRUE(session.install(std::move(made->first), unlock));
  }

  template <class T>
  ConnectResult<T> on_first(const std::function<ConnectResult<T>(ConnectAccount&)>& step) {
    return session.with_account<T>(step);
  }

  // The second Mac joins with a link code of the first, after comparing the words.
  ConnectAccount join_second() {
    auto link = on_first<account::DeviceLink>([](ConnectAccount& a) { return a.start_link(); });
    EXPECT_TRUE(link) << link.error();
    auto request = JoinRequest::start_on(client(), *second.store, second.account_file(),
                                         "  " + std::string(link->code.view()) + "\n", "  Home Mac ", "mac");
    EXPECT_TRUE(request) << request.error();
    EXPECT_EQ(request->device_name, "Home Mac");
    EXPECT_EQ(request->confirmer_name, "Work Mac");
    EXPECT_TRUE(fs::exists(second.data() / "connect" / account::kPendingJoinFile));
    auto waiting = request->poll();
    EXPECT_TRUE(waiting && waiting->kind == JoinPoll::Kind::Waiting) << (waiting ? "" : waiting.error().text());

    auto pending = on_first<std::vector<account::PendingJoin>>(
        [&](ConnectAccount& a) { return a.pending_joins(link->code.view()); });
    EXPECT_TRUE(pending && pending->size() == 1u);
    EXPECT_EQ(pending->front().words, request->words);  // both screens show the same six words
    EXPECT_EQ(std::count(request->words.begin(), request->words.end(), ' '), 5);
    EXPECT_EQ(pending->front().device_name, "Home Mac");

    const auth::OwnerProof proof =
        auth::OwnerProof::issue(pending->front().owner_action(account_id), auth::CheckMethod::Passphrase, vault);
    auto admitted = on_first<client::DeviceView>(
        [&](ConnectAccount& a) { return a.confirm_join(*link, pending->front(), proof, vault); });
    EXPECT_TRUE(admitted) << admitted.error();
    EXPECT_TRUE(admitted->verified);

    auto joined = request->poll();
    EXPECT_TRUE(joined && joined->kind == JoinPoll::Kind::Joined) << (joined ? "" : joined.error().text());
    EXPECT_FALSE(fs::exists(second.data() / "connect" / account::kPendingJoinFile));
    return std::move(*joined->account);
  }

  // Rewrites rows of the service's device list as an attacker with the store would.
  void tamper(const std::string& statement) {
    auto directory = tovrel_relay::server::directory::Directory::open(relay_config());
    ASSERT_TRUE(directory) << directory.error().message;
    ASSERT_TRUE(directory->store()->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      if (auto done = conn.exec(statement.c_str()); !done) return tovrel::fail("test", done.error().message);
      return {};
    }));
  }

  testing::TempDir relay_dir;
  std::uint16_t port = 0;
  std::string origin;
  std::optional<relay::RunningRelay> server;
  Mac first;
  Mac second;
  testing::FakeSecretService second_keychain;
  session::AccountSession session;
  const session::Identity unlock{7};
  const auth::Epoch vault{7};
  std::string account_id;
  std::string recovery_words;  // the test writes down what the owner would
};

TEST_F(ConnectAccountTest, ASecondMacJoinsAfterBothShowTheSameWordsAndTheFirstConfirms) {
  make_account();
  ConnectAccount joined = join_second();
  EXPECT_EQ(joined.state().account_id, account_id);
  EXPECT_EQ(joined.state().device_name, "Home Mac");
  EXPECT_EQ(joined.state().known.size(), 2u);

  // Both computers now verify the same list of two devices.
  auto seen = joined.view();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(seen->verified);
  auto from_first = on_first<client::AccountView>([](ConnectAccount& a) { return a.view(); });
  ASSERT_TRUE(from_first) << from_first.error();
  EXPECT_TRUE(from_first->verified);
  ASSERT_EQ(from_first->devices.size(), 2u);
  for (const auto& device : from_first->devices) EXPECT_TRUE(device.verified) << device.name;
  EXPECT_EQ(joined.state().list_head, session.account_state()->list_head);

  // The joined Mac opens from its own file after a restart.
  auto reopened = ConnectAccount::open(*second.store, second.account_file());
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_TRUE((*reopened)->sign_in());
}

TEST_F(ConnectAccountTest, AVaultStoreIsMadeAndTheFirstMacRecoversTheAccountWithItsCodeAfterLosingItsKey) {
  make_account();
  ConnectAccount joined = join_second();
  const std::string vault_id = "0f8e2b1c-6d4a-4e3f-9a7b-5c2d1e0f3a4b";
  auto store = on_first<client::VaultStoreView>(
      [&](ConnectAccount& a) { return a.create_vault_store(vault_id, "  Household  "); });
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->name, "Household");
  EXPECT_EQ(store->vault_id, vault_id);
  auto stores = on_first<std::vector<client::VaultStoreView>>([](ConnectAccount& a) { return a.vault_stores(); });
  ASSERT_TRUE(stores && stores->size() == 1u);
  EXPECT_EQ(stores->front().team_id, store->team_id);
  // The store's entry extends the list that both computers verify.
  auto seen = joined.view();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(seen->verified);
  EXPECT_EQ(joined.state().list_head, session.account_state()->list_head);
  EXPECT_TRUE(on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> { return a.is_own_store(store->team_id); }));
  // A share with an account that is no peer is refused here before anything is signed.
  auto share = on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> {
    auto done = a.share_entry("share", "acc_peerpeer22", std::nullopt, store->team_id);
    if (!done) return std::unexpected(done.error());
    return true;
  });
  EXPECT_EQ(share.error(), ConnectError(ConnectErrorKind::Conflict));

  // The owner removes both computers, the second from the first and then the first itself, and
  // the first is lost with its key and its account file: no device of the account is left.
  for (const bool self : {false, true}) {
    auto revoked = on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> {
      auto view = a.view();
      if (!view) return std::unexpected(view.error());
      auto device = std::find_if(view->devices.begin(), view->devices.end(), [&](const client::DeviceView& d) {
        return (d.device_id == a.state().device_id) == self;
      });
      if (device == view->devices.end()) return std::unexpected(ConnectErrorKind::NotKnown);
      const auth::OwnerProof proof =
          auth::OwnerProof::issue(a.revoke_action(*device), auth::CheckMethod::Passphrase, vault);
      auto done = a.revoke(*device, proof, vault);
      if (!done) return std::unexpected(done.error());
      return done->second;
    });
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(*revoked, self);
  }
  EXPECT_EQ(joined.sign_in().error(), ConnectError(ConnectErrorKind::DeviceRemoved));
  session.close();
  ASSERT_EQ(device_key::AccountSigner::forget(*first.store), true);
  fs::remove(first.account_file());

  const auth::OwnerProof proof =
      auth::OwnerProof::issue(auth::act::RecoverAccount{account_id}, auth::CheckMethod::Passphrase, vault);
  std::string typed_id = "  " + account_id + " ";
  std::transform(typed_id.begin(), typed_id.end(), typed_id.begin(), ::toupper);
  auto recovered = account::recover(client(), *first.store, first.account_file(), typed_id, recovery_words,
                                    "New Mac", proof, vault);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_TRUE(recovered->code);
  EXPECT_NE(std::string(recovered->code->words().view()), recovery_words);
  EXPECT_EQ(recovered->deleted_stores, 1u);
  EXPECT_FALSE(fs::exists(first.data() / "connect" / account::kPendingRecoveryFile));
  EXPECT_EQ(recovered->account.state().account_id, account_id);
  EXPECT_EQ(recovered->account.state().list_version, 1u);  // a new list with this computer as its root
  EXPECT_TRUE(recovered->account.state().recovery_unseen);

  // The owner unlocks again and the recovery task installs the account it made.
  EXPECT_TRUE(session.follow(unlock));
  ASSERT_TRUE(session.install(std::move(recovered->account), unlock));
  auto view = on_first<client::AccountView>([](ConnectAccount& a) { return a.view(); });
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->verified);
  ASSERT_EQ(view->devices.size(), 1u);
  EXPECT_EQ(view->devices.front().name, "New Mac");

}

TEST_F(ConnectAccountTest, TheOwnerMakesANewRecoveryCodeAndThenDeletesTheAccount) {
  make_account();
  const auto proof = [&](auth::OwnerAction action) {
    return auth::OwnerProof::issue(std::move(action), auth::CheckMethod::Passphrase, vault);
  };
  // An owner check for another account's code covers nothing here.
  auto refused = on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> {
    auto made = a.new_recovery_code(proof(auth::act::NewRecoveryCode{"acc_bbbbbbbbbb"}), vault);
    if (!made) return std::unexpected(made.error());
    return true;
  });
  EXPECT_EQ(refused.error(), ConnectError::owner_proof_rejected(OwnerProofFault::WrongAction));

  auto rotated = on_first<std::string>([&](ConnectAccount& a) -> ConnectResult<std::string> {
    auto made = a.new_recovery_code(proof(auth::act::NewRecoveryCode{account_id}), vault);
    if (!made) return std::unexpected(made.error());
    EXPECT_TRUE(made->first);
    return made->second.key()->public_key_b64();
  });
  ASSERT_TRUE(rotated) << rotated.error();
  const auto saved = session.account_state();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recovery_key, *rotated);
  EXPECT_FALSE(saved->recovery_pending);
  auto view = on_first<client::AccountView>([](ConnectAccount& a) { return a.view(); });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->recovery_key, *rotated);

  // Deleting takes the account out of the session and off this computer.
  auto taken = session.take();
  ASSERT_TRUE(taken);
  auto deleted = std::move(*taken).delete_account(*first.store, proof(auth::act::DeleteAccount{account_id}), vault);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->account_id, account_id);
  EXPECT_FALSE(fs::exists(first.account_file()));
  EXPECT_EQ(device_key::AccountSigner::open(*first.store).value(), std::nullopt);
}

TEST_F(ConnectAccountTest, ARecoveryWhoseAnswerWasLostIsFinishedAfterARestart) {
  make_account();
  auto revoked = on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> {
    auto view = a.view();
    if (!view) return std::unexpected(view.error());
    const auto& self = view->devices.front();
    auto done = a.revoke(self, auth::OwnerProof::issue(a.revoke_action(self), auth::CheckMethod::Passphrase, vault),
                         vault);
    if (!done) return std::unexpected(done.error());
    return done->second;
  });
  ASSERT_EQ(revoked, true);
  session.close();
  ASSERT_EQ(device_key::AccountSigner::forget(*first.store), true);
  fs::remove(first.account_file());

  server.reset();  // the service cannot be reached
  const auto no_wait = std::make_shared<const std::function<void(std::chrono::milliseconds)>>([](auto) {});
  const auth::OwnerProof proof =
      auth::OwnerProof::issue(auth::act::RecoverAccount{account_id}, auth::CheckMethod::Passphrase, vault);
  auto pending = account::recover(client(), *first.store, first.account_file(), account_id, recovery_words,
                                  "Work Mac", proof, vault, no_wait);
  EXPECT_EQ(pending.error(), ConnectError(ConnectErrorKind::RecoveryPending));
  const fs::path pending_file = first.data() / "connect" / account::kPendingRecoveryFile;
  ASSERT_TRUE(fs::exists(pending_file));
  // A restart: the new code held in memory is gone.
  ASSERT_TRUE(account::take_pending_code(pending_file, account_id));

  auto started = relay::Relay::start(relay_config(), {});
  ASSERT_TRUE(started) << started.error().message;
  server.emplace(std::move(*started));
  auto resumed = account::resume_recovery(*first.store, first.account_file());
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(*resumed);
  EXPECT_FALSE((*resumed)->code);  // the owner makes a new one
  EXPECT_FALSE(fs::exists(pending_file));
  EXPECT_EQ((*resumed)->account.state().account_id, account_id);
  EXPECT_TRUE((*resumed)->account.sign_in());
}

TEST_F(ConnectAccountTest, AListRowTheServiceRewroteIsRefusedAndMovesNothing) {
  make_account();
  ConnectAccount joined = join_second();
  const auto before = session.account_state();
  ASSERT_TRUE(before);

  tamper("UPDATE account_list SET name = 'Evil Mac' WHERE op = 'add'");
  auto seen = on_first<client::AccountView>([](ConnectAccount& a) { return a.view(); });
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_FALSE(seen->verified);
  for (const auto& device : seen->devices) EXPECT_FALSE(device.verified) << device.name;
  EXPECT_EQ(session.account_state(), before);
  auto other = joined.view();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->verified);

  // A change that signs after the list is refused before anything is signed.
  auto link = on_first<account::DeviceLink>([](ConnectAccount& a) { return a.start_link(); });
  ASSERT_TRUE(link);
  const trust::Key some_key = *trust::point(joined.state().public_key);
  auto change = on_first<bool>([&](ConnectAccount& a) -> ConnectResult<bool> {
    auto done = a.signed_change("remove", some_key, std::nullopt, std::nullopt,
                                [](const SecretText&, std::uint64_t, const std::string&) -> ConnectResult<void> {
                                  ADD_FAILURE() << "nothing may be sent for an unverified list";
                                  return {};
                                });
    if (!done) return std::unexpected(done.error());
    return true;
  });
  EXPECT_EQ(change.error(), ConnectError(ConnectErrorKind::BadAnswer));
}

// The family's two accounts of the pairing tests, each Mac with its own home and keychain.
class ConnectShareTest : public share::testing::TwoAccounts {
 protected:
  // What the Mac's account file holds now, read as a restart would.
  account::AccountState saved(const share::testing::Mac& mac) const {
    auto state = account::AccountState::load(mac.account_file(), account::AccountState::Repair::in_memory);
    EXPECT_TRUE(state && *state);
    return state && *state ? std::move(**state) : account::AccountState{};
  }

  // The keys that may sign the store's heads, and those that did, by the owner's saved state.
  std::pair<std::vector<sync::relay::SignerKey>, std::vector<sync::relay::SignerKey>> owner_signers() const {
    return account::signer_policy(saved(owner)).for_team(team);
  }

  static bool has(const std::vector<sync::relay::SignerKey>& keys, const std::string& key_text) {
    const auto key = trust::point(key_text);
    return key && std::find(keys.begin(), keys.end(), *key) != keys.end();
  }

  share::ShareNames names;
};

TEST_F(ConnectShareTest, AStoreIsSharedWithAPeerWhosePinIsLearnedOnTheFirstShareUntilThePeerLeaves) {
  auto needs = owner.a().needs_share_code(peer.id());
  ASSERT_TRUE(needs) << needs.error();
  EXPECT_TRUE(*needs) << "no pin yet: the first share needs a code";
  auto [link, join] = code_and_join();
  const share::ShareRequest request = only_request(link);
  EXPECT_EQ(request.safety_words, join.safety_words) << "both computers show the same six words";
  auto action = owner.a().share_action(link, request, names);
  ASSERT_TRUE(action) << action.error();
  auto confirmed = owner.a().confirm_share(link, request, names, proof(*action), vault);
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_EQ(confirmed->added.size(), 1u) << "the peer's one device may now sync the store";
  auto own = peer.a().own_shares();
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(peer.a().accept_share(join, names, proof(peer.a().accept_action_on(*own, join, names)), vault));

  // Each account file now pins the other account at the root and list it verified.
  for (const auto& [mac, other] : {std::pair{&owner, &peer}, std::pair{&peer, &owner}}) {
    const account::AccountState state = saved(*mac);
    const auto pin = std::find_if(state.peers.begin(), state.peers.end(),
                                  [&](const share::PeerPin& p) { return p.account_id == other->id() && !p.via; });
    ASSERT_NE(pin, state.peers.end()) << mac->id();
    EXPECT_EQ(pin->root, other->a().state().root);
    EXPECT_GE(pin->list_version, 1u);
    EXPECT_TRUE(std::find(pin->known.begin(), pin->known.end(), other->a().state().public_key) != pin->known.end());
  }
  needs = owner.a().needs_share_code(peer.id());
  ASSERT_TRUE(needs) << needs.error();
  EXPECT_FALSE(*needs) << "the learned pin serves later shares";
  const std::string peer_device = peer.a().state().public_key;
  EXPECT_TRUE(has(owner_signers().first, peer_device)) << "the member's device may sign the store's heads";

  // After a restart the peer's Mac opens its account from the file, joins the store and leaves it.
  auto reopened = ConnectAccount::open(peer.store, peer.account_file());
  ASSERT_TRUE(reopened && *reopened);
  peer.account = std::move(**reopened);
  EXPECT_TRUE(peer.a().is_pinned_peer(owner.id()));
  ASSERT_TRUE(peer.a().join_shared_store(team, owner.id(), {}, names,
                                         proof(peer.a().join_action(team, owner.id(), names)), vault));
  ASSERT_TRUE(peer.a().leave_shared_store(team, owner.id(), names,
                                          proof(peer.a().end_share_action(team, owner.id(), names, true)), vault));
  auto left = peer.a().own_shares();
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->joins.empty());

  // The owner's refresh reads the peer's list, ends the share of the member that left and
  // keeps its device only as one that signed before.
  auto status = owner.a().refresh_shares_with({}, {});
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->notices.size(), 1u);
  EXPECT_TRUE(status->notices[0].ends_with(" left this vault.")) << status->notices[0];
  const auto ended = owner_signers();
  EXPECT_FALSE(has(ended.first, peer_device));
  EXPECT_TRUE(has(ended.second, peer_device));
  const account::AccountState after = saved(owner);
  const auto store = std::find_if(after.stores.begin(), after.stores.end(),
                                  [&](const share::StoreShare& s) { return s.team_id == team; });
  ASSERT_NE(store, after.stores.end());
  EXPECT_TRUE(store->members.empty());
  EXPECT_EQ(store->ended, std::vector<std::string>{peer.id()});
}

}  // namespace
}  // namespace tovrel::connect
