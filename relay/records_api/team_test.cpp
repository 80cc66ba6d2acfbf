/*
 * Pins the wire form of the team records: defaults, skipped keys, key order and fault wording.
 * Answers such as `MeView` tolerate unknown keys, while request bodies and `Issued` refuse them.
 * Three written forms appear: answer text with sorted keys, and the compact and indented forms,
 * which follow `fields()`. Several tests read a record first and then write it, so the defaults
 * filled in by the reader also reach the writer's skip rules.
 */
#include "relay/records_api/team.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

// Left without its closing brace so that a test can add keys before it closes the object.
const std::string kMember =
    R"({"team":"T","team_id":"t_abcdefghij","kind":"member","member_id":2,"member_name":"ann","role":"owner")";

TEST(TeamRecords, MeViewDefaultsAndTheTwoShapes) {
  auto read = read_answer<MeView>(kMember + R"(,"newer":1})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->key_holder);
  EXPECT_FALSE(read->agent_id);
  // Six items are enough in array form: null stands for no `team_id`, and the fields from
  // `agent_id` on are all defaulted.
  EXPECT_TRUE(read_answer<MeView>(R"(["T",null,"agent",2,"ann","member"])"));
  EXPECT_EQ(fault_words(read_answer<MeView>(R"(["T"])")), "invalid length 1, expected struct MeView with 12 elements");
  EXPECT_EQ(fault_words(read_answer<MeView>(
                R"({"team":"T","kind":"bot","member_id":2,"member_name":"ann","role":"owner"})")),
            "unknown variant `bot`, expected `member` or `agent`");

  // The record is moved out, so `read` must not be used for its values after this.
  MeView member = std::move(*read);
  member.device_id = ids::DeviceId{5};
  member.team_kind = TeamKind::operator_;
  EXPECT_EQ(answer_text(member),
            R"({"device_id":5,"kind":"member","member_id":2,"member_name":"ann","role":"owner","team":"T",)"
            R"("team_id":"t_abcdefghij","team_kind":"operator"})");
  // The values are matched by position to the members of `MeView`, so a member added or moved
  // there changes what this line sets.
  MeView agent{"T", TeamId::parse("t_abcdefghij"), PrincipalKind::agent, ids::MemberId{2}, "ann", Role::member,
               ids::AgentId{3}, "ci", 99, std::nullopt, false, std::nullopt};
  const std::string text = answer_text(agent);
  EXPECT_EQ(text.find("device_id"), std::string::npos);
  EXPECT_EQ(text.find("key_holder"), std::string::npos);
  // In sorted order `device_id` would stand between `agent_name` and `expires_at`, so this
  // unbroken run also shows that it was left out.
  EXPECT_NE(text.find(R"("agent_id":3,"agent_name":"ci","expires_at":99)"), std::string::npos);
  // The indented form starts with `team`, the first of `fields()`; sorted keys would have put
  // `agent_id` first. The compared text is exactly 17 characters long.
  EXPECT_EQ(indented(agent).substr(0, 17), "{\n  \"team\": \"T\",\n");
}

TEST(TeamRecords, MembersAndInvitesWriteTheirDefaultsAsThePartsSay) {
  auto member = read_answer<MemberView>(R"({"id":1,"name":"ann","role":"member","created_at":2,"revoked":false})");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->devices, 0u);
  EXPECT_FALSE(member->shared);
  // `devices` has a default for reading but no skip rule for writing, so its 0 is written, while a
  // false `shared` is left out.
  EXPECT_EQ(answer_text(*member), R"({"created_at":2,"devices":0,"id":1,"name":"ann","revoked":false,"role":"member"})");
  member->shared = true;
  EXPECT_NE(answer_text(*member).find(R"("shared":true)"), std::string::npos);
  // Four items stop before `revoked`, which is required; `shared` and `devices` after it could be
  // missing.
  EXPECT_EQ(fault_words(read_answer<MemberList>(R"([[1,"ann","member",2]])")),
            "invalid length 4, expected struct MemberView with 7 elements");

  auto invites = read_answer<InviteList>(R"([{"id":4,"role":"manager","created_at":1,"expires_at":2,"used_by":null,"x":{}}])");
  ASSERT_TRUE(invites);
  EXPECT_FALSE((*invites)[0].used_by || (*invites)[0].used_at);
  // Both use fields are none, but `null_none` writes `used_by` as null and `skip_none` drops
  // `used_at`.
  EXPECT_EQ(answer_text(*invites), R"([{"created_at":1,"expires_at":2,"id":4,"role":"manager","used_by":null}])");
  // `used_by` is `Need::optional`, not `Need::defaulted`: an array must still hold an item for it,
  // if only a null, so four items are too few.
  EXPECT_EQ(fault_words(read_answer<InviteList>(R"([[4,"manager",1,2]])")),
            "invalid length 4, expected struct InviteView with 6 elements");
}

TEST(TeamRecords, RequestBodiesAreStrictAndCompact) {
  auto invite = read_body<InviteRequest>(R"({"role":"member"})");
  ASSERT_TRUE(invite);
  EXPECT_FALSE(invite->expires_hours || invite->name || invite->shared);
  EXPECT_TRUE(invite->grants.empty());
  EXPECT_EQ(compact(*invite), R"({"role":"member"})");
  // The values follow the members of `InviteRequest`; a collection id is written as a bare number.
  EXPECT_EQ(compact(InviteRequest{Role::manager, 24, "bo", {ids::CollectionId{5}}, true}),
            R"({"role":"manager","expires_hours":24,"name":"bo","grants":[5],"shared":true})");
  // An explicit 0 is kept apart from a missing key, which leaves the field none.
  EXPECT_EQ(read_body<InviteRequest>(R"({"role":"member","expires_hours":0})")->expires_hours, 0u);
  EXPECT_EQ(compact(RoleChange{Role::owner}), R"({"role":"owner"})");
  for (const ReadCase& c : {
           // 2^32, one past the largest u32.
           ReadCase{R"({"role":"member","expires_hours":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           ReadCase{R"({"role":"member","hours":1})",
                    "unknown field `hours`, expected one of `role`, `expires_hours`, `name`, `grants`, `shared`"},
           ReadCase{R"({"role":"member","shared":null})", "invalid type: null, expected a boolean"},
           ReadCase{"[]", "invalid length 0, expected struct InviteRequest with 5 elements"},
       }) {
    EXPECT_EQ(fault_words(read_body<InviteRequest>(c.input)), c.fault) << c.input;
  }
  EXPECT_EQ(fault_words(read_body<RoleChange>(R"({"role":"owner","x":1})")), "unknown field `x`, expected `role`");
}

TEST(TeamRecords, IssuedHoldsItsSecretInAWipedBufferAndRefusesExtraKeys) {
  const std::string secret = std::string("tvr_invite_t_abcdefghij_") + std::string(64, 'a');
  // `IssuedRef` only views the secret, so the string it points to must live until the text is
  // written.
  const SecretText written = secret_answer_text(IssuedRef{4, secret, 99});
  EXPECT_EQ(written.view(), R"({"expires_at":99,"id":4,"secret":")" + secret + R"("})");
  auto read = read_answer<Issued>(written.view());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secret.view(), secret);
  // `Issued` sets `kStrict`, so even the answer reader refuses a key it does not list.
  EXPECT_EQ(fault_words(read_answer<Issued>(R"({"id":4,"secret":"s","note":"x"})")),
            "unknown field `note`, expected one of `id`, `secret`, `expires_at`");
  EXPECT_EQ(fault_words(read_answer<Issued>(R"([4])")), "invalid length 1, expected struct Issued with 3 elements");
}

}  // namespace
}  // namespace tovrel_relay::api
