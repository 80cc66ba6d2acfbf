#include "sync/vault_digest.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/storage/keying.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::sync {
namespace {

using vault::testing::kTestPassphrase;
using vault::testing::TestVault;

std::string fresh_digest(TestVault& tv) {
  return codec::hex_encode(*vault::merge::sync_content_digest(tv.conn(), vault::sync::Schema::Main, 34));
}

// The remembered digest must follow every way the synced content can change.
TEST(VaultRecordDigest, FollowsEveryChangeOfTheVault) {
  TestVault tv;
  const auto draft = [] {
    vault::ItemDraft d;
    d.title = "First";
    d.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("secret")), true});
    return d;
  };
  ASSERT_TRUE(tv.vault().add(draft()));
  const std::string first = *vault_record_digest(tv.vault());
  EXPECT_EQ(first, fresh_digest(tv));
  EXPECT_EQ(*vault_record_digest(tv.vault()), first);

  // A row written through the vault's own connection.
  ASSERT_TRUE(tv.conn().exec("UPDATE item SET notes = 'changed'"));
  const std::string edited = *vault_record_digest(tv.vault());
  EXPECT_NE(edited, first);
  EXPECT_EQ(edited, fresh_digest(tv));

  // A commit through another connection to the same file.
  {
    auto other = sql::Connection::open(tv.path(), sql::OpenMode::ReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(vault::apply_key(*other, kTestPassphrase));
    ASSERT_TRUE(other->exec("UPDATE item SET title = 'Renamed by another connection'"));
  }
  const std::string renamed = *vault_record_digest(tv.vault());
  EXPECT_NE(renamed, edited);
  EXPECT_EQ(renamed, fresh_digest(tv));

  // A rolled-back change leaves the content (and so the digest) as it was.
  ASSERT_TRUE(tv.conn().exec("BEGIN; UPDATE item SET notes = 'undone'; ROLLBACK"));
  EXPECT_EQ(*vault_record_digest(tv.vault()), renamed);

  // Locked, then unlocked again: a new connection, taken afresh.
  ASSERT_TRUE(tv.vault().lock());
  EXPECT_EQ(vault_record_digest(tv.vault()).error(), SyncError::vault(vault::VaultErrorKind::Locked));
  ASSERT_TRUE(tv.vault().unlock(kTestPassphrase));
  EXPECT_EQ(*vault_record_digest(tv.vault()), renamed);
  ASSERT_TRUE(tv.vault().add(draft()));
  EXPECT_EQ(*vault_record_digest(tv.vault()), fresh_digest(tv));
}

}  // namespace
}  // namespace tovrel::sync
