#include "owner/store_session/agents.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;

TEST(LifetimeDays, TypedTextsOfOneToThreeHundredSixtyFiveDays) {
  for (const char* ok : {" 30 ", "+30", "365", "1"}) EXPECT_TRUE(parse_lifetime_days(ok)) << ok;
  EXPECT_EQ(parse_lifetime_days(" 30 ").value(), 30u);
  for (const char* bad : {"0", "366", "-1", "+", "1.5", "3 0", "", "++3", "4294967296", "30d"}) {
    auto r = parse_lifetime_days(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "The token lifetime must be a whole number of days from 1 to 365.") << bad;
  }
}

class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  OwnerProof proof(const OwnerAction& action) {
    checks_.approve(action);
    return *checks_.authorize(action, OwnerCheck::touch_id());
  }
  std::int64_t add(std::string_view name) {
    auto r = session_.register_agent(name);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->agent.id : 0;
  }
  bool token_works(const SecretText& token) {
    auto guard = session_.unlocked();
    return (*guard)->identify_agent(token.view()).has_value();
  }

  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_{clock_.function()};
  FakeOwnerChecks checks_{session_.slot(), clock_};
};

TEST_F(AgentsTest, RegisteringKeepsTheNameAsTyped) {
  EXPECT_EQ(session_.register_agent("   ").error().message, "Type a name for the agent.");
  const auto id = add(" claude ");
  EXPECT_EQ(session_.agents()->at(0).name, "claude") << "the vault's own name rule applies";
  EXPECT_EQ(session_.agents()->at(0).id, id);
}

TEST_F(AgentsTest, ConnectingGivesANewTokenAndSightOfAllInOneStep) {
  auto first = session_.register_agent("claude");
  ASSERT_TRUE(first);
  const auto id = first->agent.id;
  const auto uid = static_cast<std::uint64_t>(id);
  EXPECT_EQ(session_.connect_agent(id, true, proof(act::ConnectAgent{uid, false})).error().code,
            "owner_check_required");
  EXPECT_EQ(session_.connect_agent(id + 1, true, proof(act::ConnectAgent{uid, true})).error().code,
            "owner_check_required");
  auto token = session_.connect_agent(id, true, proof(act::ConnectAgent{uid, true}));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(token->view().starts_with("tovrel_agt_"));
  EXPECT_EQ(token->size(), 75u);
  EXPECT_TRUE(token_works(*token));
  EXPECT_FALSE(token_works(first->token));
  EXPECT_TRUE(session_.agent_sees_all(id).value());

  auto rotated = session_.rotate_agent_token(id, proof(act::NewAgentToken{uid}));
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(session_.agent_sees_all(id).value()) << "rotating keeps the setting";
  ASSERT_TRUE(session_.revoke_agent(id));
  EXPECT_EQ(session_.rotate_agent_token(id, proof(act::NewAgentToken{uid})).error(),
            (ModelError{"invalid_input", "A revoked agent cannot get a new token. Register the agent again."}));
  EXPECT_FALSE(token_works(*rotated));
}

TEST_F(AgentsTest, SeeingAllNeedsAProofOnlyToTurnOn) {
  const auto id = add("claude");
  EXPECT_EQ(session_.set_agent_sees_all(id, true, std::nullopt).error(),
            (ModelError{"owner_check_required", "Confirm that it is you to let an agent see all credentials."}));
  EXPECT_FALSE(session_.agent_sees_all(id).value());
  ASSERT_TRUE(session_.set_agent_sees_all(id, true, proof(act::SeeAllCredentials{static_cast<std::uint64_t>(id)})));
  EXPECT_TRUE(session_.agent_sees_all(id).value());
  ASSERT_TRUE(session_.set_agent_sees_all(id, false, std::nullopt));
  EXPECT_FALSE(session_.agent_sees_all(id).value());
}

TEST_F(AgentsTest, NotesActivityAndLifetime) {
  const auto id = add("claude");
  EXPECT_TRUE(session_.set_agent_note(id, "  " + std::string(500, 'n') + "  "));
  EXPECT_EQ(session_.set_agent_note(id, std::string(501, 'n')).error().message,
            "The note is too long: at most 500 bytes.");
  EXPECT_EQ(session_.agent_activity(0, 10).error().code, "invalid_input");
  EXPECT_TRUE(session_.agent_activity(id, 10'000)->empty());

  EXPECT_EQ(session_.token_lifetime_days().value(), 30u);
  EXPECT_EQ(session_.set_token_lifetime_days("366", OwnerProof{}).error().code, "invalid_input")
      << "the text is checked before the proof";
  EXPECT_EQ(session_.set_token_lifetime_days("90", OwnerProof{}).error().code, "owner_check_required");
  auto set = session_.set_token_lifetime_days(" 90 ", proof(act::ChangeTokenLifetime{}));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(session_.token_lifetime_days().value(), 90u);
}

TEST_F(AgentsTest, TheWeeklyOverviewCountsTheWeekRanksProjectsAndTitlesTheRecentUses) {
  EXPECT_TRUE(session_.agents_activity(20)->empty()) << "no agents, no search";
  const auto claude = add("claude");
  const auto codex = add("codex");
  auto added = session_.add_detected("sk-ant-api03-weekexamplesexamplesexamplesexamples", std::nullopt);
  ASSERT_TRUE(added && added->size() == 1);
  const std::int64_t item = added->front().id;
  const std::int64_t deleted = item + 100;  // no longer in the vault
  {
    auto guard = session_.unlocked();
    ASSERT_TRUE(guard);
    struct Use {
      std::int64_t item;
      std::string project;
    };
    for (const Use& u : {Use{item, "web"}, Use{item, "api"}, Use{item, ""}, Use{item, "api"}, Use{deleted, "web"},
                         Use{item, "docs"}}) {
      vault::usage::NewItemUse use;
      use.item_id = u.item;
      use.agent_id = claude;
      use.agent_name = "claude";
      use.project_label = u.project;
      ASSERT_TRUE((*guard)->record_item_use(use));
    }
    // The first use is older than a week.
    auto conn = (*guard)->connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("UPDATE item_use SET at = at - 700000 WHERE id = (SELECT MIN(id) FROM item_use)"));
  }
  auto week = session_.agents_activity(3);
  ASSERT_TRUE(week) << week.error().message;
  ASSERT_EQ(week->size(), 2u);
  const auto& c = (*week)[0];
  EXPECT_EQ(c.agent.id, claude);
  EXPECT_EQ(c.uses_this_week, 5u);
  EXPECT_EQ(c.projects, (std::vector<std::string>{"api", "web", "docs"}));
  ASSERT_EQ(c.recent.size(), 3u);
  EXPECT_EQ(c.recent[0].use.project_label, "docs");
  EXPECT_EQ(c.recent[0].title, added->front().title);
  EXPECT_EQ(c.recent[1].title, fmt::format("Credential {}", deleted));
  EXPECT_EQ(c.recent[2].use.project_label, "api");
  EXPECT_EQ((*week)[1].agent.id, codex);
  EXPECT_EQ((*week)[1].uses_this_week, 0u);
  EXPECT_TRUE((*week)[1].recent.empty());

  ASSERT_TRUE(session_.lock_ending_runs(nullptr, "locked"));
  EXPECT_EQ(session_.agents_activity(3).error().code, "vault_locked");
}

}  // namespace
}  // namespace tovrel::owner::owner_store
