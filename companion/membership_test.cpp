/*
 * Checks the choice of the questions membership, the match of this computer to a trusted Mac, and
 * the purpose test. Memberships and devices go in through the vault's own methods, while the
 * recorded team is written straight into vault_secret with SQL, which lets a case store values
 * that must not match.
 */
#include "companion/membership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::membership {
namespace {

using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::Purposes;
using vault::trusted_device::TrustedDeviceKind;

using vault::testing::sample_seat;
const auto point = [](std::uint8_t tag) { return vault::testing::point_key(tag); };

class QuestionsMembershipTest : public vault::testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // Removes the rows these tests depend on, so a membership, device or recorded team left by an
    // earlier test cannot change the result.
    exec("DELETE FROM relay_membership; DELETE FROM trusted_device;"
         "DELETE FROM vault_secret WHERE name = 'questions-team-v1'");
  }
  void exec(const char* sql) { ASSERT_TRUE(conn().exec(sql)) << sql; }
  void record_team(std::string_view team) {
    auto stmt = conn().prepare(
        "INSERT OR REPLACE INTO vault_secret (name, value, updated_at, updated_by) "
        "VALUES ('questions-team-v1', ?1, 1, '')");
    ASSERT_TRUE(stmt);
    // Stores the raw characters as a blob without checking their form, so a malformed team id can
    // be recorded too.
    stmt->bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(team.data()), team.size()));
    ASSERT_TRUE(stmt->run());
  }
  // Folds the lookup into a team id: a failed lookup marks the test as failed and, like a missing
  // membership, gives nullopt.
  std::optional<std::string> found_team() {
    auto m = questions_membership(vault());
    EXPECT_TRUE(m);
    if (!m || !*m) return std::nullopt;
    return (*m)->team_id;
  }
};

TEST_F(QuestionsMembershipTest, TheRecordedTeamWinsAmongSeveralElseTheLowestTeamId) {
  EXPECT_EQ(found_team(), std::nullopt);
  ASSERT_TRUE(vault().add_relay_membership(sample_seat("t_aaaaaaaaaa", {MembershipPurpose::Sync}, 1)));
  EXPECT_EQ(found_team(), std::nullopt) << "a sync seat alone is no questions team";
  ASSERT_TRUE(vault().add_relay_membership(sample_seat("t_bbbbbbbbbb", {MembershipPurpose::Questions}, 2)));
  ASSERT_TRUE(vault().add_relay_membership(
      sample_seat("t_cccccccccc", {MembershipPurpose::Questions, MembershipPurpose::Share}, 3)));

  struct Case {
    const char* label;
    std::optional<std::string> recorded;
    std::string expected;
  };
  // Only the second case records a team that is among the two questions memberships, so only there
  // does the record decide. The other four fall back to t_bbbbbbbbbb, the lower of the two;
  // t_aaaaaaaaaa sorts lower still but has only the sync purpose.
  for (const Case& c : std::vector<Case>{{"no recorded team", std::nullopt, "t_bbbbbbbbbb"},
                                         {"the second team recorded", "t_cccccccccc", "t_cccccccccc"},
                                         {"a team without a membership", "t_dddddddddd", "t_bbbbbbbbbb"},
                                         {"the sync team recorded", "t_aaaaaaaaaa", "t_bbbbbbbbbb"},
                                         {"an invalid recorded value", "T_CCCCCCCCCC", "t_bbbbbbbbbb"}}) {
    // Clears the value left by the previous case, so that each case sees only its own record.
    exec("DELETE FROM vault_secret WHERE name = 'questions-team-v1'");
    if (c.recorded) record_team(*c.recorded);
    EXPECT_EQ(found_team(), c.expected) << c.label;
  }
}

TEST_F(QuestionsMembershipTest, ThisMacIsTheTrustedMacSigningWithTheSeatsKey) {
  // Tag 5 gives the membership the same public key as point(5), the key that the phone and later
  // this-mac are registered with.
  const auto m = sample_seat("t_bbbbbbbbbb", {MembershipPurpose::Questions}, 5);
  const auto key = point(5);
  ASSERT_TRUE(vault().register_trusted_device("phone", "iPhone", TrustedDeviceKind::Iphone, key, std::nullopt));
  auto none = this_device(vault(), m);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a phone with the same key is not this computer";

  // A Mac with key 6 shows that the kind alone is not enough: the sign key must match as well.
  const auto other = point(6);
  ASSERT_TRUE(vault().register_trusted_device("other-mac", "Other", TrustedDeviceKind::Mac, other, std::nullopt));
  ASSERT_TRUE(vault().register_trusted_device("this-mac", "Mac", TrustedDeviceKind::Mac, key, std::nullopt));
  auto mac = this_device(vault(), m);
  ASSERT_TRUE(mac && *mac);
  EXPECT_EQ((*mac)->uuid, "this-mac");
}

TEST(QuestionsOnly, HoldsWhenNoOtherPurposeIsThere) {
  // With no purposes there is none that breaks the rule, so the answer is true.
  EXPECT_TRUE(questions_only(sample_seat("t_aaaaaaaaaa", {}, 1)));
  EXPECT_TRUE(questions_only(sample_seat("t_aaaaaaaaaa", {MembershipPurpose::Questions}, 1)));
  EXPECT_FALSE(questions_only(sample_seat("t_aaaaaaaaaa", {MembershipPurpose::Questions, MembershipPurpose::Sync}, 1)));
  EXPECT_FALSE(questions_only(sample_seat("t_aaaaaaaaaa", {MembershipPurpose::Share}, 1)));
}

}  // namespace
}  // namespace tovrel::relay::membership
