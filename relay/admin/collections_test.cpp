/*
 * Runs collection creation, policy replacement and listing against a test team's store. The cases
 * cover how a name is trimmed, measured and masked, which refusal wins when several apply, and
 * what each role sees. Rows that the calls would not produce, such as an archived item or an
 * unreadable policy, are written by plain SQL.
 */
#include "relay/admin/collections.hpp"

#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;

class Collections : public testing::AdminTeam {
 protected:
  // Creates as the owner, so the role check passes and a refusal comes from the name, the policy
  // or the limit.
  RelayResult<Json> create(const std::string& name, api::Policy policy = {}) {
    return collection_create(*core_, owner(), api::CollectionCreate{name, std::move(policy)}, kNow);
  }
};

TEST_F(Collections, NamesAreTrimmedCountedInBytesAndRefusedWithControlCharacters) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Trimming comes before counting: a space, 64 letters and a tab are 66 bytes but are accepted as
  // 64. All cases share one store, so the accepted names must differ after trimming.
  const Case cases[] = {
      {"  a  ", true},
      {std::string(64, 'n'), true},
      {" " + std::string(64, 'm') + "\t", true},
      {std::string(65, 'o'), false},
      {"\xc3\xa9t\xc3\xa9", true},
      {[] {
         std::string wide;
         // The letter takes two bytes, so 32 of them make exactly 64 bytes, the largest name
         // allowed.
         for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
         return wide;
       }(),
       true},
      {"tab\there", false},
      {"c\xc2\x85" "1", false},  // U+0085 inside; at an end it is white space and trimmed
      {"c1\xc2\x85", true},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create(c.name);
    EXPECT_EQ(bool(made), c.accepted);
    if (!made) {
      EXPECT_EQ(made.error().message, "The collection name is 1 to 64 bytes with no control character.");
    }
  }
  // The first case is the first row stored, so id 1 holds "  a  " in its trimmed form.
  EXPECT_EQ(column("SELECT name FROM collection WHERE id = 1"), std::vector<std::string>{"a"});
}

TEST_F(Collections, ANameThatHoldsASecretIsStoredMaskedAndItsMaskedTwinConflicts) {
  // Two different values are registered under one name, so both are masked to the same text and
  // the second collection collides with the first.
  core_->audit().add_session_value(ids::RunId(1), "STRIPE_KEY", "sk_live_0123456789abcdef");
  core_->audit().add_session_value(ids::RunId(2), "STRIPE_KEY", "sk_live_fedcba9876543210");
  ASSERT_TRUE(create("ops sk_live_0123456789abcdef"));
  EXPECT_EQ(column("SELECT name FROM collection"), std::vector<std::string>{"ops [tovrel:STRIPE_KEY]"});
  EXPECT_EQ(dump().find("sk_live_0123456789abcdef"), std::string::npos);
  auto twin = create("ops sk_live_fedcba9876543210");
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().code, "conflict");
  EXPECT_EQ(twin.error().message, "A collection with this name exists.");
}

TEST_F(Collections, ABadRuleIsRefusedBeforeTheItemsLimitAndTheLimitBeforeTheStore) {
  api::Policy bad;
  bad.rule.max_runs_per_hour = 0;
  auto limits = core_->limits();
  limits.items = 0;
  core_->set_limits(limits);
  const auto before = dump();
  // Both the rule and the limit would refuse this call; the message shows that the rule is checked
  // first.
  auto refused = create("ops", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The rule of the policy is not valid.");
  EXPECT_EQ(dump(), before);

  auto limited = create("ops");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "team_limit");
  EXPECT_EQ(limited.error().message, "The team's items limit is reached.");
  EXPECT_EQ(scalar("SELECT count(*) FROM collection"), 0);
  // policy_put meets the same limit before its transaction, so it is refused without looking for
  // collection 1.
  EXPECT_FALSE(policy_put(*core_, owner(), 1, {}, kNow));
}

TEST_F(Collections, APolicyReplacesTheOldOneWholeWithItsInstructionMasked) {
  ASSERT_TRUE(create("ops"));
  api::Policy policy{api::PolicyMode::ask, {}};
  // Normalising trims the first prefix to "git status" and drops the empty one, so one entry is
  // left.
  policy.rule.allowed_prefixes = {"  git status ", ""};
  // No value is registered in this case: the masker knows a relay token by its form and writes
  // [tovrel:token].
  policy.rule.instruction = " use tovrel_mbr_" + std::string(64, 'c') + " ";
  auto view = policy_put(*core_, manager(), 1, policy, kNow);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["policy"]["mode"], "ask");
  EXPECT_EQ((*view)["policy"]["rule"]["allowed_prefixes"], Json::array({"git status"}));
  EXPECT_EQ((*view)["policy"]["rule"]["instruction"], "use [tovrel:token]");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'policy_changed'"), 1);

  const auto before = dump();
  // The update matches no row and returns before the audit entry is written, so the store stays as
  // it was.
  auto missing = policy_put(*core_, owner(), 9, policy, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such collection.");
  EXPECT_EQ(dump(), before);
}

TEST_F(Collections, MembersSeeOnlyGrantedCollectionsWithLiveItemCounts) {
  ASSERT_TRUE(create("one"));
  ASSERT_TRUE(create("two"));
  // Member 3 is granted collection 2 only. Item 'b' has an archived_at, so the count is 1 and not
  // 2. The policy of collection 1 is spoiled by SQL, since a create call stores only text it has
  // built itself.
  exec("INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (2, 3, 1, 1);"
       "INSERT INTO item (collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope, "
       "reversibility, created_by, created_at, archived_at) VALUES "
       "(2, 'a', 'A', 'u1', x'00', '[]', 'local', 'low', 'admin', 'partial', 1, 1, NULL), "
       "(2, 'b', 'B', 'u2', x'00', '[]', 'local', 'low', 'admin', 'partial', 1, 1, 5);"
       "UPDATE collection SET policy = 'not json' WHERE id = 1");
  auto mine = collection_list(*core_, member());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["name"], "two");
  EXPECT_EQ((*mine)[0]["item_count"], 1);
  auto all = collection_list(*core_, owner());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // A policy text that does not read back holds every run for the owner.
  EXPECT_EQ((*all)[0]["policy"]["mode"], "ask");
}

}  // namespace
}  // namespace tovrel_relay::server::admin
