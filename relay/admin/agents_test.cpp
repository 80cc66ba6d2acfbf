/*
 * Runs the agent, grant and access-view functions against the rows of a test team and compares the
 * outcome with the store. The fixture adds collections and items to that team; each case then
 * makes its own agents and grants through the real calls, and puts pending runs in by plain SQL.
 * Revocations and narrowed lists are judged by which of two runs turns to denied. Many refusals
 * are judged by taking dump() before and after the call and expecting the same text.
 */
#include "relay/admin/agents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;

// Collection 1 holds staging item 1 under an empty policy; collection 2 is in ask mode and holds
// production item 2 and staging item 3. The cases rely on these pairs to tell which collection a
// run or a view entry comes from. No grant is added here, so a case that needs one must make it.
class Agents : public testing::AdminTeam {
 protected:
  void SetUp() override {
    AdminTeam::SetUp();
    exec("INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1), "
         "(2, 'web', '{\"mode\":\"ask\"}', 1);"
         "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope, "
         "reversibility, created_by, created_at) VALUES "
         "(1, 1, 'openai', 'OPENAI_KEY', 'u1', x'00', '[\"api.openai.com\"]', 'staging', 'low', 'admin', 'partial', 1, 1),"
         "(2, 2, 'db', 'DB_URL', 'u2', x'00', '[\"db.example.com:5432\"]', 'production', 'low', 'admin', 'partial', 1, 1),"
         "(3, 2, 'web', 'WEB_KEY', 'u3', x'00', '[\"api.example.com\"]', 'staging', 'low', 'admin', 'partial', 1, 1)");
  }

  // A function that returns a value cannot use the fatal ASSERT macros, so a failed creation is
  // recorded by EXPECT and the case runs on with id 0.
  std::uint64_t make_agent(const auth::MemberAuth& by, const std::string& name = "bot") {
    auto made = agent_create(*core_, by, api::AgentCreate{name, std::nullopt}, kNow);
    EXPECT_TRUE(made) << made.error().message;
    return made ? (*made)["id"].get<std::uint64_t>() : 0;
  }

  // Builds the authenticated agent directly instead of parsing a token, so access_view can be
  // called with just an id and a member. The role is Member whichever member id is passed.
  auth::AgentAuth agent_auth(std::uint64_t id, std::uint64_t member, const std::string& member_name) {
    return {id, "bot", kNow + 60, member, member_name, auth::Role::Member, std::nullopt};
  }
};

TEST_F(Agents, AnAgentTokenIsShownOnceKeptAsItsHashAndLivesItsDays) {
  auto made = agent_create(*core_, member(), api::AgentCreate{" ci bot ", std::nullopt}, kNow);
  ASSERT_TRUE(made) << made.error().message;
  const std::string token = (*made)["secret"];
  EXPECT_EQ(secret::parse_token(token)->kind, secret::TokenKind::agent);
  // No days were given, so the default of 30 applies: 30 * 86400 = 2592000 seconds after kNow.
  EXPECT_EQ((*made)["expires_at"], kNow + 30 * 86400);
  EXPECT_EQ(dump().find(token), std::string::npos);
  // The spaces round " ci bot " are trimmed before storing. Member and device both come from the
  // caller, never from the request body.
  EXPECT_EQ(column("SELECT name || '/' || member_id || '/' || device_id FROM agent"),
            std::vector<std::string>{"ci bot/3/3"});

  struct Case {
    std::optional<std::uint32_t> days;
    bool accepted;
  };
  // Both ends of the range are tried from each side: 1 and 365 are accepted, 0 and 366 are refused
  // rather than clamped.
  for (const Case c : {Case{0, false}, Case{366, false}, Case{365, true}, Case{1, true}}) {
    auto answer = agent_create(*core_, member(), api::AgentCreate{"bot", c.days}, kNow);
    EXPECT_EQ(bool(answer), c.accepted) << *c.days;
    if (!answer) {
      EXPECT_EQ(answer.error().message, "An agent token lives 1 to 365 days.");
    }
  }
}

TEST_F(Agents, AnAgentNameThatHoldsASecretIsStoredMasked) {
  // The masker knows a value only once it is registered, so this must come before the agent is
  // made. The name it is registered under is what appears in the mask.
  core_->audit().add_session_value(ids::RunId(1), "OPENAI_KEY", "sk-proj-0123456789abcdef");
  make_agent(member(), "bot sk-proj-0123456789abcdef");
  EXPECT_EQ(column("SELECT name FROM agent"), std::vector<std::string>{"bot [tovrel:OPENAI_KEY]"});
  EXPECT_EQ(dump().find("sk-proj-0123456789abcdef"), std::string::npos);

  // A relay token is longer than any name, so a name that holds one never gets as far as the store.
  const std::string token = "tovrel_agt_" + std::string(64, 'e');
  // The token has 11 + 64 = 75 bytes, over the limit of 64, so the length check refuses it.
  auto refused = agent_create(*core_, member(), api::AgentCreate{token, std::nullopt}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The agent name is 1 to 64 bytes with no control character.");
  EXPECT_EQ(dump().find(token), std::string::npos);
}

TEST_F(Agents, AMemberTokenWhoseMemberHasADeviceMakesNoAgent) {
  exec("UPDATE member SET token_hash = x'aa' WHERE id = 3; UPDATE team SET member_tokens_until = NULL");
  const auth::MemberAuth by_token{3, "cy", auth::Role::Member, std::nullopt};
  auto refused = agent_create(*core_, by_token, api::AgentCreate{"bot", std::nullopt}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unauthenticated");
  // This is the only change between the two calls, and by_token stays the same object. The
  // different answers therefore come from the stored device row, not from what the caller carries.
  exec("UPDATE device SET revoked_at = 5 WHERE id = 3");
  EXPECT_TRUE(agent_create(*core_, by_token, api::AgentCreate{"bot", std::nullopt}, kNow));
}

TEST_F(Agents, RevokingAnAgentDeniesOnlyItsRunsAndOtherMembersAgentsAreUnknown) {
  const auto mine = make_agent(member());
  const auto bobs = make_agent(manager());
  // Both runs are pending and name item 1; they differ in agent and member. A revocation that
  // matched by item or status alone would deny both.
  exec(fmt::format("INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, "
                   "created_at) VALUES (1, {}, 3, '[1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, {}, 2, '[1]', "
                   "'ls', 'p', 60, '[]', '', 'pending', 1)",
                   mine, bobs));
  const auto before = dump();
  auto others = agent_revoke(*core_, member(), bobs, kNow);
  ASSERT_FALSE(others);
  // The answer is the one an unknown id gets, so a member cannot learn from it that another
  // member's agent exists.
  EXPECT_EQ(others.error().message, "No such agent.");
  EXPECT_EQ(dump(), before);

  ASSERT_TRUE(agent_revoke(*core_, member(), mine, kNow));
  // A pending run has no code, and in SQL joining text with NULL gives NULL, so coalesce keeps its
  // row readable as "pending:".
  EXPECT_EQ(column("SELECT status || ':' || coalesce(code, '') FROM run ORDER BY id"),
            (std::vector<std::string>{"denied:approval_invalidated", "pending:"}));
  // A revoked agent counts as unknown even for the owner, so repeating a successful revocation
  // reports an error and not a second success.
  auto twice = agent_revoke(*core_, owner(), mine, kNow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "No such agent.");
  auto listed = agent_list(*core_, member());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["revoked"], true);
  // The revoked agent stays in the lists: the owner sees it next to the manager's, while the
  // member's list above held only its own.
  EXPECT_EQ(agent_list(*core_, owner())->size(), 2u);
}

TEST_F(Agents, ANarrowedItemListDeniesOnlyTheRunsThatLoseAnItem) {
  // With item 3 archived, {1, 3} mixes a live item with an archived one, which shows that one bad
  // entry refuses the whole list.
  exec("UPDATE item SET archived_at = 1 WHERE id = 3");
  const struct {
    std::vector<std::uint64_t> items;
    std::string message;
  } refused[] = {
      {{1, 1}, "The item list of an agent has at most 500 distinct items."},
      {{1, 3}, "An item of the agent's list is unknown or archived."},
      {{7}, "An item of the agent's list is unknown or archived."},
  };
  for (const auto& r : refused) {
    const auto before = dump();
    auto made = insert_agent(*core_, owner(), {"bot", std::nullopt}, r.items, kNow);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, r.message);
    EXPECT_EQ(dump(), before);
  }
  auto agent = insert_agent(*core_, owner(), {"bot", 3}, std::vector<std::uint64_t>{1, 2}, kNow);
  ASSERT_TRUE(agent) << agent.error().message;
  EXPECT_EQ(agent->expires_at, kNow + 3 * 86400);
  // Run 1 needs item 1 only, run 2 needs items 1 and 2, and the agent's list covers both at this
  // point.
  exec(fmt::format("INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, "
                   "created_at) VALUES (1, {0}, 1, '[1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, {0}, 1, '[1,2]', "
                   "'ls', 'p', 60, '[]', '', 'pending', 1)",
                   agent->id));

  // Dropping item 2 denies run 2 although its item 1 is still listed: a run must keep every item
  // it names. Run 1 loses nothing and stays pending.
  ASSERT_TRUE(agent_set_items(*core_, owner(), agent->id, std::vector<std::uint64_t>{1}, kNow));
  EXPECT_EQ(column("SELECT items FROM agent WHERE id = " + std::to_string(agent->id)),
            std::vector<std::string>{"[1]"});
  EXPECT_EQ(column("SELECT status FROM run ORDER BY id"), (std::vector<std::string>{"pending", "denied"}));
  // Passing no list stores NULL, which means every item; the query below turns that NULL into the
  // word 'every'.
  ASSERT_TRUE(agent_set_items(*core_, owner(), agent->id, std::nullopt, kNow));
  EXPECT_EQ(column("SELECT coalesce(items, 'every') FROM agent WHERE id = " + std::to_string(agent->id)),
            std::vector<std::string>{"every"});
  EXPECT_EQ(agent_set_items(*core_, owner(), 99, std::nullopt, kNow).error().message, "No such agent.");
}

TEST_F(Agents, GrantsRefuseWhatIsMissingOrTwiceAndTheirRevocationDeniesOnlyThatCollectionsRuns) {
  struct Case {
    std::uint64_t collection, member;
    const char* message;
  };
  // The first grant gets id 1, which the revocation further down uses. It also sets up the
  // duplicate case in the table.
  ASSERT_TRUE(grant_create(*core_, owner(), {ids::CollectionId(2), ids::MemberId(3)}, kNow));
  // Each case breaks one condition only. The last is called by the manager although the owner made
  // the first grant, so a duplicate is judged by collection and member, not by who granted it.
  for (const Case c : {Case{9, 3, "No such collection."}, Case{1, 9, "No such member."},
                       Case{2, 3, "The member already has a grant for this collection."}}) {
    const auto before = dump();
    auto refused = grant_create(*core_, manager(), {ids::CollectionId(c.collection), ids::MemberId(c.member)}, kNow);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(dump(), before);
  }
  ASSERT_TRUE(grant_create(*core_, owner(), {ids::CollectionId(1), ids::MemberId(3)}, kNow));
  const auto agent = make_agent(member());
  // Run 1 names item 3 of collection 2 and run 2 names item 1 of collection 1, both for the same
  // agent and member.
  exec(fmt::format("INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, "
                   "created_at) VALUES (1, {0}, 3, '[3]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, {0}, 3, '[1]', "
                   "'ls', 'p', 60, '[]', '', 'pending', 1)",
                   agent));
  // Grant 1 covers collection 2, so only run 1 falls. The run row lists items and no collection,
  // so the match has to go through the collection of each item.
  ASSERT_TRUE(grant_revoke(*core_, owner(), 1, kNow));
  EXPECT_EQ(column("SELECT status FROM run ORDER BY id"), (std::vector<std::string>{"denied", "pending"}));
  auto again = grant_revoke(*core_, owner(), 1, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No such grant.");
  auto grants = grant_list(*core_);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0]["collection"], "ops");
  EXPECT_EQ((*grants)[0]["member"], "cy");
  // A grant can be made again once revoked.
  EXPECT_TRUE(grant_create(*core_, owner(), {ids::CollectionId(2), ids::MemberId(3)}, kNow));
}

TEST_F(Agents, TheAccessViewShowsTheGrantedItemsWithTheirApprovalAndBaseVariables) {
  const auto agent = make_agent(member());
  // Having no grant is a normal answer with an empty list and a note, not an error.
  auto empty = access_view(*core_, agent_auth(agent, 3, "cy"));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["items"], Json::array());
  EXPECT_EQ((*empty)["note"], "No collection is granted to your member yet. Ask the owner for a grant.");

  ASSERT_TRUE(grant_create(*core_, owner(), {ids::CollectionId(1), ids::MemberId(3)}, kNow));
  ASSERT_TRUE(grant_create(*core_, owner(), {ids::CollectionId(2), ids::MemberId(3)}, kNow));
  // The list is stored as 2 before 1, yet the view below gives item 1 first. Item 3 is granted
  // through collection 2 but not listed, so two items remain: the view needs both the grant and
  // the list.
  exec(fmt::format("UPDATE agent SET items = '[2,1]' WHERE id = {}", agent));
  auto view = access_view(*core_, agent_auth(agent, 3, "cy"));
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_EQ((*view)["items"].size(), 2u);
  const auto& openai = (*view)["items"][0];
  EXPECT_EQ(openai["base_url_vars"], Json::array({"TOVREL_BASE_OPENAI_KEY", "OPENAI_BASE_URL"}));
  // Item 1 is a staging item in a collection whose policy is '{}', so this is the wording for the
  // default mode.
  EXPECT_EQ(openai["approval"],
            "A known safe command is released by the owner's host when the run has the user's request. Any other "
            "command waits for the owner at the host.");
  // Production wins over the collection's "ask".
  EXPECT_EQ((*view)["items"][1]["approval"],
            "Every run with this production credential waits for the owner's host, which asks the owner.");
  EXPECT_EQ((*view)["note"], "Ask for a run with the exact command, the purpose, and the user's request. The relay "
                             "swaps placeholders for values in auth positions only.");

  // An owner's agent sees nothing without a grant of its own.
  const auto owners = make_agent(owner());
  // Both grants above belong to member 3, so they do not reach an agent of member 1, even with no
  // item list to limit it.
  EXPECT_EQ((*access_view(*core_, agent_auth(owners, 1, "ada")))["items"], Json::array());
}

}  // namespace
}  // namespace tovrel_relay::server::admin
