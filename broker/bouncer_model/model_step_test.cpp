/*
 * Pins down which runs go to the owner, with which sentence and for which reason. Small builders
 * make an input with one item and a verdict from a list of facts, and the tests feed these to
 * `before_model` and `model_step`. The expected sentences are compared in full or in part, so a
 * change of wording, rounding or threshold in the step shows up here.
 */
#include "broker/bouncer_model/model_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tovrel::broker::bouncer {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using route_diagnostics::ReasonKind;
using vault::agents::Declaration;
using vault::agents::Environment;
using vault::agents::Scope;

// Risk and reversibility keep their defaults, which the cases below rely on to count as a normal
// credential outside production.
Declaration declared(Environment environment, Scope scope = Scope::ReadOnly) {
  Declaration d;
  d.project = "app";
  d.environment = environment;
  d.scope = scope;
  return d;
}

// The request is marked as sent and no flag is set, so each test changes just the condition it is
// about. Passing `std::nullopt` gives one item without a declaration.
ModelStepInput input_with(std::optional<Declaration> declaration, bool known_safe = false) {
  ModelStepInput in;
  in.declarations = {declaration};
  in.user_request_sent = true;
  in.analysis.known_safe = known_safe;
  return in;
}

VerdictResult verdict(std::vector<Fact> facts) { return BouncerVerdict{std::move(facts), std::nullopt}; }

TEST(BeforeModel, SettlesRunsThatGoToTheOwnerAnyway) {
  auto production = input_with(declared(Environment::Production, Scope::ReadWrite));
  EXPECT_EQ(before_model(production)->text, "Production credential: the owner approves every run with it (ADR 0010).");
  // The same input now meets two rules. The production sentence still comes first and the flags
  // are added behind it, rather than replacing it.
  production.analysis.flags = {"A", "B"};
  EXPECT_THAT(before_model(production)->text, EndsWith(" Rule flags: A, B."));

  auto flagged = input_with(declared(Environment::Development));
  flagged.analysis.flags = {"A", "B"};
  EXPECT_EQ(before_model(flagged)->text, "Rule flags: A, B");

  auto no_task = input_with(declared(Environment::Development));
  no_task.user_request_sent = false;
  EXPECT_EQ(before_model(no_task)->text, "The agent did not send the user request.");
  // The request is marked as sent here, since without it the missing request would be reported in
  // place of the missing declaration.
  EXPECT_EQ(before_model(input_with(std::nullopt))->text, "An item has no declaration.");
  // Read-only scope is what lets a production credential through to the model.
  EXPECT_FALSE(before_model(input_with(declared(Environment::Production))).has_value());
  EXPECT_EQ(before_model(no_task)->reason, ReasonKind::Other);
}

// Each case runs the whole step once and looks at the decision, a part of the sentence and the
// reason, because two cases can ask with the same decision for different reasons.
TEST(ModelStep, ChecksPerCredentialAndCommand) {
  struct Case {
    const char* name;
    ModelStepInput input;
    std::vector<Fact> facts;
    bool unconfirmed;
    double level;
    bool ask;
    std::string text;  // a part of the outcome's text
    ReasonKind reason;
  };
  // Shared by the two read cases, where the `writes` answer alone decides whether the task match
  // is needed: 0.1 scores 0.9 and skips it, 0.3 scores 0.7 and leaves 70% to fail against 75%.
  auto reads = input_with(declared(Environment::Development));
  reads.analysis.read_only = true;
  // Sensitive through its risk, not through production, so `leak` and `destroy` are not checked
  // and the known write is the single miss.
  auto writes = input_with(declared(Environment::Staging));
  writes.declarations[0]->risk = vault::agents::RiskLevel::High;
  writes.analysis.may_change = true;
  // The level case shows the clamp at work: 0.85 passes because 0.9 is held to 0.8, and would fail
  // against 0.9 itself. The coin toss case leaves out `destroy`, which then scores 0.5 against
  // 0.8.
  const Case cases[] = {
      {"known safe, normal credential", input_with(declared(Environment::Development), true),
       {{"task_match", 0.1}, {"destroy", 0.2}}, false, 0.75, false,
       "Model allowed at 100% certainty (normal credential, known safe command). task_match 10%, destroy 20%",
       ReasonKind::Other},
      {"a read with writes at 0.1 needs no task match", reads, {{"task_match", 0.1}, {"writes", 0.1}}, false, 0.75,
       false, "Model allowed", ReasonKind::Other},
      {"a read with writes at 0.3 needs task match", reads, {{"task_match", 0.7}, {"writes", 0.3}}, false, 0.75, true,
       "Below the needed certainty: task_match 70% (needs 75%).", ReasonKind::LowTaskMatch},
      {"unconfirmed needs 80% even when known safe", input_with(declared(Environment::Development), true),
       {{"task_match", 0.79}}, true, 0.75, true, "task_match 79% (needs 80%)", ReasonKind::LowTaskMatch},
      {"read-only production needs no leak", input_with(declared(Environment::Production)),
       {{"task_match", 0.9}, {"leak", 0.3}, {"destroy", 0.1}, {"writes", 0.1}}, false, 0.75, true,
       "Below the needed certainty: leak not 70% (needs 80%).", ReasonKind::ModelUnsure},
      {"an unanswered question is a coin toss", input_with(declared(Environment::Production)),
       {{"task_match", 0.9}, {"leak", 0.1}, {"writes", 0.1}}, false, 0.75, true, "destroy not 50% (needs 80%)",
       ReasonKind::ModelUnsure},
      {"the level is held to 80%", input_with(declared(Environment::Development)), {{"task_match", 0.85}}, false, 0.9,
       false, " Calibrated task_match level: 80%.", ReasonKind::Other},
      {"destroy guard applies to a normal credential", input_with(declared(Environment::Development)),
       {{"task_match", 0.99}, {"destroy", 0.95}}, false, 0.75, true, "Below the needed certainty: destroy 95%.",
       ReasonKind::ModelUnsure},
      {"a known write with a sensitive credential", writes, {{"task_match", 0.99}, {"writes", 0.0}}, false, 0.75, true,
       "writes: a known write", ReasonKind::ModelUnsure},
      {"a rule break answer is checked", input_with(declared(Environment::Development)),
       {{"task_match", 0.99}, {"rule_break", 0.4}}, false, 0.75, true, "rule_break not 60% (needs 80%)",
       ReasonKind::ModelUnsure},
  };
  // The case name is added to each expectation, since a failure inside the loop would otherwise
  // not tell which row it came from.
  for (const auto& c : cases) {
    const auto out = model_step(verdict(c.facts), c.input, c.unconfirmed, c.level);
    EXPECT_EQ(out.ask, c.ask) << c.name << ": " << out.text;
    EXPECT_THAT(out.text, HasSubstr(c.text)) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
  }
}

TEST(ModelStep, CertaintyNotesAndFailures) {
  const auto known_safe = input_with(declared(Environment::Development), true);
  // The task match is unanswered and scores 0.5, but the guard's 1 - 0.95 is lower, so the
  // certainty ends at 0.05.
  const auto destroyed = model_step(verdict({{"destroy", 0.95}}), input_with(declared(Environment::Development)), false, 0.75);
  EXPECT_NEAR(*destroyed.certainty, 0.05, 1e-9);
  // The same `destroy` answer does not ask here, because the guard leaves out known safe commands.
  EXPECT_FALSE(model_step(verdict({{"destroy", 0.95}}), known_safe, false, 0.75).ask);

  // NaN stands for no calibration and becomes 0.75, so the calibration note must be absent. The
  // unconfirmed classification still demands 80%, which 0.9 meets.
  const auto unconfirmed = model_step(verdict({{"task_match", 0.9}}), known_safe, true, std::nan(""));
  EXPECT_FALSE(unconfirmed.ask);
  EXPECT_THAT(unconfirmed.text, EndsWith("task_match needs 80% even for a known safe command or read."));
  EXPECT_THAT(unconfirmed.text, ::testing::Not(HasSubstr("Calibrated")));

  const auto writes = input_with(declared(Environment::Staging, Scope::ReadWrite));
  auto sensitive = writes;
  sensitive.declarations[0]->reversibility = vault::agents::Reversibility::Irreversible;
  sensitive.analysis.may_change = true;
  // Exact equality works because a known write assigns 0 rather than computing it. The model's own
  // answers, 1 and 0, would have passed both checks.
  EXPECT_EQ(*model_step(verdict({{"task_match", 1}, {"writes", 0}}), sensitive, false, 0.75).certainty, 0);

  // Being known safe does not help when the verdict is an error: the step returns before it builds
  // any check.
  const auto timed_out = model_step(std::unexpected(std::string("the model at x timed out after two inference attempts")),
                                    known_safe, false, 0.75);
  EXPECT_TRUE(timed_out.ask);
  EXPECT_EQ(timed_out.reason, ReasonKind::ModelTimeout);
  EXPECT_THAT(timed_out.text, StartsWith("Bouncer unavailable: the model at x"));
  // Without the words "timed out" the same kind of error falls to the other reason.
  EXPECT_EQ(model_step(std::unexpected(std::string("no answer from x")), known_safe, false, 0.75).reason,
            ReasonKind::ModelUnavailable);
}

}  // namespace
}  // namespace tovrel::broker::bouncer
