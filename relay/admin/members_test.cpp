/*
 * Tests role changes, revocation, the member list and the name rule against a real store. The
 * guard tests are tables: every case gets a fresh team, applies its own SQL, makes the call and
 * expects a given refusal with an unchanged dump(). The other tests make changes that succeed and
 * read the rows and audit entries back. Because the guards run in a fixed order, the set-up of a
 * case has to satisfy those that come before the one it aims at.
 */
#include "relay/admin/members.hpp"

#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;

// The base team has ada (1, owner), bob (2, manager) and cy (3, member). Each has one live device
// with the same number as the member, and ada's device holds the keys.
class Members : public testing::AdminTeam {};

struct RoleCase {
  const char* name;
  // SQL that is run on the fresh team before the call; an empty string means no change.
  const char* setup;
  std::uint64_t caller;  // 1 ada (owner), 2 bob, 3 cy
  std::uint64_t target;
  api::Role role;
  const char* code;
  const char* message;
};

// Covers the guards of role_change one by one, together with the refusals for a caller who is no
// owner and for a target that is unknown or revoked.
TEST_F(Members, RoleChangesThatWouldBreakAGuardAreRefusedAndChangeNothing) {
  // Two cases make bob an owner to get past the last-owner guard. In one he also takes the
  // key-holder flag, so his own demotion meets that guard. In the other his only device is revoked
  // and he has no token, so ada's demotion passes last_owner and fails on signing in.
  const RoleCase cases[] = {
      {"the only owner demotes itself", "", 1, 1, api::Role::manager, "conflict",
       "The last live owner must keep the owner role."},
      {"a shared member may only be a member", "UPDATE member SET kind = 'shared' WHERE id = 3", 1, 3,
       api::Role::manager, "conflict", "A shared member must keep the member role."},
      {"the key holder's member keeps its role",
       "UPDATE member SET role = 'owner' WHERE id = 2; UPDATE device SET key_holder = 0 WHERE id = 1; "
       "UPDATE device SET key_holder = 1 WHERE id = 2",
       1, 2, api::Role::member, "conflict", "Move the key-holder flag before you change this member role."},
      {"the other owner cannot sign in", "UPDATE member SET role = 'owner' WHERE id = 2; "
       "UPDATE device SET revoked_at = 5 WHERE id = 2",
       1, 1, api::Role::member, "conflict",
       "This would leave no owner who can sign in. Add or enroll another owner device first."},
      {"a manager changes no role", "", 2, 3, api::Role::manager, "forbidden", "Only an owner changes a member role."},
      {"an unknown member", "", 1, 9, api::Role::manager, "not_found", "No such member."},
      {"a revoked member", "UPDATE member SET revoked_at = 5 WHERE id = 3", 1, 3, api::Role::manager, "not_found",
       "No such member."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same rows, so the changes of one set-up do not reach the next.
    make_team();
    if (*c.setup) exec(c.setup);
    const auto before = dump();
    // The owner role is looked up in the database after the set-up has run; for other callers it
    // follows from the id.
    const auth::Role role = scalar("SELECT role = 'owner' FROM member WHERE id = " + std::to_string(c.caller)) == 1
                                ? auth::Role::Owner
                                : c.caller == 2 ? auth::Role::Manager : auth::Role::Member;
    // The key-holder flag is read back as well, because one case moves it away from device 1.
    auto caller = device_caller(c.caller, role, c.caller == 1 && scalar("SELECT key_holder FROM device WHERE id = 1"));
    auto answer = role_change(*core_, caller, c.target, c.role, kNow);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(dump(), before);
  }
}

// cy is a member already, so change_role_in skips its guards and writes. The unchanged dump shows
// that no audit entry is added either.
TEST_F(Members, TheSameRoleAnswersTheMemberAndWritesNothing) {
  const auto before = dump();
  auto answer = role_change(*core_, owner(), 3, api::Role::member, kNow);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["role"], "member");
  EXPECT_EQ((*answer)["devices"], 1);
  EXPECT_EQ(dump(), before);
}

// First promotes bob and checks the audit detail, then uses him as the second owner to test the
// member-token way of signing in from both sides of its time limit.
TEST_F(Members, APromotionIsAuditedAndAnOwnerWithAnOpenMemberTokenCountsAsSigningIn) {
  auto promoted = role_change(*core_, owner(), 2, api::Role::owner, kNow);
  ASSERT_TRUE(promoted) << promoted.error().message;
  EXPECT_EQ((*promoted)["role"], "owner");
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'member_role_changed'"),
            std::vector<std::string>{R"({"from":"manager","member_id":2,"role":"owner"})"});

  // bob signs in with a member token only: ada may step down while tokens are accepted.
  exec("UPDATE device SET revoked_at = 5 WHERE id = 2; UPDATE member SET token_hash = x'aa' WHERE id = 2; "
       "UPDATE device SET key_holder = 0 WHERE id = 1");
  // The window ends exactly at kNow. The comparison is strict, so the token no longer counts, bob
  // has no live device, and ada would leave no owner who can sign in.
  exec("UPDATE team SET member_tokens_until = " + std::to_string(kNow) + " WHERE id = 1");
  // The caller is built without the key-holder flag, to match the database, where the flag was
  // cleared so that its guard cannot be the one that refuses.
  auto closed = role_change(*core_, device_caller(1, auth::Role::Owner), 1, api::Role::member, kNow);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, no_owner_left().message);
  // One second later is enough: kNow + 1 is greater than kNow, so bob counts and ada may step
  // down.
  exec("UPDATE team SET member_tokens_until = " + std::to_string(kNow + 1) + " WHERE id = 1");
  EXPECT_TRUE(role_change(*core_, device_caller(1, auth::Role::Owner), 1, api::Role::member, kNow));
}

// Like RoleCase but without a role. The caller's id also picks one of the fixture's ready-made
// callers.
struct RevokeCase {
  const char* name;
  const char* setup;
  std::uint64_t caller;
  std::uint64_t target;
  const char* code;
  const char* message;
};

// Both ways into a revocation are covered, by an owner and by the member itself, and each must
// leave the store as it was.
TEST_F(Members, RevocationsThatWouldBreakAGuardAreRefusedAndChangeNothing) {
  // In the third case ada is still a live owner but has neither a live device nor a token. That
  // stops cy from leaving, though cy is no owner, because the sign-in guard runs for any target.
  const RevokeCase cases[] = {
      {"the last owner leaves", "", 1, 1, "conflict", "The last live owner cannot leave or be revoked."},
      {"a member revokes another", "", 3, 2, "forbidden", "Only an owner revokes a member."},
      {"a plain member cannot leave while no owner can sign in",
       "UPDATE device SET revoked_at = 5 WHERE id = 1", 3, 3, "conflict",
       "This would leave no owner who can sign in. Add or enroll another owner device first."},
      {"a member revoked before", "UPDATE member SET revoked_at = 5 WHERE id = 2", 1, 2, "not_found",
       "No such member."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_team();
    if (*c.setup) exec(c.setup);
    const auto before = dump();
    auto caller = c.caller == 1 ? owner() : c.caller == 2 ? manager() : member();
    // A member acting on itself takes the path of leaving, which has no owner check in front. Any
    // other pair goes through member_revoke, which refuses cy before a transaction is opened.
    auto answer = c.caller == c.target ? revoke_member(*core_, caller, c.target, kNow)
                                       : member_revoke(*core_, caller, c.target, kNow);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(dump(), before);
  }
}

// Gives cy one row in each affected table and, where it matters, a similar row of somebody else.
// After the revocation cy's rows must have ended and the others must be untouched.
TEST_F(Members, ARevocationEndsEverythingOfTheMemberInOneCommit) {
  // Invite 1 is cy's and invite 2 is ada's, with one join request waiting on each. Agent 1 and run
  // 1 are cy's, agent 2 and run 2 are bob's, and both have a grant on the same collection. The
  // device link, push token and feed exist for cy alone.
  exec("INSERT INTO invite (id, code_hash, role, created_by, created_at, expires_at) VALUES "
       "(1, x'11', 'member', 3, 1, " + std::to_string(kNow + 60) + "), (2, x'12', 'member', 1, 1, " +
       std::to_string(kNow + 60) + ");"
       "INSERT INTO join_request (id, invite_id, name, device_name, public_key, safety, created_at, expires_at) "
       "VALUES (1, 1, 'dee', 'pad', x'44', 'w', 1, " + std::to_string(kNow + 60) + "), (2, 2, 'eve', 'pad', x'45', "
       "'w', 1, " + std::to_string(kNow + 60) + ");"
       "INSERT INTO device_link (member_id, code_hash, made_by_device, created_at, expires_at) VALUES "
       "(3, x'21', 3, 1, " + std::to_string(kNow + 60) + ");"
       "INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1);"
       "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 3, 1, 1), (1, 2, 1, 1);"
       "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES "
       "(1, 3, 'bot', x'31', 1, " + std::to_string(kNow + 60) + "), (2, 2, 'bot', x'32', 1, " +
       std::to_string(kNow + 60) + ");"
       "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, created_at) "
       "VALUES (1, 1, 3, '[1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, 2, 2, '[1]', 'ls', 'p', 60, '[]', '', "
       "'pending', 1);"
       "INSERT INTO push_token (device_id, token, environment, bundle_id, updated_at) VALUES "
       "(3, x'51', 'production', 'b', 1);"
       "INSERT INTO feed (device_id, member_id, seq, key_id, nonce, ciphertext, change_seq, created_at, updated_at) "
       "VALUES (3, 3, 1, 'k', x'00', x'00', 1, 1, 1);");
  auto answer = member_revoke(*core_, owner(), 3, kNow);
  ASSERT_TRUE(answer) << answer.error().message;
  // No message key, since cy's device did not hold the keys.
  EXPECT_EQ(answer->dump(), R"({"id":3})");

  const std::string now = std::to_string(kNow);
  EXPECT_EQ(column("SELECT revoked_at FROM member WHERE id = 3"), std::vector<std::string>{now});
  EXPECT_EQ(column("SELECT revoked_at FROM device WHERE id = 3"), std::vector<std::string>{now});
  // coalesce turns null into a word, so the row that must stay open is checked by the same query.
  EXPECT_EQ(column("SELECT coalesce(revoked_at, 'open') FROM invite ORDER BY id"),
            (std::vector<std::string>{now, "open"}));
  // The 1 is the caller's id: the request is recorded as refused by ada, who did the revoking, and
  // not by cy, whose invite it came from.
  EXPECT_EQ(column("SELECT state || ':' || coalesce(decided_by, '') FROM join_request ORDER BY id"),
            (std::vector<std::string>{"refused:1", "pending:"}));
  EXPECT_EQ(column("SELECT state FROM device_link"), std::vector<std::string>{"expired"});
  EXPECT_EQ(column("SELECT coalesce(revoked_at, 'live') FROM agent ORDER BY id"),
            (std::vector<std::string>{now, "live"}));
  EXPECT_EQ(column("SELECT coalesce(revoked_at, 'live') FROM access_grant ORDER BY id"),
            (std::vector<std::string>{now, "live"}));
  // The denied run has a code and names the revocation as its decider, while bob's run keeps both
  // empty.
  EXPECT_EQ(column("SELECT status || ':' || coalesce(code, '') || ':' || coalesce(decided_by, '') FROM run ORDER BY id"),
            (std::vector<std::string>{"denied:approval_invalidated:revocation", "pending::"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM push_token"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM feed"), 0);
  // Deleting the feed counts as a change of the team's feeds, so the counter moves.
  EXPECT_EQ(scalar("SELECT feed_change FROM team"), 1);
  // Row 1 is skipped because it was there before the call. The order of the rest follows
  // revoke_in: the feeds go first, then the runs, and the member's own entry is written last.
  EXPECT_EQ(column("SELECT action FROM audit WHERE id > 1 ORDER BY id"),
            (std::vector<std::string>{"feed_deleted", "run_invalidated", "member_revoked"}));
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'run_invalidated'"),
            std::vector<std::string>{R"({"reason":"member_revoked"})"});

  // The update finds no live row the second time, so the member is reported as missing.
  auto again = member_revoke(*core_, owner(), 3, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No such member.");
}

// bob is made an owner first, otherwise revoking ada would be refused for the last owner. Her
// device held the keys, and the answer has to say so.
TEST_F(Members, RevokingTheKeyHoldersMemberSaysTheTeamHasNoKeyHolder) {
  exec("UPDATE member SET role = 'owner' WHERE id = 2");
  // Built by hand, because the fixture's manager() still carries bob's former role.
  auto answer = member_revoke(*core_, device_caller(2, auth::Role::Owner), 1, kNow);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["message"], "The team has no key holder. An owner device must claim the keys.");
}

// bob stays in the list after revocation, with 0 devices because only live ones are counted. The
// shared key appears for cy alone and is left out, not set to false, for the others.
TEST_F(Members, TheListShowsRevokedMembersAndSharedOnlyForSharedMembers) {
  exec("UPDATE member SET kind = 'shared' WHERE id = 3; UPDATE member SET revoked_at = 5 WHERE id = 2;"
       "UPDATE device SET revoked_at = 5 WHERE id = 2");
  auto list = member_list(*core_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(),
            R"([{"created_at":1,"devices":1,"id":1,"name":"ada","revoked":false,"role":"owner"},)"
            R"({"created_at":2,"devices":0,"id":2,"name":"bob","revoked":true,"role":"manager"},)"
            R"({"created_at":3,"devices":1,"id":3,"name":"cy","revoked":false,"role":"member","shared":true}])");
}

// Spaces at either end are refused and not cut off, and a letter outside ASCII is refused too.
TEST(MemberNames, FollowTheNameRuleWithoutTrimming) {
  for (const char* good : {"a", "ada.b-c_9", "x"}) EXPECT_TRUE(checked_member_name(good)) << good;
  for (const char* bad : {"", " ada", "ada ", "é", "a/b"}) {
    auto refused = checked_member_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore.");
  }
  // The two sides of the length limit: 64 bytes pass and 65 do not.
  EXPECT_TRUE(checked_member_name(std::string(64, 'a')));
  EXPECT_FALSE(checked_member_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace tovrel_relay::server::admin
