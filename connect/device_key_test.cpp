/*
 * Checks the account signer against a fake secret service, a key handed over for one read, and a
 * secret service on a private session bus. Statements are rebuilt from their fields and verified
 * with the public key, so a change in label, field order or separator shows up as a failure. The
 * fixture gives each of its tests a fresh service and store; the last test works on a shared
 * session and removes its key again.
 */
#include "connect/device_key.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/codec.hpp"
#include "connect/key_file.hpp"
#include "connect/session.hpp"
#include "relay/device/keys.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/glib_leaks.hpp"
#include "tests/support/secret_session.hpp"

namespace tovrel::connect::device_key {
namespace {

using key_file::SecretServiceKeyStore;
using testing::FakeSecretService;

constexpr std::string_view kOrigin = "https://connect.example";
constexpr std::string_view kAccount = "acc_abcdefgh27";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class DeviceKeyTest : public ::testing::Test {
 protected:
  // Declared before store, whose initializer reads it. Both refer to the same fake, so a test can
  // plant items or set failures after the store was built.
  std::shared_ptr<FakeSecretService> service = std::make_shared<FakeSecretService>();
  SecretServiceKeyStore store{service};

  // Makes the key on the first call in a test and reads the stored one back after that.
  std::shared_ptr<const AccountSigner> signer() {
    auto opened = AccountSigner::open_or_create(store);
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }
};

TEST_F(DeviceKeyTest, TheRootEntryIsTheDeviceListStatementAndItsHashTheFirstHead) {
  auto key = signer();
  const std::string& k = key->key_text();
  auto root = key->sign_root(kOrigin, kAccount, "Work Mac");
  ASSERT_TRUE(root) << root.error();
  // Starts without a NUL; the loop puts one in front of each field, the first included. The fields
  // are origin, account, version, previous hash, op, key, link hash, name and signing key, so the
  // signer's key appears twice.
  std::string expected = "tovrel-connect device-list v1";
  for (std::string_view field : {kOrigin, kAccount, std::string_view("1"), std::string_view("-"),
                                 std::string_view("root"), std::string_view(k), std::string_view("-"),
                                 std::string_view("Work Mac"), std::string_view(k)}) {
    expected.push_back('\0');
    expected += field;
  }
  EXPECT_EQ(root->entry_hash, entry_hash(bytes(expected)));
  EXPECT_EQ(root->entry_hash.size(), 43u);
  // Verified, not compared byte for byte, since two valid ECDSA signatures of one text can differ.
  EXPECT_TRUE(tovrel_relay::device::verify(key->public_key(), bytes(expected), root->signature));

  // Absent optional fields of a share entry are "-", as a name of "-" would be.
  auto store_entry = key->sign_share_entry(kOrigin, kAccount, ListPoint{2, root->entry_hash}, "store", std::nullopt,
                                           std::nullopt, "t_abcdefgh27");
  ASSERT_TRUE(store_entry);
  const Bytes share = share_list_message(kOrigin, kAccount, 2, root->entry_hash, "store", "-", "-", "t_abcdefgh27", k);
  EXPECT_EQ(store_entry->entry_hash, entry_hash(share));
  EXPECT_TRUE(tovrel_relay::device::verify(key->public_key(), share, store_entry->signature));
}

TEST_F(DeviceKeyTest, SignTakesOnlyTheAcceptedLabelsWithTheByteAfterThem) {
  auto key = signer();
  // The explicit lengths keep the NUL inside the texts: 26 takes in the account label and its NUL
  // with no field behind, which is enough to be signed. The sync head label needs its line feed,
  // so the same label with a NUL is refused.
  struct Case {
    std::string text;
    bool signed_;
  } cases[] = {
      {std::string("tovrel-connect account v1\0", 26), true},
      {std::string("tovrel-connect account v1\0origin", 32), true},
      {"tovrel-connect account v1 ", false},
      {"tovrel-connect account v1", false},
      {"tovrel-relay-sync-head-v1\nt_abc", true},
      {std::string("tovrel-relay-sync-head-v1\0", 26), false},
      {std::string("tovrel-relay sign-in v1\0x", 25), true},
      {std::string("tovrel-connect recover v1\0x", 27), true},
      // The bouncer's sign-in is built by no part of the system, so the key does not sign it.
      {std::string("tovrel-bouncer sign-in v1\0x", 27), false},
      {"an owner question", false},
  };
  for (const auto& c : cases) {
    auto signature = key->sign(bytes(c.text));
    EXPECT_EQ(signature.has_value(), c.signed_) << c.text;
    if (!signature) {
      EXPECT_EQ(signature.error(), ConnectError(ConnectErrorKind::KeyMismatch));
    }
  }
}

TEST_F(DeviceKeyTest, AControlCharacterInAnyStatementFieldIsRefused) {
  auto key = signer();
  // Length 5 covers M, a, c, the NUL and x. Without it the string would end as a plain Mac and
  // pass the check.
  const std::string nul("Mac\0x", 5);
  // The last name ends in the UTF-8 form of U+0085, a control character above ASCII, which a test
  // for bytes below 0x20 would miss. Zoë's Mac below shows that a non-ASCII letter passes.
  for (const std::string& name : {nul, std::string("Mac\nx"), std::string("Mac\x7f"), std::string("Mac\xc2\x85")}) {
    EXPECT_EQ(key->sign_join(kOrigin, kAccount, "hash", name).error(), ConnectError(ConnectErrorKind::InvalidValue));
    EXPECT_EQ(key->sign_root(kOrigin, kAccount, name).error(), ConnectError(ConnectErrorKind::InvalidValue));
  }
  // A NUL in a field that is not a name would as well shift every field after it.
  EXPECT_FALSE(key->sign_list_entry(kOrigin, kAccount, ListPoint{2, "h"}, "add", "K", nul, "Mac"));
  // The NUL sits in an optional field here, so this covers the check on optional fields.
  EXPECT_FALSE(key->sign_share_entry(kOrigin, kAccount, ListPoint{2, "h"}, "share", nul, "R", "t_abcdefgh27"));
  EXPECT_FALSE(key->sign_sign_in(kOrigin, nul, "nonce"));
  EXPECT_FALSE(key->sign_peer_join(kOrigin, kAccount, "hash", kAccount, nul));
  EXPECT_TRUE(key->sign_join(kOrigin, kAccount, "hash", "Zoë's Mac"));
}

TEST_F(DeviceKeyTest, TheKeyIsMadeOnceKeptAndForgotten) {
  auto none = AccountSigner::open(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto made = signer();
  ASSERT_EQ(service->items.size(), 1u);
  EXPECT_TRUE(service->items.contains(FakeSecretService::key(platform::kKeychainService, "connect-account-device-key")));
  auto again = AccountSigner::open_or_create(store);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->public_key(), made->public_key());
  // Compared with true and then false, not just tested: a result that holds false is still a
  // success.
  EXPECT_EQ(AccountSigner::forget(store), true);
  EXPECT_EQ(AccountSigner::forget(store), false);
}

TEST_F(DeviceKeyTest, StoreFailuresShowAsTheirAccountErrorsAndKeepNothing) {
  service->fail_status = -50;
  EXPECT_EQ(AccountSigner::open_or_create(store).error(), ConnectError(ConnectErrorKind::LocalFailure));
  EXPECT_TRUE(service->items.empty());
  // Cleared so that the next case fails because of the planted bytes and not this status.
  service->fail_status = 0;

  service->items[FakeSecretService::key(platform::kKeychainService, "connect-account-device-key")] = "not a key";
  EXPECT_EQ(AccountSigner::open(store).error(), ConnectError(ConnectErrorKind::KeyGone));

  service->group.reset();
  EXPECT_EQ(AccountSigner::open_or_create(store).error(), ConnectError(ConnectErrorKind::KeychainUnavailable));
  EXPECT_EQ(AccountSigner::forget(store).error(), ConnectError(ConnectErrorKind::KeychainUnavailable));

  // The store refuses an empty or oversized secret without asking the service.
  for (std::size_t size : {std::size_t{0}, key_file::kMaxKeyBytes + 1}) {
    // The group is still reset, which would show as Unavailable if the service were asked. Getting
    // Other shows that the size check comes first.
    auto stored = store.store(SecretBytes::zeroed(size));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, KeyStoreErrorKind::Other);
    EXPECT_EQ(key_store_error(stored.error()), ConnectError(ConnectErrorKind::LocalFailure));
  }
}

TEST(GivenKeyTest, TheKeyIsReadOnceAndCannotBeStoredOrDeleted) {
  auto made = tovrel_relay::device::DeviceKey::generate();
  ASSERT_TRUE(made);
  // Cloned, so made keeps its key for the comparison below.
  session::GivenKey given(made->pkcs8().clone());
  auto first = AccountSigner::open(given);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)->public_key(), made->public_key());
  auto second = AccountSigner::open(given);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The first read used the key up, so this finds none, generates a new one and fails when storing
  // it.
  EXPECT_EQ(AccountSigner::open_or_create(given).error(), ConnectError(ConnectErrorKind::KeychainUnavailable));
  EXPECT_EQ(AccountSigner::forget(given).error(), ConnectError(ConnectErrorKind::KeychainUnavailable));
}

TEST(PlatformStoreTest, TheSessionsSecretServiceKeepsTheKeyAcrossStores) {
  // Missing programs skip the test; a session that does not start although they are installed
  // fails it.
  if (!testing::SecretSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or busctl is not installed";
  ASSERT_NE(testing::SecretSession::shared(), nullptr) << "the private session bus or its keyring did not start";
  auto store = key_file::platform_store("/nonexistent");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->keychain_account(), "connect-account-device-key");
  auto made = AccountSigner::open_or_create(*store);
  ASSERT_TRUE(made) << made.error();
  // A second store object, gone at the end of this statement. The signer it gave stays usable, as
  // it holds its own key.
  auto reopened = AccountSigner::open(*key_file::platform_store("/nonexistent"));
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ((**reopened)->public_key(), (*made)->public_key());
  EXPECT_EQ(AccountSigner::forget(*store), true);
  auto gone = AccountSigner::open(*store);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace tovrel::connect::device_key

