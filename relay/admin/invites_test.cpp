/*
 * Runs invite creation and listing against a test team and then looks at the database itself,
 * through queries and whole dumps. One test walks the refusals, one follows a stored invite from
 * its code to its listing, and one fills the members limit. All calls use the fixed time kNow, so
 * expiries can be compared exactly.
 */
#include "relay/admin/invites.hpp"

#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"
#include <fmt/format.h>

#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;
using tovrel::json::Json;
using error::RelayResult;

class Invites : public testing::AdminTeam {
 protected:
  // The body must be readable as a request even in a refusal case, since the refusals tested here
  // are those of `invite_create` and not of the reader.
  RelayResult<Json> invite(const auth::MemberAuth& caller, const std::string& body) {
    auto record = api::read_body<api::InviteRequest>(body);
    EXPECT_TRUE(record) << body;
    return invite_create(*core_, caller, *record, kNow);
  }
};

// Some bodies hold several faults, so the expected message pins which check answers first. Equal
// dumps before and after show that a refusal leaves no row behind.
TEST_F(Invites, RefusalsComeInTheirOrderAndWriteNothing) {
  struct Case {
    const char* name;
    int caller;  // 1 owner, 2 manager, 3 member
    const char* body;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"a member", 3, R"({"role":"member"})", "forbidden", "Only an owner or manager makes an invite."},
      {"a manager invites a manager, before the body's other faults", 2,
       R"({"role":"manager","expires_hours":0,"name":"bad name"})", "forbidden",
       "Only an owner invites a manager or owner."},
      {"a shared owner", 1, R"({"role":"owner","shared":true})", "invalid_request",
       "A shared member has the member role."},
      {"a bad name", 1, R"({"role":"member","name":"a b"})", "invalid_request",
       "A member name is 1 to 64 bytes of letters, digits, dot, dash, and underscore."},
      {"no life", 1, R"({"role":"member","expires_hours":0})", "invalid_request", "An invite lives 1 to 168 hours."},
      {"too long a life", 1, R"({"role":"member","expires_hours":169})", "invalid_request",
       "An invite lives 1 to 168 hours."},
      {"a missing collection", 1, R"({"role":"member","grants":[3,1,3]})", "not_found", "No such collection."},
  };
  // Collection 1 exists and 3 does not, so the last case passes its first grant and is refused at
  // the second, inside the transaction.
  exec("INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dump();
    auto refused = invite(c.caller == 1 ? owner() : c.caller == 2 ? manager() : member(), c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(Invites, AnInviteKeepsOnlyItsCodesHashWithSortedGrantsAndItsLife) {
  exec("INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1), (3, 'web', '{}', 1)");
  auto made = invite(manager(), R"({"role":"member","grants":[3,1,3],"shared":true})");
  ASSERT_TRUE(made) << made.error().message;
  const std::string code = (*made)["secret"];
  auto parsed = secret::parse_token(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, secret::TokenKind::invite);
  EXPECT_EQ(parsed->team->str(), testing::kTeamId);
  EXPECT_EQ((*made)["expires_at"], kNow + 72 * 3600);
  // Reads as grants [1,3], shared 1, and created_by 2, the manager's member id.
  EXPECT_EQ(column("SELECT grants || '/' || shared || '/' || created_by FROM invite"),
            std::vector<std::string>{"[1,3]/1/2"});
  // Builds an SQLite blob literal, which needs two hex digits for each byte: 10 must be written
  // 0a.
  EXPECT_EQ(scalar("SELECT count(*) FROM invite WHERE code_hash = x'" +
                   [&] {
                     std::string hex;
                     for (auto b : secret::token_hash(code)) hex += fmt::format("{:02x}", b);
                     return hex;
                   }() + "'"),
            1);
  EXPECT_EQ(dump().find(code), std::string::npos);

  // The two ends of the allowed life, 1 and 168 hours, are both accepted and become invites 2 and
  // 3.
  for (const char* life : {R"({"role":"owner","expires_hours":1})", R"({"role":"member","expires_hours":168})"}) {
    EXPECT_TRUE(invite(owner(), life)) << life;
  }
  auto list = invite_list(*core_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Comparing the whole text also pins what is absent: an unused invite shows `used_by` as null
  // but has no `used_at`.
  EXPECT_EQ((*list)[0].dump(), fmt::format(R"({{"created_at":{},"expires_at":{},"id":1,"role":"member","used_by":null}})",
                                           kNow, kNow + 72 * 3600));
  EXPECT_EQ((*list)[1]["expires_at"], kNow + 3600);
}

// The three refusals share one time, kNow, so they fall in one audit window and leave a single
// row.
TEST_F(Invites, ATeamWithoutRoomForASecondMemberRefusesEveryInviteAndAuditsItOncePerTenSeconds) {
  auto limits = core_->limits();
  limits.members = 1;
  core_->set_limits(limits);
  for (int i = 0; i < 3; ++i) {
    auto refused = invite(owner(), R"({"role":"member"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The team's members limit is reached.");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'limit_reached'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM invite"), 0);
}

}  // namespace
}  // namespace tovrel_relay::server::admin
