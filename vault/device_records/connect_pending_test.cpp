/*
 * Checks the pending relay connect, a saved request with a relay address, names and a private key
 * that later gets an answer of team id and device id. The first test takes one row through its
 * whole life: none, kept, refused answers, the matching answer, then a damaged answer. The second
 * test runs the calls on a locked vault. Both start from the same sample request, so an answer
 * matches only if it repeats that relay address and key.
 */
#include "vault/device_records/connect_pending.hpp"

#include <gtest/gtest.h>

#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;

connect::PendingConnect sample() {
  return connect::PendingConnect{"https://relay.example", "Questions", "Studio",
                                 SecretBytes(std::string_view("pkcs8 key")), std::nullopt};
}

class PendingConnectRow : public testing::SharedVaultTest {
 protected:
  // Clearing the table first lets the test see the "none" state, and keeping a request needs the
  // table empty.
  void SetUp() override { ASSERT_TRUE(conn().exec("DELETE FROM relay_connect_pending")); }
  // Sets just the fields that these checks vary or read back; the rest of the membership keeps its
  // defaults.
  static trusted_device::RelayMembership answer(std::string relay, std::string_view key, std::int64_t device) {
    trusted_device::RelayMembership m;
    m.team_id = "t_abcdefghij";
    m.relay_url = std::move(relay);
    m.device_id = device;
    m.key_pkcs8 = SecretBytes(key);
    return m;
  }
};

TEST_F(PendingConnectRow, IsKeptOnceAndAnsweredForItsRelayAndKeyOnly) {
  auto none = vault().pending_connect();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(vault().keep_pending_connect(sample()));
  // A second request is refused even when it equals the first, so a kept key is not overwritten.
  EXPECT_EQ(vault().keep_pending_connect(sample()).error(), VaultErrorKind::Storage);
  auto kept = vault().pending_connect();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->relay_url, "https://relay.example");
  EXPECT_EQ((*kept)->team_name, "Questions");
  EXPECT_EQ((*kept)->device_name, "Studio");
  EXPECT_TRUE((*kept)->key_pkcs8.equals(std::string_view("pkcs8 key")));
  EXPECT_FALSE((*kept)->answer);

  // Another relay, another key or a negative device id changes nothing.
  EXPECT_EQ(vault().keep_connect_result(answer("https://other.example", "pkcs8 key", 3)).error(),
            VaultErrorKind::InvalidInput);
  // The relay address matches here, so the key alone causes the refusal.
  EXPECT_EQ(vault().keep_connect_result(answer("https://relay.example", "other key", 3)).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().keep_connect_result(answer("https://relay.example", "pkcs8 key", -1)).error(),
            VaultErrorKind::InvalidInput);
  // Each refusal must leave the row unanswered; a team id written before the checks would show up
  // in this count.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM relay_connect_pending WHERE team_id IS NOT NULL"), 0);

  ASSERT_TRUE(vault().keep_connect_result(answer("https://relay.example", "pkcs8 key", 3)));
  auto answered = vault().pending_connect();
  ASSERT_TRUE(answered && *answered && (*answered)->answer);
  EXPECT_EQ((*answered)->answer->first, "t_abcdefghij");
  EXPECT_EQ((*answered)->answer->second, 3u);

  // A negative device id written by hand reads as no answer.
  ASSERT_TRUE(conn().exec("UPDATE relay_connect_pending SET device_id = -4"));
  // The team id is still in the row, so the negative device id alone hides the answer while the
  // read itself succeeds.
  EXPECT_FALSE((*vault().pending_connect())->answer);
}

class PendingConnectLocked : public testing::VaultTest {};

TEST_F(PendingConnectLocked, IsLockedWithoutAConnection) {
  // The lock is not undone, which is why this test stands on VaultTest and not on the shared
  // fixture.
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(vault().pending_connect().error(), VaultErrorKind::Locked);
  EXPECT_EQ(vault().keep_pending_connect(sample()).error(),
            VaultErrorKind::Locked);
}

}  // namespace
}  // namespace tovrel::vault
