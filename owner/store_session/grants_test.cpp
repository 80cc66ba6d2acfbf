/*
 * Checks the reading of the rule form by itself, then grants and rules through a shared session
 * with real owner proofs. The session outlives a single test, so the fixture registers a new agent
 * and two new credentials each time, and a test can count an agent's grants from zero. The grant
 * tests pair a request with a proof that does or does not match it, and then read the stored
 * grants back to see what the vault kept.
 */
#include "owner/store_session/grants.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "owner/store_session/folder_placement.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/grants.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;

TEST(RuleFormToRule, NumbersAreCheckedExpiryFirst) {
  constexpr std::uint64_t now = 1'000'000;
  RuleForm form;
  // The blank line and the outer spaces must vanish, while the space inside "git status" stays.
  form.prefixes = "git status\n\n  ls  \n";
  form.forbidden = " rm \n";
  form.instruction = "  stay in the repo  ";
  auto rule = form.to_rule(now);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->allowed_prefixes, (std::vector<std::string>{"git status", "ls"}));
  EXPECT_EQ(rule->forbidden_words, (std::vector<std::string>{"rm"}));
  EXPECT_EQ(rule->instruction, "stay in the repo");
  EXPECT_EQ(rule->expires_at, std::nullopt);
  EXPECT_EQ(rule->max_runs_per_hour, std::nullopt);

  const std::string expiry = "Expiry must be a whole number of hours from 1 to 8784.";
  const std::string runs = "The run limit must be a whole number from 1 to 10000.";
  // An empty `error` means that the form must read. The rows take both ends of each range and the
  // first value beyond them. In the last row both fields are wrong, which shows that the expiry is
  // reported first.
  struct Case {
    const char* expiry;
    const char* runs;
    std::optional<std::string> error;
  } cases[] = {
      {"1", "", std::nullopt}, {"8784", "10000", std::nullopt}, {" +2 ", "1", std::nullopt},
      {"0", "", expiry},       {"8785", "", expiry},            {"-1", "", expiry},
      {"2h", "", expiry},      {"1.5", "", expiry},             {"", "0", runs},
      {"", "10001", runs},     {"0", "0", expiry},
  };
  for (const auto& c : cases) {
    form.expiry_hours = c.expiry;
    form.runs_per_hour = c.runs;
    auto r = form.to_rule(now);
    if (c.error) {
      ASSERT_FALSE(r) << c.expiry << "/" << c.runs;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.expiry << "/" << c.runs;
    }
  }
  form.expiry_hours = "1";
  form.runs_per_hour = "";
  // One hour is 3600 seconds, so the rule expires at 1003600.
  EXPECT_EQ(form.to_rule(now)->expires_at, now + 3600);
}

class GrantsTest : public owner::testing::SharedSessionTest {
 protected:
  void SetUp() override {
    SharedSessionTest::SetUp();
    // The counter gives the agent and credentials names that earlier tests in this run have not
    // used.
    const auto n = std::to_string(++count_);
    agent_ = s().register_agent("granted " + n).value().agent.id;
    a_ = static_cast<std::uint64_t>(add_api_key("Grant A " + n, "grant-token-a-" + n));
    b_ = static_cast<std::uint64_t>(add_api_key("Grant B " + n, "grant-token-b-" + n));
  }
  // Makes a proof for exactly this list in this order, for the fixture's agent.
  OwnerProof list_proof(std::vector<std::uint64_t> items) const {
    return proof(act::GrantCredentials{std::move(items), static_cast<std::uint64_t>(agent_)});
  }
  // Static because gtest builds a new fixture object for each test, which would reset an ordinary
  // member.
  static inline int count_ = 0;
  std::int64_t agent_ = 0;
  std::uint64_t a_ = 0, b_ = 0;
};

TEST_F(GrantsTest, AListProofNamesTheItemsInOrder) {
  const std::vector<std::uint64_t> ab{a_, b_}, ba{b_, a_};
  // The same two credentials in another order make another action, so the proof for `ab` is
  // refused for `ba`.
  EXPECT_EQ(s().set_exec_grants(agent_, ba, std::nullopt, false, list_proof(ab)).error().code, "owner_check_required");
  ASSERT_TRUE(s().set_exec_grants(agent_, ab, std::nullopt, false, list_proof(ab)));
  auto grants = s().exec_grants(agent_);
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 2u);
  // Removing takes no proof and leaves the grant for the second credential in place.
  ASSERT_TRUE(s().remove_exec_grant(agent_, static_cast<std::int64_t>(a_)));
  EXPECT_EQ(s().exec_grants(agent_)->size(), 1u);
}

// The proofs match their lists here, so the refusal comes from the vault's own check of the list.
TEST_F(GrantsTest, BadListsAndPlacesAreRefusedBeforeAnythingIsGranted) {
  const std::string sentence =
      "Select 1 to 64 credentials with secret values. If a credential has more than one secret field, select the "
      "field in Command settings.";
  std::vector<std::uint64_t> many(65, a_);
  // The ids are made distinct, so this list of 65 is not simply another case of a repeated
  // credential.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = a_ + 1000 + i;
  for (const auto& list : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{a_, a_}, many}) {
    auto r = s().set_exec_grants(agent_, list, std::nullopt, true, list_proof(list));
    ASSERT_FALSE(r) << list.size();
    EXPECT_EQ(r.error(), (ModelError{"invalid_input", sentence}));
  }
  // The proof is empty, yet the answer is about the place: the directory is checked before the
  // proof is looked at.
  EXPECT_EQ(s().set_exec_grant(agent_, static_cast<std::int64_t>(a_), "/", true, OwnerProof{}).error().message,
            kPlaceIsRoot);
  EXPECT_EQ(s().set_exec_grant(agent_, static_cast<std::int64_t>(a_), "/no/such/dir", true, OwnerProof{}).error().message,
            kPlaceNotADirectory);
  // Neither the refused lists nor the refused places left a partial grant behind.
  EXPECT_TRUE(s().exec_grants(agent_)->empty());
}

TEST_F(GrantsTest, APlaceIsStoredCanonicalAndARuleNeedsItsOwnProof) {
  tovrel::testing::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(real / "repo");
  // The grant is asked for through this link, and the stored place must name the directory behind
  // it.
  std::filesystem::create_directory_symlink(real / "repo", real / "via");
  const auto item = static_cast<std::int64_t>(a_);
  const OwnerAction access = act::ChangeAgentAccess{static_cast<std::uint64_t>(agent_), a_};
  ASSERT_TRUE(s().set_exec_grant(agent_, item, (real / "via").string() + "/", false, proof(access)));
  auto grants = s().exec_grants(agent_);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().place, vault::agents::GrantPlace::project_dir((real / "repo").string()));

  vault::agents::ExecRule rule;
  rule.allowed_prefixes = {"git status"};
  // A proof for changing access names the same agent and credential but is a different action, so
  // it cannot change the rule.
  EXPECT_EQ(s().set_exec_rule(agent_, item, rule, proof(access)).error().code, "owner_check_required");
  const OwnerAction change = act::ChangeAgentRule{static_cast<std::uint64_t>(agent_), a_};
  ASSERT_TRUE(s().set_exec_rule(agent_, item, rule, proof(change)));
  EXPECT_EQ(s().exec_grants(agent_)->front().rule.allowed_prefixes, rule.allowed_prefixes);
  // 33 entries are one over the limit. The proof is the right one, so the rule itself is what gets
  // refused.
  rule.allowed_prefixes.assign(33, "x");
  EXPECT_EQ(s().set_exec_rule(agent_, item, rule, proof(change)).error(),
            (ModelError{"invalid_input",
                        "The rule is not valid. Use at most 32 entries of 128 characters, an instruction of at most "
                        "1000 characters, and a run limit of 1 or more."}));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
