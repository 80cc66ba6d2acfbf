/*
 * Checks the replay counts, the search for a lower level, the rounding of levels and the storing
 * of a level in a vault. The pure functions run on hand-built logs in which task_match is the
 * score that varies, so each expected count can be worked out from the level alone. The last test
 * goes through a vault fixture and depends on the order of its steps.
 */
#include "broker/bouncer_model/calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::calibration {
namespace {

using ::testing::HasSubstr;
using vault::learning::DecidedBy;
using vault::learning::DecisionRecord;
using vault::learning::LoggedDecision;

// The four other facts stay at 0.01 so that they do not cause a question themselves; whether a
// record is asked then turns on `task_match` and `grant_asks`.
DecisionRecord record(DecidedBy by, LoggedDecision decision, double task_match, bool grant_asks = false) {
  DecisionRecord r;
  r.entry.decided_by = by;
  r.entry.decision = decision;
  r.entry.grant_asks = grant_asks;
  r.entry.user_request = "check the build";
  r.entry.declarations = {vault::agents::Declaration{}};
  r.entry.model_facts = {{"task_match", task_match}, {"writes", 0.01}, {"remote", 0.01}, {"leak", 0.01}, {"destroy", 0.01}};
  return r;
}
DecisionRecord approval(double tm) { return record(DecidedBy::Owner, LoggedDecision::Allow, tm); }
DecisionRecord denial(double tm) { return record(DecidedBy::Owner, LoggedDecision::Deny, tm); }

TEST(CalibrationReplay, EachRecordCountsWhereTheLevelSendsIt) {
  const std::vector<DecisionRecord> log = {
      record(DecidedBy::Rule, LoggedDecision::Deny, 0.99),       // never reached the bouncer
      record(DecidedBy::Pattern, LoggedDecision::Allow, 0.99),   // counted, nothing else
      record(DecidedBy::Owner, LoggedDecision::Allow, 0.99, true),  // its grants asked
      approval(0.70), denial(0.66),
  };
  // Four of the five records count, as the Rule one is skipped. At 0.75 the grant, the 0.70
  // approval and the 0.66 denial are asked.
  EXPECT_EQ(replay(log, 0.75), (ReplayCounts{4, 3, 0, 0}));
  // A score equal to the level passes, so the 0.70 approval now runs and two records are still
  // asked.
  EXPECT_EQ(replay(log, 0.70), (ReplayCounts{4, 2, 1, 0}));
  EXPECT_EQ(replay(log, 0.65), (ReplayCounts{4, 1, 1, 1}));
  auto without_facts = approval(0.99);
  without_facts.entry.model_facts.clear();
  // Missing facts lead to a question even at the lowest level, although the approval was built
  // with a score of 0.99.
  EXPECT_EQ(replay(std::vector{without_facts}, 0.5).asked, 1u);
  EXPECT_FALSE(owner_model_step(without_facts));
}

TEST(CalibrationProposal, NeedsThirtyOwnerStepsInTheOlderPart) {
  std::vector<DecisionRecord> log(42, approval(0.9));  // 42 reached: 13 held out, 29 older
  const auto report = propose(log, 0.75);
  EXPECT_EQ(report.proposed, 0.75);
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(report.reason, "Not enough owner decisions at the bouncer brain step: 29 of 30 in the older part of the log.");
  EXPECT_EQ(report.held_out_decisions, 13u);
  const auto empty = propose({}, 0.75);
  EXPECT_EQ(empty.decisions, 0u);
  EXPECT_THAT(empty.reason, HasSubstr("0 of 30"));
}

// The 15 newest records are held out, leaving 34 approvals at 0.67 and the denial at 0.57. Level
// 70 frees none of them, 65 frees all 34, and 60 is rejected because its neighbour 55 would let
// the denial run.
TEST(CalibrationProposal, TheSearchStopsWhereALowerNeighbourWouldAllowADenial) {
  std::vector<DecisionRecord> log(34, approval(0.67));
  log.push_back(denial(0.57));
  for (int i = 0; i < 15; ++i) log.push_back(approval(0.9));  // the newest part
  const auto report = propose(log, 0.75);
  // Exact comparison works because the level is rebuilt as 65 / 100.0, which gives the same double
  // as the literal.
  EXPECT_EQ(report.proposed, 0.65);
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.all_after.denied_allowed, 0u);
  EXPECT_EQ(report.reason, "The replay on all 50 past decisions allows no request that the owner denied.");
  EXPECT_TRUE(report.to_json().dump().starts_with(R"({"current":0.75,"proposed":0.65,"decisions":50,)"));

  // Approvals at 0.9 already run at 0.75, so no lower level can gain anything.
  std::vector<DecisionRecord> no_gain(50, approval(0.9));
  EXPECT_EQ(propose(no_gain, 0.75).reason, "No lower level lets more owner approvals run without a denial.");
}

TEST(CalibrationLevels, AreClampedToWholePercents) {
  EXPECT_EQ(level_of(0.3), 0.5);
  EXPECT_EQ(level_of(0.95), 0.8);
  EXPECT_EQ(level_of(std::nan("")), 0.75);
  EXPECT_EQ(level_of(0.655), 0.66);
}

class CalibrationStore : public vault::testing::VaultTest {};

// The raise to 0.8 has to come first: it makes 0.7 a lowering, which the log cannot support with 0
// owner steps. The reset then stores 0.75, not the raised level.
TEST_F(CalibrationStore, RaisingIsStoredLoweringNeedsTheReplayAndResetGoesToTheTop) {
  EXPECT_EQ(apply(vault(), 100, 0.49).error(), "The level must be from 50% to 80%.");
  auto raised = apply(vault(), 100, 0.8);
  ASSERT_TRUE(raised.has_value()) << raised.error();
  EXPECT_EQ((*vault().calibration())->task_match, 0.8);
  EXPECT_EQ(apply(vault(), 101, 0.7).error(),
            "Not applied. The lowest level that the replay supports now is 80%. Not enough owner decisions at the "
            "bouncer brain step: 0 of 30 in the older part of the log.");
  ASSERT_TRUE(reset(vault(), 102));
  const auto stored = *vault().calibration();
  EXPECT_EQ(stored->task_match, 0.75) << "the default level is back";
  EXPECT_EQ(stored->report, R"({"reset":true})");
}

}  // namespace
}  // namespace tovrel::broker::calibration
