// A waiting run with every field a question card carries set, for the tests of cards,
// answers and their readers. Header-only; test code only.
#pragma once

#include "questions/approval_records/records.hpp"

namespace tovrel::questions::testing {

// Builds the run afresh on each call, so a test may change its copy. The run id 41 and the
// question id 9 differ, so a mix-up of the two shows.
inline broker::approvals::PendingRun sample_run() {
  using broker::approvals::AnswerKind;
  using broker::approvals::QuestionItem;
  using vault::ActionKind;
  broker::approvals::PendingRun run;
  run.id = 41;
  run.agent = "Claude Code";
  run.command = {"npm", "run", "deploy", "--", "--prod"};
  run.cwd = "/home/owner/shop";
  run.env_names = {"STRIPE_KEY", "DATABASE_URL"};
  run.purpose = "deploy the shop";
  run.risk = "changes production";
  run.user_request = "ship it";
  run.request_source = "mcp";
  run.agent_request = "run the deploy script";
  run.remember = broker::approvals::RememberOffer{"npm run deploy *", 2, 3};
  run.question.id = 9;
  // The same order as in items below, 12 before 7, which is not ascending.
  run.question.item_ids = {12, 7};
  // Between them the two items hold each of the three flags once as true and once as false.
  run.question.items = {QuestionItem{12, "Stripe live key", true, false, false},
                        QuestionItem{7, "Shop database", false, true, true}};
  // Copies run.cwd, so it has to come after cwd is set.
  run.question.project = broker::approvals::Project{"git:shop", "Shop", run.cwd};
  run.question.action = ActionKind::Deploy;
  run.question.production = true;
  run.question.why = "a production credential";
  // The project and production answers carry the question's own action, Deploy; the last two carry
  // Read.
  run.question.valid_answers = {AnswerKind{}, AnswerKind::in_project(ActionKind::Deploy),
                                AnswerKind::production(ActionKind::Deploy),
                                AnswerKind{AnswerKind::Tag::NeverForAgent, ActionKind::Read},
                                AnswerKind{AnswerKind::Tag::CorrectEnvironment, ActionKind::Read}};
  return run;
}

}  // namespace tovrel::questions::testing
