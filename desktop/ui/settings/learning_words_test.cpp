/*
 * Checks the learning panel's words and counts by comparing whole sentences, so a change of
 * wording fails here as well as a change of logic. The cases sit on the edges of the limits: the
 * agreement and decisions a promotion needs, the training gate, the week and the 30 day pattern
 * window. Inputs are plain records filled in by hand, and times are seconds since 1970 passed in
 * as arguments, so the results do not depend on the clock.
 */
#include "desktop/ui/settings/learning_words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrel::desktop::ui::learning_ui {
namespace {

using platform::PowerSource;
using vault::candidate::ActivationAction;
using vault::candidate::CandidateRecord;
using vault::candidate::ModelActivation;
using vault::candidate::ShadowSummary;

// Builds a view through CandidateView::make, so the refusals under test come from the real rules.
// The request count follows from the decisions: 100 decisions give 105 requests. By default the
// upload target equals the hosting key, which makes the head set count as placed; a case that
// wants the placement refusal passes a different pair.
CandidateView view(std::uint32_t decisions, std::uint32_t agreed, std::uint32_t denials,
                   std::optional<std::string> uploaded_to = "this-mac", std::string key = "this-mac") {
  CandidateRecord c;
  c.id = 7;
  c.version = "tovrel-local-v1+0123abcd";
  c.uploaded_to = std::move(uploaded_to);
  ShadowSummary s;
  s.shadow_decisions = decisions;
  s.agreed = agreed;
  s.allowed_owner_denials = denials;
  s.requests = decisions + 5;
  s.no_answer = 2;
  s.same_as_real = 90;
  return CandidateView::make(c, s, std::move(key));
}

TEST(LearningWords, TheCandidateLinesGiveItsNumbersAndWhetherItMayBePromoted) {
  EXPECT_EQ(candidate_lines(std::nullopt).front(), "No candidate brain.");
  // 95 agreed of 100 is exactly the 95% that promotion needs, and 100 is exactly the decision
  // count it needs, so this case shows that both limits are inclusive.
  const auto ready = view(100, 95, 0);
  EXPECT_TRUE(ready.promotable());
  EXPECT_EQ(candidate_lines(ready),
            (std::vector<std::string>{
                "Candidate tovrel-local-v1+0123abcd: 100 shadow decisions, agreement 95%.",
                "Denials that the candidate would allow: 0. You can promote it.",
                "Requests in shadow mode: 105. No answer from the candidate: 2. Same outcome as the active brain: 90.",
                "Its head set is on the bouncer brain on this computer, where it answers in the requests of the active brain."}));

  // One agreement fewer gives 0.94 and closes the promotion. The first line shows whole percent,
  // while the refusal shows one decimal.
  const auto short_of = candidate_lines(view(100, 94, 0));
  EXPECT_EQ(short_of[0], "Candidate tovrel-local-v1+0123abcd: 100 shadow decisions, agreement 94%.");
  EXPECT_EQ(short_of[1], "Denials that the candidate would allow: 0. It cannot be promoted yet. Its agreement with you is "
                         "94.0%, and promotion needs 95%.");

  // With no decisions the agreement is absent instead of 0 divided by 0. Nothing is uploaded
  // either, so the promotion refusal and the placement refusal both apply, and the second line
  // joins them in that order.
  const auto fresh = view(0, 0, 0, std::nullopt, "https://brain.example.org");
  EXPECT_FALSE(fresh.agreement);
  const auto lines = candidate_lines(fresh);
  ASSERT_EQ(lines.size(), 3u) << "no head-set line while it is not on the host";
  EXPECT_THAT(lines[0], ::testing::EndsWith("agreement none yet."));
  EXPECT_EQ(lines[1],
            "Denials that the candidate would allow: 0. It cannot be promoted yet. It has 0 of 100 owner decisions in "
            "shadow mode. Its agreement with you is not known, and promotion needs 95%. Its head set is not on the "
            "bouncer brain server https://brain.example.org yet, so it gives no shadow answers there. Tovrel uploads it "
            "first.");
}

TEST(LearningWords, TheActiveLinesTellAPromotionFromARollback) {
  EXPECT_EQ(active_lines(std::nullopt),
            (std::vector<std::string>{"Active brain: the default model (TOVREL_BOUNCER_URL). You did not promote a brain."}));
  // The action keeps its default, which reads as a promotion. No earlier version is set, so the
  // line about the brain before it names the default model. 86'400 seconds is one full day after
  // the epoch.
  ModelActivation promoted;
  promoted.at = 86'400;
  promoted.version = "tovrel-local-v1+0123abcd";
  promoted.candidate_id = 3;
  EXPECT_EQ(active_lines(promoted),
            (std::vector<std::string>{"Active brain: tovrel-local-v1+0123abcd, promoted 1970-01-02 00:00:00 UTC.",
                                      "The brain before it stays available: the default model. A rollback needs your "
                                      "confirmation."}));
  // A rollback without a version means a return to the default model, and unlike a promotion it
  // gives one line only.
  ModelActivation back;
  back.action = ActivationAction::Rollback;
  back.at = 86'401;
  EXPECT_EQ(active_lines(back), (std::vector<std::string>{"Active brain: the default model (TOVREL_BOUNCER_URL), after a "
                                                          "rollback on 1970-01-02 00:00:01 UTC."}));
  back.version = "v2";
  back.url = "https://brain.example.org";
  EXPECT_EQ(active_lines(back).front(), "Active brain: v2, after a rollback on 1970-01-02 00:00:01 UTC.");
}

TEST(LearningWords, TheGateOpensAtThreeHundredDecisionsThirtyDenialsAndACPower) {
  // The first four rows each miss one condition and meet the other two, so no condition can be
  // dropped unnoticed. Unknown power keeps the gate closed just as battery power does.
  const struct {
    std::uint64_t decisions, denials;
    PowerSource power;
    bool open;
  } cases[] = {{299, 30, PowerSource::Ac, false},
               {300, 29, PowerSource::Ac, false},
               {300, 30, PowerSource::Battery, false},
               {300, 30, PowerSource::Unknown, false},
               {300, 30, PowerSource::Ac, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(gate_open(c.decisions, c.denials, c.power), c.open);
    // The sentence must agree with gate_open for the same inputs, or the panel would say one thing
    // and the gate do another.
    EXPECT_THAT(training_lines(c.decisions, c.denials, c.power, 0, false).front(),
                ::testing::EndsWith(c.open ? "The gate is open." : "The gate is closed."));
  }
  EXPECT_EQ(training_lines(12, 3, PowerSource::Battery, 0, false).front(),
            "Training gate: 12 of 300 owner decisions, 3 of 30 owner denials, power source: battery. The gate is closed.");
  // 65 elapsed seconds split into 1 min 5 s.
  EXPECT_EQ(training_lines(300, 30, PowerSource::Ac, 65, true).back(),
            "Training runs: 1 min 5 s of 60 min. Tovrel stops it at the limit or on battery power.");
}

TEST(LearningWords, TheWeekAndThePatternWindowsCountWhatTheyShould) {
  // Day 100 at 01:00, so day_start has to drop the 3,600 seconds to reach midnight.
  const std::uint64_t now = 100 * 86'400 + 3'600;
  // The week starts 6 days back, so the row from 10 days back is left out; with it each of the
  // three counts would be one higher. The other two rows add up to 2 + 1 by the model, 1 + 0 by
  // patterns and 1 + 2 answers.
  const std::vector<vault::DayRate> days{{day_start(now, 10), 4, 1, 1, 1, 1}, {day_start(now, 6), 5, 0, 2, 1, 1},
                                         {day_start(now, 0), 3, 0, 1, 0, 2}};
  const auto week = week_counts(days, now);
  EXPECT_EQ(week.model, 3u);
  EXPECT_EQ(week.pattern, 1u);
  EXPECT_EQ(week.answers, 3u);
  EXPECT_EQ(week.total(), 7u);
  // Day 5 minus 13 days would be negative, and the result stops at 0.
  EXPECT_EQ(day_start(5 * 86'400, 13), 0);

  const auto pattern = [&](std::uint32_t approvals, bool blocked, std::uint64_t last_used) {
    vault::learning::PatternRecord p;
    p.approvals = approvals;
    p.blocked = blocked;
    p.last_used_at = last_used;
    return p;
  };
  // In order: active; learning, as a last use exactly 30 days ago still counts; left out as
  // blocked; left out by one second; and active although its last use lies 500 seconds ahead of
  // now. A plain unsigned now - last_used would wrap to a huge age for that last one.
  const auto counts = pattern_counts({pattern(3, false, now), pattern(2, false, now - kPatternWindow),
                                      pattern(5, true, now), pattern(4, false, now - kPatternWindow - 1),
                                      pattern(3, false, now + 500)},
                                     now);
  EXPECT_EQ(counts.active, 2u);
  EXPECT_EQ(counts.learning, 1u);
  // 70.6 rounds to 71; cutting off the decimals would give 70.
  EXPECT_EQ(percent(0.706), 71);
}

TEST(LearningWords, OnlyABrainRunOutsideTovrelWithoutAKeyTakesNoHeadSet) {
  using broker::model_server::StartMode;
  const auto text = no_upload_key(std::nullopt, false, StartMode::External);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith("The bouncer brain on this computer runs outside Tovrel without TOVREL_BOUNCER_KEY"));
  EXPECT_EQ(no_upload_key(std::string(), false, StartMode::External), text);
  // From here each line changes one argument of the refusing case, and a key, a remote host or
  // another start mode is each enough to remove the explanation.
  EXPECT_FALSE(no_upload_key(std::string("key"), false, StartMode::External));
  EXPECT_FALSE(no_upload_key(std::nullopt, true, StartMode::External));
  EXPECT_FALSE(no_upload_key(std::nullopt, false, StartMode::WhenNeeded));
}

}  // namespace
}  // namespace tovrel::desktop::ui::learning_ui
