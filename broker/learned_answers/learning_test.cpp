#include "broker/learned_answers/learning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vault/agent_records/agents.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::learning {
namespace {

using vault::agents::Declaration;
using vault::agents::Environment;

constexpr std::uint64_t kNow = 1'800'000'000;

Declaration declared(Environment environment) {
  Declaration d;
  d.project = "billing";
  d.environment = environment;
  return d;
}

class Remembered : public vault::testing::SharedVaultTest {
 protected:
  std::uint64_t agent(std::string_view name) {
    auto a = vault().register_agent(std::string(name));
    EXPECT_TRUE(a.has_value());
    return a ? a->agent.id : 0;
  }
  RequestPattern pattern_for(std::uint64_t agent_id, std::vector<std::uint64_t> items, std::string cwd_rel = ".",
                             Environment environment = Environment::Staging) {
    PatternInput in;
    in.project_dir = "/work/app";
    in.cwd = "/work/app";
    in.cwd_rel = std::move(cwd_rel);
    in.items = items;
    in.declarations.assign(items.size(), declared(environment));
    in.agent_id = agent_id;
    const std::vector<std::string> argv{"npm", "test"};
    auto p = request_pattern(argv, in);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
};

TEST_F(Remembered, ThreeApprovalsOfTheSameRunMatchTheFourth) {
  const auto id = agent("three approvals");
  const auto pattern = pattern_for(id, {7, 3});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lookup(vault(), pattern, kNow).matched);
    remember(vault(), pattern, kNow);
  }
  const auto state = lookup(vault(), pattern, kNow);
  EXPECT_TRUE(state.matched);
  EXPECT_EQ(state.approvals, 3u);
  EXPECT_EQ(state.display, pattern.display);
  EXPECT_TRUE(lookup(vault(), pattern_for(id, {3, 7}), kNow).matched) << "ids are sorted";
  EXPECT_FALSE(lookup(vault(), pattern_for(id, {3, 7, 9}), kNow).matched);
  EXPECT_FALSE(lookup(vault(), pattern_for(id, {3, 7}, "src"), kNow).matched);
  EXPECT_FALSE(lookup(vault(), pattern_for(agent("another agent"), {3, 7}), kNow).matched);
  EXPECT_FALSE(lookup(vault(), pattern_for(id, {3, 7}, ".", Environment::Production), kNow).matched);

  // Exactly 30 days since the last use still counts; one second more does not.
  EXPECT_TRUE(lookup(vault(), pattern, kNow + 2'592'000).matched);
  const auto stale = lookup(vault(), pattern, kNow + 2'592'001);
  EXPECT_FALSE(stale.matched);
  EXPECT_EQ(stale.approvals, 0u);
}

TEST_F(Remembered, ABlockedPatternNeverMatchesAndIsNotOffered) {
  const auto pattern = pattern_for(agent("blocked"), {5});
  for (int i = 0; i < 4; ++i) remember(vault(), pattern, kNow);
  ASSERT_TRUE(vault().block_pattern(pattern.key(), pattern.display, kNow));
  const auto state = lookup(vault(), pattern, kNow);
  EXPECT_FALSE(state.matched);
  EXPECT_TRUE(state.blocked);
  bouncer::ModelStepInput facts{{}, {declared(Environment::Staging)}, true};
  EXPECT_FALSE(state.offer(pattern, facts, false).has_value());
  const auto open = lookup(vault(), pattern_for(agent("open"), {5}), kNow);
  const auto offer = open.offer(pattern, facts, false);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->needed, 3u);
  EXPECT_FALSE(open.offer(pattern, facts, true).has_value());
  facts.user_request_sent = false;
  EXPECT_FALSE(open.offer(pattern, facts, false).has_value()) << "the owner is asked anyway";
}

TEST(RequestPatternText, PolicyAndDecisionEntries) {
  const std::vector<std::uint64_t> items{9, 2};
  const std::vector<std::optional<Declaration>> declarations{std::nullopt, declared(Environment::Production)};
  EXPECT_EQ(policy(items, declarations, "  sha256:ab "), "2=billing/production/low/read-only/reversible;9=none|sha256:ab");
  EXPECT_EQ(policy({}, {}, ""), "|");
  EXPECT_EQ(policy_label(0.95), "tovrel-bouncer-v9; task_match 0.80");
  EXPECT_EQ(policy_label(0.3), "tovrel-bouncer-v9; task_match 0.50");
  EXPECT_EQ(policy_label(std::nan("")), "tovrel-bouncer-v9; task_match 0.75");

  RuleDenial denial;
  denial.message = "The item is not granted.";
  const auto refused = denial.entry();
  EXPECT_EQ(refused.decided_by, vault::learning::DecidedBy::Rule);
  EXPECT_EQ(refused.note, denial.message);
  EXPECT_EQ(refused.policy, "tovrel-bouncer-v9; task_match 0.75");

  LoggedRequest logged;
  logged.instruction = "  be careful ";
  logged.reply = bouncer::BouncerVerdict{{{"task_match", 0.9}}, "base"};
  const auto by_model = logged.entry(RunOutcome::Model, "allowed");
  EXPECT_FALSE(by_model.asked);
  EXPECT_EQ(by_model.decision, vault::learning::LoggedDecision::Allow);
  EXPECT_EQ(by_model.instruction, "be careful");
  EXPECT_EQ(by_model.model_version(), "base");
  EXPECT_EQ(by_model.model_facts.size(), 1u);
  const auto remembered = logged.entry(RunOutcome::ApprovedRemembered, "");
  EXPECT_TRUE(remembered.asked && remembered.remembered);
  const auto timed_out = logged.entry(RunOutcome::NoAnswer, "");
  EXPECT_EQ(timed_out.decided_by, vault::learning::DecidedBy::NoAnswer);
  EXPECT_EQ(timed_out.decision, vault::learning::LoggedDecision::Deny);
}

}  // namespace
}  // namespace tovrel::broker::learning
