// The account-store operations' own decisions, against an account whose answers the test
// scripts: which devices are opened to a store, which store answers refuse a session before
// anything signs in, and the words of each failure. The real account service and relay are
// exercised end to end by the account client's store tests.
#include "sync/relay_client/account_store.hpp"

#include <gtest/gtest.h>

#include "sync/relay_sync.hpp"

namespace tovrel::sync::relay::connect {
namespace {

constexpr std::string_view kOrigin = "https://connect.example";

// Holds key bytes but fails every signature with Damaged, so a session these tests do obtain was
// built without a successful signature.
class NoSigner final : public AccountSigner {
 public:
  std::span<const std::uint8_t> public_key() const override { return key_; }
  SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t>) const override {
    return fail(SyncErrorKind::Damaged);
  }

 private:
  // The parentheses choose the count-and-value constructor, giving 65 bytes that are each 4;
  // braces would give two bytes, 65 and 4.
  std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(65, 4);
};

// An account whose answers are set by the test; it records the devices it registers.
class ScriptedAccount final : public StoreAccount {
 public:
  std::string origin() const override { return std::string(kOrigin); }
  std::string account_id() const override { return "acc_self"; }
  std::string device_id() const override { return "dev_self"; }
  bool removed() const override { return is_removed; }
  std::shared_ptr<const AccountSigner> signer() const override { return signer_; }
  StoreError fault(AccountFault f) const override { return StoreError::connect(fmt_fault(f)); }
  // Ignores the vault id and answers with a copy of `store` under the requested name, so what a
  // case changes in `store` reaches the session code. The counter tells a refusal made before the
  // store was asked for from one made on its answer.
  StoreResult<StoreView> create_vault_store(std::string_view, std::string_view name) override {
    ++stores_made;
    StoreView made = store;
    made.name = std::string(name);
    return made;
  }
  StoreResult<std::vector<StoreView>> vault_stores() override { return std::vector{store}; }
  StoreResult<SignerPolicy> signer_policy() override { return SignerPolicy{}; }
  StoreResult<std::vector<AccountDevice>> devices() override {
    if (!view) return std::unexpected(StoreError::connect("Tovrel Connect could not be reached."));
    return *view;
  }
  StoreResult<void> register_store_device(std::string_view, std::string_view device) override {
    // Recorded before the refusal is checked, so `registered` lists attempts, the failed one
    // included.
    registered.emplace_back(device);
    if (device == refused) return std::unexpected(StoreError::connect("That device is not verified."));
    return {};
  }
  std::optional<std::string> share_owner(std::string_view) override { return owner; }
  StoreResult<void> delete_vault_store(std::string_view) override { return {}; }

  static std::string fmt_fault(AccountFault f) {
    switch (f) {
      case AccountFault::Removed: return "removed";
      case AccountFault::SignedOut: return "signed out";
      case AccountFault::BadAnswer: return "bad answer";
      case AccountFault::Conflict: return "conflict";
      case AccountFault::NotKnown: return "not known";
    }
    // Reached just for a value outside the enumerators, since the switch returns for all five of
    // them.
    return "";
  }

  bool is_removed = false;
  std::shared_ptr<const AccountSigner> signer_ = std::make_shared<NoSigner>();
  // The default is an unshared store of acc_self that lists this device under store device id 7,
  // the smallest answer a session can be built from; cases break one part of it.
  StoreView store{"t_abcdefghij", "vault-1", "Work", "acc_self", false, {{7, "dev_self", "acc_self"}}};
  // None makes devices() fail, which differs from an empty list: that would be a successful view
  // without devices.
  std::optional<std::vector<AccountDevice>> view;
  std::string refused;
  std::vector<std::string> registered;
  // None stands for a share that the account's verified list does not show.
  std::optional<std::string> owner;
  int stores_made = 0;
};

TEST(AccountStoreRegistration, OnlyTheAccountsOtherUnlistedDevicesAreOpenedAndEachFailureIsKept) {
  ScriptedAccount account;
  // `view` is still unset, so devices() fails and the whole failure comes back as one entry with
  // an empty name.
  auto unread = register_others(account, account.store);
  EXPECT_TRUE(unread.added.empty());
  ASSERT_EQ(unread.failed.size(), 1u);
  EXPECT_EQ(unread.failed.front(), std::pair(std::string(), std::string("Tovrel Connect could not be reached.")));

  account.store.devices.push_back({8, "dev_listed", "acc_self"});
  // Of these four, dev_self is this device and dev_listed is already in the store, which leaves
  // dev_new and dev_odd, tried in view order. The refusal of dev_odd ends up in `failed` and does
  // not undo dev_new. Results carry the display names, while registration goes by device id.
  account.view = {{"dev_self", "This computer"}, {"dev_new", "Home Mac"}, {"dev_listed", "Old Mac"}, {"dev_odd", "Odd Mac"}};
  account.refused = "dev_odd";
  auto done = register_others(account, account.store);
  EXPECT_EQ(account.registered, (std::vector<std::string>{"dev_new", "dev_odd"}));  // never this computer or a listed one
  EXPECT_EQ(done.added, std::vector<std::string>{"Home Mac"});
  ASSERT_EQ(done.failed.size(), 1u);
  EXPECT_EQ(done.failed.front(), std::pair(std::string("Odd Mac"), std::string("That device is not verified.")));
}

TEST(AccountStoreSession, AStoreAnswerOrAnAccountStateThatCannotSignInRefusesTheSession) {
  const RelaySync relay(RelayConfig{"/v/a.db", std::string(kOrigin), "/s/a.json", "/s", {}, {}});
  const struct {
    const char* what;
    std::function<void(ScriptedAccount&)> change;
    std::string text;
    // Tells where the refusal happens: 1 means the store was requested and its answer turned down,
    // 0 means the account's own state stopped the call before any store was made.
    int stores_made;
  } cases[] = {
      {"device id 0", [](ScriptedAccount& a) { a.store.devices.front().store_device_id = 0; }, "bad answer", 1},
      {"not listed", [](ScriptedAccount& a) { a.store.devices.clear(); },
       StoreError(StoreError::Kind::NotInStore).text(), 1},
      {"removed", [](ScriptedAccount& a) { a.is_removed = true; }, "removed", 0},
      {"signed out", [](ScriptedAccount& a) { a.signer_.reset(); }, "signed out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh account for each case, so neither its change nor its count of stores leaks into the
    // next.
    ScriptedAccount account;
    c.change(account);
    auto made = relay.store_session(account, "vault-1", "Work");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.text);
    EXPECT_EQ(account.stores_made, c.stores_made);
  }
  ScriptedAccount account;
  // The name is a blank, a control character and a blank; the escape ends at the second blank,
  // which is no hex digit. The unchanged default account must give a session, which shows that the
  // refusals above come from the changes.
  auto made = relay.store_session(account, "vault-1", " \x01 ");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->second.name, "Vault");  // a name with nothing left is the default
  // The store device id of the entry for dev_self, not the account's own device id.
  EXPECT_EQ(made->first->device_id(), 7u);
  EXPECT_TRUE(made->first->key().is_account());
  EXPECT_EQ(made->first->store_account(), "acc_self");
}

TEST(AccountStoreErrors, EachFailureHasItsSentence) {
  EXPECT_EQ(StoreError(SyncErrorKind::NotEnabled).text(), "Sync is off for this vault");
  // connect() can extend the sentence it is given: here the full stop gives way to a clause on
  // what it means for the vault, whereas "bad answer" and "removed" above come back unchanged.
  EXPECT_EQ(StoreError::connect("This account is not on Tovrel Connect.").text(),
            "This account is not on Tovrel Connect, so this vault stays on this computer.");
  EXPECT_EQ(StoreError(StoreError::Kind::OtherConnect).text(),
            "This vault syncs through another Tovrel Connect than the account of this computer.");

  // A shared store whose share this account has not verified is refused before the
  // account's address is even read.
  ScriptedAccount account;
  account.store.shared = true;
  // This device is still in the store's list here, so being listed does not make up for the
  // missing share owner.
  auto joined = joined_from_store(account, account.store);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), StoreError::Kind::ShareUnverified);
  account.owner = "acc_other";
  // With the owner known, the empty device list is what refuses; a shared store reports
  // NotInSharedStore where the account's own store gave NotInStore.
  account.store.devices.clear();
  EXPECT_EQ(joined_from_store(account, account.store).error().kind(), StoreError::Kind::NotInSharedStore);
}

}  // namespace
}  // namespace tovrel::sync::relay::connect
