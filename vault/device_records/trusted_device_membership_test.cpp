/*
 * Checks the rules for a vault's relay memberships, from the pure checks up to the stored rows.
 * The plain tests run tables of cases through the id, trust and purpose functions and need no
 * vault. The fixture tests add and change rows through the vault's own operations, then read them
 * back through the vault or by SQL. Rows those operations would refuse are made with direct SQL,
 * because a read checks a row again and has to be tested apart from writing. The last test is
 * about the home of an item and takes from the fixture only its open vault.
 */
#include "vault/device_records/trusted_device_membership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/device_records/relay_device.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using trusted_device::MembershipPurpose;
using trusted_device::Purposes;
using trusted_device::RelayMembership;

constexpr auto kSyncUse = MembershipPurpose::Sync;
constexpr auto kQuestionsUse = MembershipPurpose::Questions;
constexpr auto kShareUse = MembershipPurpose::Share;

// 26 lowercase letters, 10 capitals and the 7 characters "0123-_9" make 43. Both "-" and "_" are
// in it because they are what sets base64url apart from plain base64, whose "+" and "/" are
// refused below.
const std::string kSeatPin = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";  // 43 characters

// The read-back test relies on two values of the sample, device id 3 and the private key "seat
// key".
RelayMembership seat_membership(std::string team, Purposes purposes) { return testing::sample_seat(std::move(team), purposes); }

TEST(RelayTeamId, OnlyTheExactFormIsValid) {
  // The valid form is "t_" and exactly ten more characters, lowercase letters or digits. Each
  // refused id breaks one part of that: nine or eleven characters, a capital, a dash, another
  // prefix, or nothing at all.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"t_abcdefghij", true},  {"t_0123456789", true},  {"t_a1b2c3d4e5", true},  {"t_abcdefghiJ", false},
      {"t_abcdefghi", false},  {"t_abcdefghijk", false}, {"u_abcdefghij", false}, {"t-abcdefghij", false},
      {"T_abcdefghij", false}, {"t_abcde-ghij", false},  {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(relay_device::valid_team_id(id), valid) << id;
}

TEST(RelayTrust, PinsAndAlternativesFollowTheirLimits) {
  const std::string entry263(263, 'a');
  // The JSON limit counts escaped text. Four entries of 263 letters take 4 x 263 = 1,052 bytes,
  // plus 8 quotes, 3 commas and 2 brackets, so 1,065 and within 1,100. A backslash is written as
  // two bytes, so the same four lengths come to 2,104 + 13 = 2,117 and are refused, although each
  // entry is within its own limit.
  const std::string slashes(263, '\\');
  struct Case {
    const char* label;
    std::optional<std::string> pin;
    std::vector<std::string> alt;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, {}, true},
      {"a pin with - and _", kSeatPin, {}, true},
      {"a pin with four short alternatives", kSeatPin, {"a", "b.example:443", "c", "d"}, true},
      {"a pin with +", std::string(42, 'a') + "+", {}, false},
      {"a pin with /", std::string(42, 'a') + "/", {}, false},
      {"a pin of 42 characters", std::string(42, 'a'), {}, false},
      {"a pin of 44 characters", std::string(44, 'a'), {}, false},
      {"alternatives without a pin", std::nullopt, {"a"}, false},
      {"five alternatives", kSeatPin, {"a", "b", "c", "d", "e"}, false},
      {"an empty alternative", kSeatPin, {""}, false},
      {"an alternative of 263 bytes", kSeatPin, {entry263}, true},
      {"an alternative of 264 bytes", kSeatPin, {entry263 + "a"}, false},
      {"an alternative with a space", kSeatPin, {"a b"}, false},
      {"an alternative with a comma", kSeatPin, {"a,b"}, false},
      {"an alternative with a byte above ~", kSeatPin, {"caf\xC3\xA9"}, false},
      {"four alternatives of 263 letters (1,065 bytes of JSON)", kSeatPin, {entry263, entry263, entry263, entry263}, true},
      {"four alternatives of 263 backslashes, escaped past 1,100 bytes", kSeatPin, {slashes, slashes, slashes, slashes},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_device::valid_trust(c.pin, c.alt), c.valid) << c.label;
}

TEST(RelayPurposes, UnknownWordsAreSkippedAndOtherShapesRefused) {
  struct Case {
    const char* text;
    std::optional<Purposes> parsed;
  };
  // An unknown string is dropped and the rest kept, while one element that is not a string refuses
  // the whole list. Words match by exact case, so "Sync" counts as unknown and leaves an empty
  // set, which is a different result from none.
  const std::vector<Case> cases = {
      {R"(["sync","questions","share"])", Purposes{kSyncUse, kQuestionsUse, kShareUse}},
      {R"(["sync","later"])", Purposes{kSyncUse}},
      {R"([])", Purposes{}},
      {R"(["sync",1])", std::nullopt},
      {R"({"sync":true})", std::nullopt},
      {R"("sync")", std::nullopt},
      {R"(["Sync"])", Purposes{}},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_device::parse_purposes(c.text), c.parsed) << c.text;
  // The set is built out of order on purpose: the text follows the enum values, so equal sets give
  // equal text.
  EXPECT_EQ(trusted_device::purposes_json({kShareUse, kSyncUse, kQuestionsUse}), R"(["sync","questions","share"])");
  // An empty list gives none rather than "[]"; in the table, no alternatives are stored as NULL.
  EXPECT_EQ(trusted_device::alt_json({}), std::nullopt);
  EXPECT_EQ(trusted_device::alt_json({"a", "b"}), R"(["a","b"])");
}

class RelayMembershipTest : public testing::SharedVaultTest {
 protected:
  // The tests count rows and add the same team ids again, so each has to start with an empty
  // table.
  void SetUp() override { exec("DELETE FROM relay_membership"); }
  // A failed ASSERT leaves only this helper; the test is marked as failed but runs on.
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
  // Reads once through the module function for all memberships and once through the vault's lookup
  // of its sync seat. The second matters when the damaged row is not the sync one: the lookup must
  // still fail instead of returning the healthy row.
  void expect_reads_fail() {
    auto all = trusted_device::load_memberships(conn(), std::nullopt);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), VaultErrorKind::Storage);
    auto sync = vault().relay_device();
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error(), VaultErrorKind::Storage);
  }
};

TEST_F(RelayMembershipTest, AMembershipReadsBackAsItWasAdded) {
  auto m = seat_membership("t_abcdefghij", {kQuestionsUse, kShareUse});
  m.pin = kSeatPin;
  m.alt = {"alt.example:8443", "10.0.0.2"};
  // Set so low that a stored copy of it could not pass the lower bound of 1,600,000,000 seconds
  // checked below.
  m.created_at = 1;  // the store writes its own time
  ASSERT_TRUE(vault().add_relay_membership(m));
  auto read = vault().relay_membership("t_abcdefghij");
  // Two layers: the result says whether the read worked, the optional whether the team has a
  // membership. The message tells the two failures apart.
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().to_string());
  const RelayMembership& r = **read;
  EXPECT_EQ(r.relay_url, m.relay_url);
  EXPECT_EQ(r.device_id, 3);
  EXPECT_EQ(r.public_key, m.public_key);
  EXPECT_TRUE(r.key_pkcs8.equals(std::string_view("seat key")));
  EXPECT_EQ(r.purposes, (Purposes{kQuestionsUse, kShareUse}));
  EXPECT_GT(r.created_at, 1'600'000'000);
  EXPECT_EQ(r.pin, kSeatPin);
  EXPECT_EQ(r.alt, m.alt);
  EXPECT_EQ(testing::query_text(conn(), "SELECT key_source FROM relay_membership"), "vault");
  // The stored text is checked as well as the parsed set, since reading skips unknown words and
  // would hide them.
  EXPECT_EQ(testing::query_text(conn(), "SELECT purposes FROM relay_membership"), R"(["questions","share"])");
  // An unknown team is a successful read with nothing in it, not NotFound as in the operations
  // that change a membership.
  EXPECT_FALSE(*vault().relay_membership("t_0123456789"));
}

TEST_F(RelayMembershipTest, AddingRefusesBadInputADuplicateTeamAndASecondSyncTeam) {
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_aaaaaaaaaa", {kSyncUse})));
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_bbbbbbbbbb", {kQuestionsUse})));
  // Takes the sample by value, breaks one field and hands it back by move, so each case is wrong
  // in a single way and the expected error can have no other cause.
  const auto with = [](RelayMembership m, auto change) {
    change(m);
    return m;
  };
  struct Case {
    const char* label;
    RelayMembership m;
    VaultErrorKind error;
  };
  // Filled with push_back because a membership holding a private key can only be moved, and an
  // initializer list would have to copy its elements.
  std::vector<Case> cases;
  // Has no "sync", so AlreadyExists can come only from the team id here and not from the rule of
  // one sync team.
  cases.push_back({"the same team again", seat_membership("t_bbbbbbbbbb", {kQuestionsUse}), VaultErrorKind::AlreadyExists});
  // One purpose that conflicts refuses the whole membership; it is not added with "questions"
  // alone.
  cases.push_back({"sync and questions while another team syncs", seat_membership("t_cccccccccc", {kSyncUse, kQuestionsUse}),
                   VaultErrorKind::AlreadyExists});
  cases.push_back({"no purpose", seat_membership("t_cccccccccc", {}), VaultErrorKind::InvalidInput});
  cases.push_back({"an empty private key", with(seat_membership("t_cccccccccc", {kShareUse}), [](auto& m) { m.key_pkcs8.clear(); }),
                   VaultErrorKind::InvalidInput});
  cases.push_back({"device id 0", with(seat_membership("t_cccccccccc", {kShareUse}), [](auto& m) { m.device_id = 0; }),
                   VaultErrorKind::InvalidInput});
  cases.push_back({"a 64-byte public key",
                   with(seat_membership("t_cccccccccc", {kShareUse}), [](auto& m) { m.public_key.pop_back(); }),
                   VaultErrorKind::InvalidInput});
  cases.push_back({"a relay address with a line feed",
                   with(seat_membership("t_cccccccccc", {kShareUse}), [](auto& m) { m.relay_url = "https://a\n"; }),
                   VaultErrorKind::InvalidInput});
  cases.push_back({"alternatives without a pin",
                   with(seat_membership("t_cccccccccc", {kShareUse}), [](auto& m) { m.alt = {"a"}; }),
                   VaultErrorKind::InvalidInput});
  cases.push_back({"a bad team id", seat_membership("t_CCCCCCCCCC", {kShareUse}), VaultErrorKind::InvalidInput});
  for (const Case& c : cases) {
    auto r = vault().add_relay_membership(c.m);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
  // Still the two rows from the start, so no refused addition left a row behind.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM relay_membership"), 2);
}

TEST_F(RelayMembershipTest, PurposesAndTrustChangeInPlace) {
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_aaaaaaaaaa", {kSyncUse})));
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_bbbbbbbbbb", {kQuestionsUse})));
  // The sync team itself does not count as another sync team.
  ASSERT_TRUE(vault().set_membership_purposes("t_aaaaaaaaaa", {kSyncUse, kShareUse}));
  // The given set replaces the stored one, which is why "sync" has to be named again to be kept.
  EXPECT_EQ((*vault().relay_membership("t_aaaaaaaaaa"))->purposes, (Purposes{kSyncUse, kShareUse}));

  const std::vector<std::tuple<const char*, std::string_view, Purposes, VaultErrorKind>> refused = {
      {"sync for a second team", "t_bbbbbbbbbb", {kSyncUse}, VaultErrorKind::AlreadyExists},
      {"an empty set", "t_bbbbbbbbbb", {}, VaultErrorKind::InvalidInput},
      {"a team without a membership", "t_cccccccccc", {kShareUse}, VaultErrorKind::NotFound},
  };
  for (const auto& [label, team, purposes, error] : refused) {
    auto r = vault().set_membership_purposes(team, purposes);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), error) << label;
  }

  // Pin and alternatives are set together because their rules are joined: alternatives are valid
  // only beside a pin.
  ASSERT_TRUE(vault().set_membership_trust("t_bbbbbbbbbb", kSeatPin, {"a.example"}));
  EXPECT_EQ((*vault().relay_membership("t_bbbbbbbbbb"))->alt, (std::vector<std::string>{"a.example"}));
  ASSERT_TRUE(vault().set_membership_trust("t_bbbbbbbbbb", std::nullopt, {}));
  // Clearing the trust writes NULL in both columns. The count is 2 because the other membership
  // never had a pin.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM relay_membership WHERE pin IS NULL AND alt IS NULL"), 2);
  // The trust given here is valid, so the missing team is the only reason to refuse.
  EXPECT_EQ(vault().set_membership_trust("t_cccccccccc", kSeatPin, {}).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().set_membership_trust("t_bbbbbbbbbb", std::nullopt, {"a"}).error(), VaultErrorKind::InvalidInput);

  EXPECT_TRUE(*vault().remove_relay_membership("t_bbbbbbbbbb"));
  // Removing a membership that is already gone succeeds and answers false.
  EXPECT_FALSE(*vault().remove_relay_membership("t_bbbbbbbbbb"));
}

TEST_F(RelayMembershipTest, StoredPurposeListsAreReadLeniently) {
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_aaaaaaaaaa", {kSyncUse})));
  // "archive" is a word this code does not know. The row stays readable and keeps "sync", whereas
  // a number in the same place counts as damage in the next test.
  exec(R"(UPDATE relay_membership SET purposes = '["sync","archive"]')");
  EXPECT_EQ((*vault().relay_membership("t_aaaaaaaaaa"))->purposes, (Purposes{kSyncUse}));
}

TEST_F(RelayMembershipTest, OneDamagedRowFailsEveryReadOfAllMemberships) {
  // The damage is done to the second team, which has only "questions", while the first keeps
  // "sync" and stays intact. A key source of "account" conflicts with a stored private key, so
  // those two columns are damaged together.
  const std::vector<std::pair<const char*, const char*>> damage = {
      {"a number among the purposes", R"(UPDATE relay_membership SET purposes = '["sync",1]' WHERE team_id = 't_bbbbbbbbbb')"},
      {"device id 0", "UPDATE relay_membership SET device_id = 0 WHERE team_id = 't_bbbbbbbbbb'"},
      {"a negative device id", "UPDATE relay_membership SET device_id = -1 WHERE team_id = 't_bbbbbbbbbb'"},
      {"a negative creation time", "UPDATE relay_membership SET created_at = -1 WHERE team_id = 't_bbbbbbbbbb'"},
      {"an account row with a private key",
       "UPDATE relay_membership SET key_source = 'account', key_pkcs8 = zeroblob(32) WHERE team_id = 't_bbbbbbbbbb'"},
      {"an unknown key source", "UPDATE relay_membership SET key_source = 'disk' WHERE team_id = 't_bbbbbbbbbb'"},
      {"alternatives that are not a list", R"(UPDATE relay_membership SET alt = '{"a":1}' WHERE team_id = 't_bbbbbbbbbb')"},
      {"alternatives without a pin", R"(UPDATE relay_membership SET alt = '["a"]' WHERE team_id = 't_bbbbbbbbbb')"},
      {"a bad team id", "UPDATE relay_membership SET team_id = 't_B' WHERE team_id = 't_bbbbbbbbbb'"},
  };
  for (const auto& [label, sql] : damage) {
    SCOPED_TRACE(label);
    // Both rows are built anew for each case, because the damage of the case before would make
    // every later read fail as well.
    exec("DELETE FROM relay_membership");
    ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_aaaaaaaaaa", {kSyncUse})));
    ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_bbbbbbbbbb", {kQuestionsUse})));
    // Lets SQLite store values that a CHECK constraint would refuse. It is switched off again
    // before the reads, so the additions of the next round run under the constraints.
    exec("PRAGMA ignore_check_constraints = ON");
    exec(sql);
    exec("PRAGMA ignore_check_constraints = OFF");
    expect_reads_fail();
  }
}

TEST_F(RelayMembershipTest, AnAccountRowNeedsNoPrivateKeyAndIsNotCheckedForTrust) {
  ASSERT_TRUE(vault().add_relay_membership(seat_membership("t_aaaaaaaaaa", {kSyncUse})));
  // The same alternatives without a pin are damage in a row with its own key. Here the key source
  // is "account", and the read accepts both them and the empty private key.
  exec(R"(UPDATE relay_membership SET key_source = 'account', key_pkcs8 = x'', alt = '["a"]')");
  auto read = vault().relay_membership("t_aaaaaaaaaa");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->key_pkcs8.empty());
}

TEST_F(RelayMembershipTest, AnItemsHomeTellsAMissingItemFromOneWithoutAHome) {
  const auto draft = [](std::string title) {
    ItemDraft d;
    d.title = std::move(title);
    d.fields.push_back(Field{"token", SecretValue(std::string_view("x")), true});
    return d;
  };
  auto homed = vault().add(draft("Shared token"));
  auto plain = vault().add(draft("Token"));
  ASSERT_TRUE(homed) << homed.error();
  ASSERT_TRUE(plain) << plain.error();
  // The home is written by SQL, for one of the two items only; the other shows what an item
  // without a home answers.
  auto stmt = conn().prepare("INSERT INTO item_home (item_id, shared_vault_uuid, home_uuid) VALUES (?1, 'sv', 'home')");
  ASSERT_TRUE(stmt && stmt->bind(1, homed->id).run());

  auto home = vault().item_home(homed->id);
  ASSERT_TRUE(home && *home);
  EXPECT_EQ(**home, (std::pair<std::string, std::string>{"sv", "home"}));
  // An item without a home gives an empty optional, while an id with no item gives NotFound, so
  // callers can tell them apart. Id 0 is refused as input before either question arises.
  auto none = vault().item_home(plain->id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(vault().item_home(plain->id + 1000).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().item_home(0).error(), VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault
