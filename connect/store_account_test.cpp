// Two Macs of one hosted account sync a vault through the account's own vault store on the
// in-process relay: the first turns sync on through the account (which makes the store,
// seats the vault and opens the store to the account's other computer), the second takes the
// store's copy as a new vault of its own, and from then on a change on either side reaches
// the other after a round. Heads are taken only from keys that the account's signer
// policy lists, and a store that a recovery left behind stops sync with its own status.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "common/codec.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/join.hpp"
#include "connect/key_file.hpp"
#include "connect/store_account.hpp"
#include "platform/computer_name.hpp"
#include "relay/serving/serve.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/relay_sync.hpp"
#include "sync/state.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::connect {
namespace {

namespace fs = std::filesystem;
namespace auth = broker::approvals::owner_auth;
namespace store = sync::relay::connect;
using account::ConnectAccount;
using sync::RelayConfig;
using sync::RelaySync;
using sync::SyncError;
using sync::SyncErrorKind;

constexpr std::string_view kOrigin = "http://127.0.0.1:8446";
constexpr std::string_view kPassphrase = "correct horse battery staple";

vault::ItemDraft item(std::string title) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
  return d;
}

// One Mac: its folder, keychain, account handle, open vault and the vault's relay sync.
struct Mac {
  explicit Mac(fs::path folder) : dir(std::move(folder)) {}

  fs::path dir;
  testing::FakeSecretService keychain;
  std::shared_ptr<device_key::DeviceKeyStore> keys;
  std::optional<ConnectAccount> account;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  std::optional<RelaySync> relay;

  fs::path account_file() const { return dir / "connect" / "account.json"; }
  fs::path vault_path() const { return dir / "vault.db"; }
  fs::path sync_dir() const { return dir / "sync"; }
  vault::Vault& vault() { return *slot->vault; }
  std::string vault_id() { return vault().sync_identity()->vault_id; }

  void make_relay(const std::string& vault_id) {
    relay.emplace(RelayConfig{vault_path(), std::string(kOrigin), sync_dir() / (vault_id + ".json"), sync_dir(), {}, {}});
  }
  // What the desktop hands every relay sync while the account is open.
  void hand_over() {
    relay->set_account_signers(*account->signer_policy());
    relay->set_account_signer(std::make_shared<const RelaySigner>(account->signer()));
  }
  sync::SyncResult<sync::SyncOutcome> round() {
    return relay->sync_shared(*slot, [](const vault::Vault&) { return true; });
  }
  bool has(std::string_view title) {
    auto found = vault().search(title);
    return found && !found->empty();
  }
  sync::SyncState state() const { return **sync::state::read(relay->config().state_path); }
};

class ConnectStoreSync : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_computer_name(platform::fixed_computer_name("Test Mac"));
    relay_.emplace(dir_.path() / "relay", kOrigin, nullptr, [this](tovrel_relay::config::RelayConfig& c) {
      c.connect.account_routes = true;
      c.accounts_per_day = 20;
      c.accounts_max = 100;
      c.sync_keep = keep_heads_;
    });
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    for (Mac* mac : {&a_, &b_}) {
      fs::create_directories(mac->dir);
      mac->keys = std::make_shared<key_file::SecretServiceKeyStore>(
          std::shared_ptr<platform::SecretService>(&mac->keychain, [](auto*) {}));
    }
    auto made = ConnectAccount::create(client(), *a_.keys, a_.account_file(), "Ada", "Work Mac");
    ASSERT_TRUE(made) << made.error();
    a_.account.emplace(std::move(made->first));
    join_second();

    auto created = vault::Vault::create(a_.vault_path(), kPassphrase);
    ASSERT_TRUE(created);
    a_.slot->vault.emplace(std::move(*created));
    ASSERT_TRUE(a_.vault().unlock(kPassphrase));
    ASSERT_TRUE(a_.vault().add(item("GitHub token")));
    a_.make_relay(a_.vault_id());
  }

  void TearDown() override {
    for (Mac* mac : {&a_, &b_})
      if (mac->relay) mac->relay->forget();
    relay_.reset();
  }

  static client::ConnectClient client() { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(kOrigin)); }

  void join_second() {
    auto link = a_.account->start_link();
    ASSERT_TRUE(link) << link.error();
    auto request = account::JoinRequest::start_on(client(), *b_.keys, b_.account_file(), link->code.view(), "Home Mac",
                                                  "mac");
    ASSERT_TRUE(request) << request.error();
    ASSERT_TRUE(request->poll());
    auto pending = a_.account->pending_joins(link->code.view());
    ASSERT_TRUE(pending && pending->size() == 1u);
    const auth::OwnerProof proof = auth::OwnerProof::issue(pending->front().owner_action(a_.account->state().account_id),
                                                           auth::CheckMethod::Passphrase, epoch_);
    ASSERT_TRUE(a_.account->confirm_join(*link, pending->front(), proof, epoch_));
    auto joined = request->poll();
    ASSERT_TRUE(joined && joined->kind == account::JoinPoll::Kind::Joined);
    b_.account.emplace(std::move(*joined->account));
    ASSERT_TRUE(b_.account->view());  // the second Mac verifies the list of both devices
  }

  // The first Mac turns sync on through the account and makes its first round.
  store::ConnectEnableReport turn_on_first() {
    StoreAccount account(*a_.account);
    auto on = a_.relay->enable_on_connect_shared(a_.slot, [](const vault::Vault&) { return true; }, account, "  Work ");
    EXPECT_TRUE(on) << (on ? "" : on.error().text());
    if (!on) return {};
    auto first = a_.round();
    EXPECT_TRUE(first) << (first ? "" : first.error().text());
    return *on;
  }

  // The second Mac takes the store's copy as a vault of its own.
  void take_on_second() {
    StoreAccount account(*b_.account);
    auto stores = account.vault_stores();
    ASSERT_TRUE(stores && stores->size() == 1u);
    auto joined = store::joined_from_store(account, stores->front());
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_EQ(joined->team_name(), "Work");
    auto download = joined->download_with(b_.sync_dir());
    ASSERT_TRUE(download) << download.error().text();
    const fs::path state_path = b_.sync_dir() / (stores->front().vault_id + ".json");
    auto adopted = joined->adopt(*download, b_.vault_path(), state_path, kPassphrase);
    ASSERT_TRUE(adopted) << adopted.error().text();
    auto opened = vault::Vault::open(b_.vault_path());
    ASSERT_TRUE(opened);
    b_.slot->vault.emplace(std::move(*opened));
    ASSERT_TRUE(b_.vault().unlock(kPassphrase));
    b_.make_relay(adopted->vault_id);
  }

  // The first Mac's seat in the store, as a Mac that joins it sees the store.
  std::optional<sync::relay::JoinedDevice> joining() {
    StoreAccount account(*a_.account);
    auto stores = account.vault_stores();
    EXPECT_TRUE(stores && stores->size() == 1u);
    if (!stores || stores->size() != 1u) return std::nullopt;
    auto joined = store::joined_from_store(account, stores->front());
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().text());
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }

  // The first Mac turns sync on, the second takes the copy and uploads one change per title.
  void second_uploads(std::initializer_list<const char*> titles) {
    turn_on_first();
    ASSERT_NO_FATAL_FAILURE(take_on_second());
    b_.hand_over();
    for (const char* title : titles) {
      ASSERT_TRUE(b_.vault().add(item(title)));
      ASSERT_TRUE(b_.round());
    }
  }
  sync::relay::SignerKey second_key() const {
    return codec::base64url_decode_strict(b_.account->state().public_key).value();
  }
  // `head` names the second Mac's last upload.
  void is_second_macs_last(const std::optional<sync::relay::DepartedHead>& head) {
    ASSERT_TRUE(head);
    EXPECT_EQ(head->public_key, second_key());
    EXPECT_EQ(head->version, b_.state().last_remote_version);
    EXPECT_EQ(head->head_hash, b_.state().last_head_sha256);
  }

  std::uint64_t keep_heads_ = 10000;  // the relay's own default
  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  Mac a_{dir_.path() / "a"};
  Mac b_{dir_.path() / "b"};
  const auth::Epoch epoch_{7};
};

TEST_F(ConnectStoreSync, TwoMacsOfOneAccountSyncThroughTheAccountStoreBothWays) {
  const auto report = turn_on_first();
  EXPECT_EQ(report.added, std::vector<std::string>{"Home Mac"});  // the other computer is opened to the store
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(a_.relay->uses_account_key());
  const auto state = a_.state();
  EXPECT_EQ(state.team_id, report.store_team_id);
  EXPECT_EQ(state.store_account, a_.account->state().account_id);
  EXPECT_EQ(state.store_key, a_.account->state().public_key);
  EXPECT_GT(state.last_remote_version, 0u);
  EXPECT_TRUE((*a_.vault().relay_device())->from_account);  // no private key in the vault

  take_on_second();
  EXPECT_TRUE(b_.has("GitHub token"));
  // Signed out, the second Mac waits as a locked vault does, and says it needs the account.
  EXPECT_EQ(b_.round().error(), SyncError::vault(vault::VaultErrorKind::Locked));
  EXPECT_TRUE(b_.relay->uses_account_key());
  b_.hand_over();

  ASSERT_TRUE(b_.vault().add(item("Home router")));
  auto pushed = b_.round();
  ASSERT_TRUE(pushed) << pushed.error().text();
  a_.hand_over();
  ASSERT_TRUE(a_.vault().add(item("Work VPN")));
  auto merged = a_.round();
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_TRUE(a_.has("Home router"));
  ASSERT_TRUE(b_.round());
  EXPECT_TRUE(b_.has("Work VPN"));
  EXPECT_EQ(a_.state().last_remote_version, b_.state().last_remote_version);

  // Registering again finds both computers in the store and adds nobody.
  StoreAccount account(*a_.account);
  auto again = a_.relay->register_account_devices(account);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->added.empty());
  EXPECT_TRUE(again->failed.empty());
}

TEST_F(ConnectStoreSync, AHeadSignedByAKeyThePolicyDoesNotListIsNotTaken) {
  turn_on_first();
  take_on_second();
  b_.hand_over();
  ASSERT_TRUE(b_.vault().add(item("Home router")));
  ASSERT_TRUE(b_.round());

  // The first Mac's policy no longer lists the second Mac's key, although the relay does.
  auto policy = *a_.account->signer_policy();
  const auto second_key = codec::base64url_decode_strict(b_.account->state().public_key).value();
  std::erase(policy.known, second_key);
  a_.relay->set_account_signers(policy);
  a_.relay->set_account_signer(std::make_shared<const RelaySigner>(a_.account->signer()));
  const auto before = a_.state().last_remote_version;
  EXPECT_EQ(a_.round().error(), SyncError(SyncErrorKind::ChecksDeviceList));
  EXPECT_FALSE(a_.has("Home router"));
  EXPECT_EQ(a_.state().last_remote_version, before);

  // The account's own policy lists it again: the same head is taken.
  a_.hand_over();
  ASSERT_TRUE(a_.round());
  EXPECT_TRUE(a_.has("Home router"));
}

TEST_F(ConnectStoreSync, TurningOnRefusesAnotherServiceAVaultThatSyncsAndAStoppedSync) {
  StoreAccount account(*a_.account);
  const auto same = [](const vault::Vault&) { return true; };
  RelaySync elsewhere(RelayConfig{a_.vault_path(), "https://relay.example", a_.sync_dir() / "x.json", a_.sync_dir(), {}, {}});
  auto other = elsewhere.enable_on_connect_shared(a_.slot, same, account, "Work");
  EXPECT_EQ(other.error().text(), "This vault syncs through another Tovrel Connect than the account of this computer.");
  EXPECT_TRUE(a_.account->vault_stores()->empty());  // no store was made

  a_.relay->set_stopped(true);
  EXPECT_EQ(a_.relay->enable_on_connect_shared(a_.slot, same, account, "Work").error().text(), "The vault is locked");
  a_.relay->set_stopped(false);

  turn_on_first();
  EXPECT_EQ(a_.relay->enable_on_connect_shared(a_.slot, same, account, "Work").error().text(),
            "Sync is already on for this vault");
}

TEST_F(ConnectStoreSync, AStoreMadeUnderTheKeyBeforeARecoveryIsDeletedAndStopsSync) {
  turn_on_first();
  const auto state = a_.state();
  auto facts = account_facts(a_.account->state());
  EXPECT_EQ(store::store_deleted(facts, state, std::nullopt), std::nullopt);
  facts.recovered_at = 1'700'000'000;
  EXPECT_EQ(store::store_deleted(facts, state, std::nullopt), std::nullopt);  // same key: still its store
  facts.public_key = b_.account->state().public_key;  // the key the recovery made
  EXPECT_EQ(store::store_deleted(facts, state, std::nullopt), store::StoreDeleted::OwnAccountRecovered);

  a_.relay->set_removed(true);
  EXPECT_EQ(a_.round().error(), SyncError(SyncErrorKind::StoreDeleted));
}

// The first Mac's policy after the second Mac left the account: its key signed before and
// signs no more.
sync::relay::SignerPolicy second_left(sync::relay::SignerPolicy policy, const sync::relay::SignerKey& second) {
  std::erase(policy.known, second);
  policy.left.push_back(second);
  return policy;
}

TEST_F(ConnectStoreSync, TheCopyOfAMacThatLeftWaitsUntilTheOwnerAllowsExactlyThatHead) {
  turn_on_first();
  take_on_second();
  b_.hand_over();
  ASSERT_TRUE(b_.vault().add(item("Home router")));
  ASSERT_TRUE(b_.round());
  const auto second = codec::base64url_decode_strict(b_.account->state().public_key).value();
  const auto first = codec::base64url_decode_strict(a_.account->state().public_key).value();
  a_.relay->set_account_signers(second_left(*a_.account->signer_policy(), second));
  a_.relay->set_account_signer(std::make_shared<const RelaySigner>(a_.account->signer()));

  const auto before = a_.state();
  EXPECT_EQ(a_.round().error(), SyncError(SyncErrorKind::WaitsForAccountDevice));
  const auto waiting = a_.relay->waiting_head();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->public_key, second);
  EXPECT_EQ(waiting->version, b_.state().last_remote_version);
  EXPECT_EQ(waiting->head_hash, b_.state().last_head_sha256);

  const auto same = [](const vault::Vault&) { return true; };
  struct Case {
    std::string name;
    sync::relay::DepartedHead head;
    SyncError error;
  };
  auto by_first = *waiting;
  by_first.public_key = first;
  auto stranger = *waiting;
  stranger.public_key.assign(65, 0x04);
  auto other_hash = *waiting;
  other_hash.head_hash = std::string(64, 'a');
  const std::vector<Case> refused = {
      {"signed by a key that still signs", by_first, SyncErrorKind::Damaged},
      {"signed by a key that never signed", stranger, SyncErrorKind::Damaged},
      {"another head than the one the relay serves", other_hash, SyncErrorKind::WaitsForAccountDevice},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a_.relay->use_departed_copy_shared(*a_.slot, same, c.head).error(), c.error);
    EXPECT_FALSE(a_.has("Home router"));
    EXPECT_EQ(a_.state().last_remote_version, before.last_remote_version);
  }

  auto taken = a_.relay->use_departed_copy_shared(*a_.slot, same, *waiting);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(a_.has("Home router"));
  EXPECT_TRUE(taken->pushed) << "a current device's head now stands over the departed copy";
  EXPECT_GT(a_.state().last_remote_version, waiting->version);
  EXPECT_FALSE(a_.relay->waiting_head());
  EXPECT_TRUE(a_.round());
}

TEST_F(ConnectStoreSync, AJoiningMacTakesTheCopyOfAMacThatLeftOnlyAsTheOwnerNamedIt) {
  ASSERT_NO_FATAL_FAILURE(second_uploads({"Home router"}));
  auto joined = joining();
  ASSERT_TRUE(joined);
  joined->signers()->set(second_left(*a_.account->signer_policy(), second_key()));
  const fs::path work = dir_.path() / "joining";

  EXPECT_EQ(joined->download_with(work).error(), SyncError(SyncErrorKind::WaitsForAccountDevice));
  const auto waiting = joined->waiting_head();
  ASSERT_NO_FATAL_FAILURE(is_second_macs_last(waiting));
  EXPECT_FALSE(joined->unverified_history_head());

  auto other_hash = *waiting;
  other_hash.head_hash = std::string(64, 'a');
  EXPECT_EQ(joined->download_with(work, other_hash).error(), SyncError(SyncErrorKind::WaitsForAccountDevice));
  auto taken = joined->download_with(work, *waiting);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->head.version, waiting->version);
  EXPECT_EQ(taken->head.signed_head->hash, waiting->head_hash);
}

// A relay that keeps only the newest two heads, as one whose owner set it to keep few.
class HistoryDropped : public ConnectStoreSync {
 protected:
  HistoryDropped() { keep_heads_ = 2; }
  // One maintenance pass of the relay now, as its own thread runs them every few seconds.
  void relay_maintains() {
    tovrel_relay::server::http::maintain_teams(*relay_->running().hub(),
                                               static_cast<std::uint64_t>(std::time(nullptr)));
  }
};

TEST_F(HistoryDropped, AJoiningMacTakesACopyWhoseEarlyHeadsTheRelayDroppedOnlyAsTheOwnerNamedIt) {
  ASSERT_NO_FATAL_FAILURE(second_uploads({"Home router", "Office printer"}));
  relay_maintains();
  auto joined = joining();
  ASSERT_TRUE(joined);
  const fs::path work = dir_.path() / "joining";

  EXPECT_EQ(joined->download_with(work).error(), SyncError(SyncErrorKind::HistoryUnverified));
  const auto head = joined->unverified_history_head();
  ASSERT_NO_FATAL_FAILURE(is_second_macs_last(head));
  EXPECT_FALSE(joined->waiting_head());

  auto older = *head;
  older.version -= 1;
  EXPECT_EQ(joined->download_without_history(work, older).error(), SyncError(SyncErrorKind::HistoryUnverified));
  auto taken = joined->download_without_history(work, *head);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->head.version, head->version);
  EXPECT_FALSE(joined->unverified_history_head()) << "each download starts without the refused head";

  const fs::path state_path = dir_.path() / "joining-state.json";
  auto adopted = joined->adopt(*taken, dir_.path() / "joined.db", state_path, kPassphrase);
  ASSERT_TRUE(adopted) << adopted.error().text();
  auto opened = vault::Vault::open(dir_.path() / "joined.db");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->unlock(kPassphrase));
  auto found = opened->search("Office printer");
  EXPECT_TRUE(found && !found->empty());
}

constexpr std::string_view kNewPassphrase = "a different passphrase now";

// The second Mac changes the vault's passphrase and uploads a change; the first refuses it.
void passphrase_changed_on_second(ConnectStoreSync& t, Mac& a, Mac& b) {
  (void)t;
  b.hand_over();
  a.hand_over();
  ASSERT_TRUE(b.vault().change_passphrase(kPassphrase, kNewPassphrase));
  ASSERT_TRUE(b.vault().add(item("Home router")));
  ASSERT_TRUE(b.round());
  EXPECT_EQ(a.round().error(), SyncError(SyncErrorKind::NeedsPassphrase));
}

// Takes the new passphrase: a wrong one changes nothing, the right one merges the change,
// under this computer's own passphrase when `kept`; the vault then unlocks with `unlocks`.
void take_passphrase(Mac& a, bool kept, std::string_view unlocks) {
  const auto same = [](const vault::Vault&) { return true; };
  auto wrong = a.relay->take_new_passphrase_shared(*a.slot, same, "not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(a.has("Home router"));
  auto taken = a.relay->take_new_passphrase_shared(*a.slot, same, kNewPassphrase);
  ASSERT_TRUE(taken) << taken.error().text();
  ASSERT_TRUE(taken->rounds) << taken->rounds.error().text();
  EXPECT_EQ(taken->kept, kept);
  EXPECT_TRUE(a.has("Home router"));
  ASSERT_TRUE(a.vault().lock());
  EXPECT_TRUE(a.vault().unlock(unlocks));
}

TEST_F(ConnectStoreSync, AMacThatSyncedBeforeTakesThePassphraseChangedOnTheOther) {
  turn_on_first();
  take_on_second();
  ASSERT_NO_FATAL_FAILURE(passphrase_changed_on_second(*this, a_, b_));
  EXPECT_FALSE(a_.relay->keeps_passphrase());
  ASSERT_NO_FATAL_FAILURE(take_passphrase(a_, false, kNewPassphrase));
}

TEST_F(ConnectStoreSync, AfterTakingTheRelayCopyFailedOnItsPassphraseTheCopyIsMergedAndThisPassphraseKept) {
  turn_on_first();
  take_on_second();
  ASSERT_NO_FATAL_FAILURE(passphrase_changed_on_second(*this, a_, b_));
  const auto same = [](const vault::Vault&) { return true; };
  EXPECT_EQ(a_.relay->use_relay_copy_shared(*a_.slot, same).error(), SyncError(SyncErrorKind::NeedsPassphrase));
  EXPECT_EQ(a_.state().last_remote_version, 0u) << "the next pass starts from the relay's copy";
  EXPECT_FALSE(a_.state().last_head_sha256);
  // The state of an account store's vault does not tell this; the taking itself says so.
  ASSERT_NO_FATAL_FAILURE(take_passphrase(a_, true, kPassphrase));
}

}  // namespace
}  // namespace tovrel::connect
