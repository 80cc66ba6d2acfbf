/*
 * Tests how invite codes are read and how typed values and list limits are refused before a
 * request is made. The fixture joins a client for a loopback address to a key store over a fake
 * keychain, so a test can open a real signer and see whether a key was stored. The expected error
 * kind shows that the refusal came from the local check.
 */
#include <gtest/gtest.h>

#include "connect/account_client/account.hpp"
#include "connect/account_client/join.hpp"
#include "connect/key_file.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::account {
namespace {

// Two accepted forms come first, then codes with one part wrong: upper-case hex, tails of 63 and
// 65 characters, a group id that is too short, and the prefix alone.
TEST(GroupInviteCode, IsFoundInACodeOrAfterTheLastHashOfALink) {
  const std::string tail(64, 'a');
  const std::string code = "tovrel_gin_grp_abcdefgh27_" + tail;
  struct Case {
    std::string text;
    std::optional<std::string> found;
  } cases[] = {
      {"  " + code + "\n", code},
      {"https://connect.tovrel.com/join#x#  " + code, code},
      {"tovrel_gin_grp_abcdefgh27_" + std::string(64, 'A'), std::nullopt},
      {"tovrel_gin_grp_abcdefgh27_" + std::string(63, 'a'), std::nullopt},
      {"tovrel_gin_grp_abcdefgh27_" + std::string(65, 'a'), std::nullopt},
      {"tovrel_gin_grp_abc_" + tail, std::nullopt},
      {"tovrel_gin_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(group_invite_code(c.text), c.found) << c.text;
}

// Checks of the typed values that refuse before any key or network use.
class TypedValuesTest : public ::testing::Test {
 protected:
  // Building a client sends nothing; the tests expect a refusal before the address matters.
  client::ConnectClient client() const {
    return client::ConnectClient(*sync::relay_http::RelayUrl::parse("http://127.0.0.1:9"));
  }
  testing::TempDir home;
  testing::FakeSecretService keychain;
  // The fixture owns the keychain, so the shared pointer has a deleter that does nothing. The
  // keychain is declared before the store and so outlives it.
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
};

TEST_F(TypedValuesTest, AJoinRefusesAWrongPlatformCodeOrName) {
  auto root = tovrel_relay::device::DeviceKey::generate();
  ASSERT_TRUE(root);
  // A well-formed code, so that the cases using it fail for the platform or the name alone. One
  // key is enough for both key arguments.
  auto code = words::LinkCode::generate("acc_abcdefgh27", root->public_key(), root->public_key());
  ASSERT_TRUE(code);
  struct Case {
    std::string code;
    std::string name;
    std::string platform;
  } cases[] = {
      {std::string(code->view()), "Home Mac", "Mac"},
      {"tovrel_alk_nothing", "Home Mac", "mac"},
      {std::string(code->view()), "-", "mac"},
      {std::string(code->view()), std::string(65, 'n'), "mac"},
  };
  for (const auto& c : cases) {
    auto started = JoinRequest::start_on(client(), store, home / "account.json", c.code, c.name, c.platform);
    EXPECT_EQ(started.error(), ConnectError(ConnectErrorKind::InvalidValue)) << c.name << " " << c.platform;
  }
  EXPECT_TRUE(keychain.items.empty());  // no key was made for a refused join
}

TEST_F(TypedValuesTest, AVaultStoreNeedsAUuidInSmallLettersAndANameOfAtMost64Bytes) {
  auto signer = device_key::AccountSigner::open_or_create(store);
  ASSERT_TRUE(signer);
  auto account = ConnectAccount::build(client(), AccountState::for_root("http://127.0.0.1:9", "acc_abcdefgh27",
                                                                        "dev_abcdefgh27", "Mac", (*signer)->key_text(), 1),
                                       home / "account.json", *signer);
  // The well-formed id for the name cases. The second bad id below also has 36 characters, but its
  // first dash has moved to the end, so it fails on position and not on length. The long name
  // still has 65 bytes once its spaces are trimmed.
  const std::string id = "0f8e2b1c-6d4a-4e3f-9a7b-5c2d1e0f3a4b";
  struct Case {
    std::string vault_id;
    std::string name;
  } cases[] = {
      {"0F8E2B1C-6D4A-4E3F-9A7B-5C2D1E0F3A4B", "Home"},
      {"0f8e2b1c6d4a-4e3f-9a7b-5c2d1e0f3a4b-", "Home"},
      {id, " " + std::string(65, 'n') + " "},
      {id, "   "},
      {id, "Ho\x7fme"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account.create_vault_store(c.vault_id, c.name).error(), ConnectError(ConnectErrorKind::InvalidValue))
        << c.vault_id << " " << c.name;
}

TEST_F(TypedValuesTest, ABatchOfShareEntriesTheListCannotHoldIsRefusedWhole) {
  auto signer = device_key::AccountSigner::open_or_create(store);
  ASSERT_TRUE(signer);
  auto state = AccountState::for_root("http://127.0.0.1:9", "acc_abcdefgh27", "dev_abcdefgh27", "Mac",
                                      (*signer)->key_text(), 1);
  // Two entries follow: the peer would be 822, which leaves 823 for the share.
  state.list_version = 821;
  auto account = ConnectAccount::build(client(), std::move(state), home / "account.json", *signer);
  using broker::approvals::owner_auth::ShareEntry;
  // The share names the peer added just before it, so the order in the batch matters.
  const std::vector<ShareEntry> batch = {ShareEntry::make("peer", "acc_peerpeer22"),
                                         ShareEntry::make("share", "acc_peerpeer22", "t_abcdefgh27")};
  // The share would stand at 823, where nothing that adds may; the service is never asked.
  EXPECT_EQ(account.sign_entries(batch, (*signer)->public_key(), std::nullopt).error(),
            ConnectError(ConnectErrorKind::AccountLimit));
}

}  // namespace
}  // namespace tovrel::connect::account
