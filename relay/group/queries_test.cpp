/*
 * Checks the group queries against a real directory store, with the group rows written by plain
 * SQL. The first test builds two groups and asks the read-only questions of owners, an admin, a
 * pending member and an account in no group. The second forgets a member and then the owner, and
 * counts what is left in the tables after each step.
 */
#include "relay/group/queries.hpp"

#include <gtest/gtest.h>

#include "relay/account_service/accounts_test_support.hpp"

namespace tovrel_relay::server::group {
namespace {

using account::testing::ClientDevice;

// Accounts in groups as the group routes leave them: a group row, its owner's membership
// and every account's group id.
class GroupQueries : public account::testing::AccountsTest {
 protected:
  std::string account() {
    ClientDevice device;
    return make_account(device).account_id;
  }
  // The group row goes in before the owner's membership, since membership is read through a join
  // on the group.
  void group(const std::string& id, const std::string& owner) {
    ASSERT_TRUE(exec("INSERT INTO \"group\" (id, kind, owner_account, created_at) VALUES ('" + id + "', 'family', '" +
                     owner + "', 1)"));
    member(id, owner, "owner", "active");
  }
  // Writes both places that record a group: the group_member row the questions are answered from,
  // and account.group_id, which forgetting an owner must clear. A pending member gets both as
  // well.
  void member(const std::string& group_id, const std::string& account_id, const std::string& role,
              const std::string& state) {
    ASSERT_TRUE(exec("INSERT INTO group_member (group_id, account_id, role, state, created_at) VALUES ('" + group_id +
                     "', '" + account_id + "', '" + role + "', '" + state + "', 1)"));
    ASSERT_TRUE(exec("UPDATE account SET group_id = '" + group_id + "' WHERE id = '" + account_id + "'"));
  }
  DirectoryGroups groups;
};

TEST_F(GroupQueries, OnlyActiveMembersOfOneGroupShareAndAnOwnerWithActiveMembersIsHeld) {
  const auto owner = account(), active = account(), pending = account(), elsewhere = account(), alone = account();
  group("grp_aaaaaaaaaa", owner);
  member("grp_aaaaaaaaaa", active, "admin", "active");
  member("grp_aaaaaaaaaa", pending, "member", "pending");
  group("grp_bbbbbbbbbb", elsewhere);

  // Pairs are tried in both orders and against themselves, because being the same account is not
  // enough: the state must be active too.
  const struct {
    std::string a, b;
    bool share;
  } pairs[] = {
      {owner, active, true},      {active, owner, true},   {owner, owner, true},
      {owner, pending, false},    {pending, pending, false}, {owner, elsewhere, false},
      {owner, alone, false},      {alone, alone, false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(*groups.share_group(*directory_->store(), p.a, p.b), p.share) << p.a << " " << p.b;
  }
  // The owner and the admin are both active, which makes 2; the pending member adds nothing.
  EXPECT_TRUE(*groups.blocks_deletion(*directory_->store(), owner));
  EXPECT_FALSE(*groups.blocks_deletion(*directory_->store(), active)) << "an admin is never held";
  EXPECT_FALSE(*groups.blocks_deletion(*directory_->store(), elsewhere)) << "pending members do not count";
  EXPECT_FALSE(*groups.blocks_deletion(*directory_->store(), alone));
  // The default AccountGroup stands in when no group comes back, so a missing group shows as a
  // wrong state and not as a bad access.
  EXPECT_EQ(groups.group_of(*directory_->store(), pending)->value_or(api::AccountGroup{}).state, "pending");
  EXPECT_FALSE(*groups.group_of(*directory_->store(), alone));
}

TEST_F(GroupQueries, ForgettingAnOwnerEndsItsGroupAndForgettingAMemberOnlyItsPlace) {
  const auto owner = account(), member_a = account(), member_b = account();
  group("grp_cccccccccc", owner);
  member("grp_cccccccccc", member_a, "member", "active");
  member("grp_cccccccccc", member_b, "member", "pending");
  // Gives the delete on group_invite a row to remove, so that the zero count below means
  // something.
  ASSERT_TRUE(exec("INSERT INTO group_invite (group_id, code_hash, role, created_by, created_at, expires_at) "
                   "VALUES ('grp_cccccccccc', x'01', 'member', '" + owner + "', 1, 2)"));

  ASSERT_TRUE(directory_->store()->tx([&](Connection& conn) { return groups.forget_account(conn, member_a); }));
  // Three memberships less member_a leave the owner and the pending member_b; the group itself
  // goes on.
  EXPECT_EQ(scalar("SELECT count(*) FROM group_member WHERE group_id = 'grp_cccccccccc'"), 2);
  ASSERT_TRUE(directory_->store()->tx([&](Connection& conn) { return groups.forget_account(conn, owner); }));
  EXPECT_EQ(scalar("SELECT count(*) FROM \"group\" WHERE id = 'grp_cccccccccc'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM group_member WHERE group_id = 'grp_cccccccccc'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM group_invite WHERE group_id = 'grp_cccccccccc'"), 0);
  // The update goes by account.group_id and not by membership, so it also reaches member_a, whose
  // group_member row went earlier while its account still named the group.
  EXPECT_EQ(scalar("SELECT count(*) FROM account WHERE group_id = 'grp_cccccccccc'"), 0) << "the pending one too";
}

}  // namespace
}  // namespace tovrel_relay::server::group
