/*
 * Checks how the sync purpose moves between relay membership rows and which identities may be
 * stored at all. Most tests seed rows through add_relay_membership, change them with one vault
 * call, then compare the identity from relay_device() with the rows that are left. The last test
 * calls the identity check directly and needs no vault. Every fixture test begins with an empty
 * membership table, and loops over cases empty it again, because rows left by one case would
 * change the next.
 */
#include "vault/device_records/relay_device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using trusted_device::MembershipPurpose;
using trusted_device::Purposes;
using trusted_device::RelayMembership;

constexpr auto kSync = MembershipPurpose::Sync;
constexpr auto kQuestions = MembershipPurpose::Questions;
constexpr auto kShare = MembershipPurpose::Share;

const std::string kPin(43, 'p');

const auto public_key = [](std::uint8_t tag) { return testing::point_key(tag); };

// A seat that also trusts a pinned certificate with one alternative address.
RelayMembership membership(std::string team, Purposes purposes, std::uint8_t tag = 7) {
  // The tag picks the public key, so tests can tell seats apart by it. The pin and the alternative
  // address are there to show whether a later write keeps them.
  RelayMembership m = testing::sample_seat(std::move(team), std::move(purposes), tag);
  m.pin = kPin;
  m.alt = {"alt.example"};
  return m;
}

class RelayDeviceTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override { ASSERT_TRUE(conn().exec("DELETE FROM relay_membership")); }
  // No value means that the team has no row. A failed read also gives no value, but it is recorded
  // as a test failure first, so the two are not confused.
  std::optional<Purposes> purposes_of(std::string_view team) {
    auto m = vault().relay_membership(team);
    EXPECT_TRUE(m);
    if (!m || !*m) return std::nullopt;
    return (*m)->purposes;
  }
  // Uses public key 9, where seeded seats use tag 7 unless told otherwise, so the stored identity
  // differs from the seat it replaces.
  Status store(std::string_view team, std::string_view url = "https://relay.example",
               std::string_view key = "new key") {
    return vault().store_sync_identity(url, team, 9, public_key(9), SecretBytes(key));
  }
};

TEST_F(RelayDeviceTest, TheIdentityIsTheSyncMembershipWhateverTheOrder) {
  // Swapping the ids puts the questions team once after and once before the sync team. Code that
  // simply took the first row would pass only one of the two rounds.
  for (const auto& [sync_team, questions_team] : {std::pair{"t_aaaaaaaaaa", "t_bbbbbbbbbb"},
                                                  std::pair{"t_bbbbbbbbbb", "t_aaaaaaaaaa"}}) {
    ASSERT_TRUE(conn().exec("DELETE FROM relay_membership"));
    ASSERT_TRUE(vault().add_relay_membership(membership(questions_team, {kQuestions}, 1)));
    // A membership without sync is not an identity, even when it is the only row.
    EXPECT_FALSE(*vault().relay_device());
    ASSERT_TRUE(vault().add_relay_membership(membership(sync_team, {kSync}, 2)));
    auto device = vault().relay_device();
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->team_id, sync_team);
    EXPECT_EQ((*device)->public_key, public_key(2));
    EXPECT_TRUE((*device)->key_pkcs8.equals(std::string_view("seat key")));
    EXPECT_FALSE((*device)->from_account);
  }
}

TEST_F(RelayDeviceTest, SyncMovesToTheNewTeamAndTheOldTeamKeepsItsOtherPurposes) {
  struct Case {
    const char* label;
    Purposes old_purposes;
    std::optional<Purposes> old_after;  // none: the old row is gone
  };
  // With a second purpose the old row survives with what is left; with sync alone nothing is left,
  // so the row must go.
  for (const Case& c : std::vector<Case>{{"sync and questions", {kSync, kQuestions}, Purposes{kQuestions}},
                                         {"sync alone", {kSync}, std::nullopt}}) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(conn().exec("DELETE FROM relay_membership"));
    ASSERT_TRUE(vault().add_relay_membership(membership("t_aaaaaaaaaa", c.old_purposes)));
    ASSERT_TRUE(store("t_bbbbbbbbbb"));
    EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), c.old_after);
    EXPECT_EQ(purposes_of("t_bbbbbbbbbb"), Purposes{kSync});
    EXPECT_EQ((*vault().relay_device())->team_id, "t_bbbbbbbbbb");
  }
}

TEST_F(RelayDeviceTest, StoringOnTheQuestionsTeamKeepsTrustOnlyForTheSameAddress) {
  // The seat is seeded first and written second, so this goes through the update. The first
  // address is meant to equal the seeded one and the second to differ.
  for (const auto& [url, keeps] : {std::pair{"https://relay.example", true}, std::pair{"https://other.example", false}}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(conn().exec("DELETE FROM relay_membership"));
    ASSERT_TRUE(vault().add_relay_membership(membership("t_aaaaaaaaaa", {kQuestions})));
    ASSERT_TRUE(store("t_aaaaaaaaaa", url));
    auto m = vault().relay_membership("t_aaaaaaaaaa");
    ASSERT_TRUE(m && *m);
    // Sync joins the purpose that was there and does not replace it.
    EXPECT_EQ((*m)->purposes, (Purposes{kSync, kQuestions}));
    EXPECT_EQ((*m)->relay_url, url);
    EXPECT_EQ((*m)->device_id, 9);
    EXPECT_TRUE((*m)->key_pkcs8.equals(std::string_view("new key")));
    // Pin and alternatives go together: both stay for the same address, and both are dropped for a
    // new one.
    EXPECT_EQ((*m)->pin.has_value(), keeps);
    EXPECT_EQ((*m)->alt.empty(), !keeps);
  }
}

TEST_F(RelayDeviceTest, AnEmptyKeyIsHeldByTheHostedAccount) {
  // With no key bytes the row is marked "account", and the identity read must accept it although
  // its key is empty.
  ASSERT_TRUE(store("t_aaaaaaaaaa", "https://relay.example", ""));
  EXPECT_EQ(testing::query_text(conn(), "SELECT key_source FROM relay_membership"), "account");
  auto device = vault().relay_device();
  ASSERT_TRUE(device && *device);
  EXPECT_TRUE((*device)->from_account);
  EXPECT_TRUE((*device)->key_pkcs8.empty());
  // The exception for a missing key covers the key length only; a bad device id is still refused.
  EXPECT_EQ(vault().store_sync_identity("https://relay.example", "t_aaaaaaaaaa", -1, public_key(9), SecretBytes())
                .error(),
            VaultErrorKind::InvalidInput);
}

TEST_F(RelayDeviceTest, AnIdentityThatMembershipReadsWouldRefuseIsNotStored) {
  // This row has to outlive all the refused writes below, which the final count relies on.
  ASSERT_TRUE(vault().add_relay_membership(membership("t_bbbbbbbbbb", {kQuestions})));
  struct Case {
    const char* label;
    std::string url;
    std::string team;
    std::int64_t device_id;
    std::vector<std::uint8_t> key;
  };
  // Each case spoils one field of an otherwise good identity, so the refusal points to that field.
  // The compressed key differs in both length and prefix.
  const std::vector<Case> cases = {
      {"device id 0", "https://relay.example", "t_aaaaaaaaaa", 0, public_key(9)},
      {"an upper-case team", "https://relay.example", "t_AAAAAAAAAA", 9, public_key(9)},
      {"an address with a control", "https://relay.example\n", "t_aaaaaaaaaa", 9, public_key(9)},
      {"an empty address", "", "t_aaaaaaaaaa", 9, public_key(9)},
      {"a compressed key", "https://relay.example", "t_aaaaaaaaaa", 9, testing::point_key(9, 33, 0x02)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vault().store_sync_identity(c.url, c.team, c.device_id, c.key, SecretBytes(std::string_view("k"))).error(),
              VaultErrorKind::InvalidInput)
        << c.label;
  }
  // One byte over the limit of 512.
  const SecretBytes too_long = SecretBytes::zeroed(513);
  EXPECT_EQ(vault().store_sync_identity("https://relay.example", "t_aaaaaaaaaa", 9, public_key(9), too_long).error(),
            VaultErrorKind::InvalidInput);
  // Nothing was written, and the memberships still read.
  EXPECT_EQ(testing::query_int(conn(), "SELECT count(*) FROM relay_membership"), 1);
  // This asks only whether the read succeeds; the optional inside is empty, because the remaining
  // seat serves questions and not sync.
  EXPECT_TRUE(vault().relay_device());
  EXPECT_TRUE(vault().relay_membership("t_bbbbbbbbbb"));
}

TEST_F(RelayDeviceTest, AnAccountKeyDoesNotTakeOverATeamWithOtherPurposes) {
  ASSERT_TRUE(vault().add_relay_membership(membership("t_aaaaaaaaaa", {kSync})));
  // The seat serves sync alone, so the account's key may replace the vault's own.
  ASSERT_TRUE(vault().set_account_relay_device("https://relay.example", "t_aaaaaaaaaa", 4, public_key(4)));
  EXPECT_TRUE((*vault().relay_device())->from_account);

  ASSERT_TRUE(vault().set_membership_purposes("t_aaaaaaaaaa", {kSync, kQuestions}));
  // With questions added the same call is refused, since it would take away the key that questions
  // use.
  EXPECT_EQ(vault().set_account_relay_device("https://relay.example", "t_aaaaaaaaaa", 5, public_key(5)).error(),
            VaultErrorKind::AlreadyExists);
  // Device id 4 from the earlier call shows that the refused call with id 5 wrote nothing.
  EXPECT_EQ((*vault().relay_device())->device_id, 4);
  auto short_key = public_key(4);
  // Leaves 64 bytes with the right prefix, so only the length is wrong.
  short_key.pop_back();
  EXPECT_EQ(vault().set_account_relay_device("https://relay.example", "t_cccccccccc", 4, short_key).error(),
            VaultErrorKind::InvalidInput);
  EXPECT_EQ((*vault().relay_device())->team_id, "t_aaaaaaaaaa");
}

TEST_F(RelayDeviceTest, RemovingTheIdentityDropsOnlyTheSyncPurpose) {
  EXPECT_FALSE(*vault().remove_relay_device());
  ASSERT_TRUE(vault().add_relay_membership(membership("t_aaaaaaaaaa", {kSync, kShare})));
  EXPECT_TRUE(*vault().remove_relay_device());
  // The row stays for sharing; only a row without any purpose left would be deleted.
  EXPECT_EQ(purposes_of("t_aaaaaaaaaa"), Purposes{kShare});
  EXPECT_FALSE(*vault().relay_device());
  // The team's row still exists at this point, so the answer depends on the purpose and not on the
  // row.
  EXPECT_FALSE(*vault().remove_relay_device());
}

TEST_F(RelayDeviceTest, AnAdoptedCopyKeepsNoRelaySeat) {
  ASSERT_TRUE(vault().add_relay_membership(membership("t_aaaaaaaaaa", {kSync})));
  // A seat without sync is added too, because adoption must clear every membership and not just
  // the identity.
  ASSERT_TRUE(vault().add_relay_membership(membership("t_bbbbbbbbbb", {kQuestions})));
  ASSERT_TRUE(conn().exec("INSERT INTO relay_connect_pending (id, relay_url, team_name, device_name, key_pkcs8) "
                          "VALUES (1, 'https://relay.example', 'Team', 'Mac', x'01')"));
  // Called on the connection directly, as a module function that leaves the transaction to its
  // caller.
  ASSERT_TRUE(relay_device::prepare_adopted(conn()));
  EXPECT_FALSE(*vault().relay_device());
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM relay_membership"), 0);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM relay_connect_pending"), 0);
}

TEST(RelayIdentity, EveryPartOfTheIdentityIsChecked) {
  const auto key = public_key(1);
  auto compressed = key;
  // The length stays 65, so this case tests the prefix byte on its own.
  compressed[0] = 2;
  const std::string long_url = "https://" + std::string(2040, 'a');  // 2,048 bytes
  struct Case {
    const char* label;
    std::string url;
    std::string team;
    std::int64_t device_id;
    std::vector<std::uint8_t> key;
    std::size_t key_length;
    bool valid;
  };
  // Limits are tried on both sides: addresses of 2,048 and 2,049 bytes, key lengths 0 and 1, and
  // 512 and 513. Each invalid case breaks one rule, so a check that was dropped shows up under its
  // label.
  const std::vector<Case> cases = {
      {"a good identity", "https://relay.example", "t_abcdefghij", 1, key, 1, true},
      {"an address of 2,048 bytes", long_url, "t_abcdefghij", 1, key, 512, true},
      {"an address of 2,049 bytes", long_url + "a", "t_abcdefghij", 1, key, 1, false},
      {"an empty address", "", "t_abcdefghij", 1, key, 1, false},
      {"an address with DEL", "https://a\x7F", "t_abcdefghij", 1, key, 1, false},
      {"an address with a non-ASCII byte", "https://caf\xC3\xA9", "t_abcdefghij", 1, key, 1, false},
      {"a bad team id", "https://relay.example", "t_abc", 1, key, 1, false},
      {"device id 0", "https://relay.example", "t_abcdefghij", 0, key, 1, false},
      {"a compressed key prefix", "https://relay.example", "t_abcdefghij", 1, compressed, 1, false},
      {"no key", "https://relay.example", "t_abcdefghij", 1, key, 0, false},
      {"a key of 513 bytes", "https://relay.example", "t_abcdefghij", 1, key, 513, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_device::valid_relay_identity(c.url, c.team, c.device_id, c.key, c.key_length), c.valid) << c.label;
  }
}

}  // namespace
}  // namespace tovrel::vault
