#include "questions/answer.hpp"

#include <gtest/gtest.h>

namespace tovrel::questions::answer {
namespace {

namespace c = envelope::choice;
namespace act = broker::approvals::owner_auth::act;
using broker::approvals::owner_auth::touch_id_title;
using envelope::RemoteEnvironment;
using vault::ActionKind;
using vault::agents::Environment;

PendingRun run_in_project() {
  PendingRun run;
  run.id = 7;
  run.agent = "Claude Code";
  run.command = {"npm", "run", "deploy"};
  run.cwd = "/src/app";
  run.question.action = ActionKind::Deploy;
  run.question.project = broker::approvals::Project{"/src/app", "app", "/src/app"};
  return run;
}

TEST(LocalAction, EachChoiceMeansItsOwnerAction) {
  const PendingRun run = run_in_project();
  const auto& project = *run.question.project;
  struct Case {
    Choice choice;
    std::optional<OwnerAction> action;
    std::string_view title;
  };
  const std::vector<Case> cases = {
      {c::Approve{}, act::ApproveRun{run}, "Allow once"},
      {c::ApproveOnce{}, act::ApproveRun{run}, "Allow once"},
      {c::ApproveAsDevelopment{}, act::ClassifyAndApprove{run, Environment::Development}, "Allow as Development"},
      {c::ApproveAsProduction{}, act::ClassifyAndApprove{run, Environment::Production}, "Allow as Production"},
      // The action kind comes from the choice; valid_for has compared it with the run's.
      {c::ApproveInProject{ActionKind::Read, "/src/app"}, act::ApproveForAllAgents{run, project, ActionKind::Read},
       "Confirm with Touch ID"},
      {c::AllowProduction{ActionKind::Deploy, "/src/app"}, act::AllowProduction{run, project, ActionKind::Deploy},
       "Confirm with Touch ID"},
      {c::CorrectEnvironment{RemoteEnvironment::Development, 12}, act::ChangeItemAgentSettings{12},
       "Confirm with Touch ID"},
      {c::CorrectEnvironment{RemoteEnvironment::Production, 12}, std::nullopt, ""},
      {c::Deny{}, std::nullopt, ""},
      {c::DenyWithComment{"no"}, std::nullopt, ""},
      {c::NeverForAgent{}, std::nullopt, ""},
      {c::AlwaysAskForAgent{}, std::nullopt, ""},
      {c::Disconnect{}, std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    const auto action = local_action(run, tc.choice);
    EXPECT_EQ(action, tc.action) << tc.choice.kind();
    if (action) {
      EXPECT_EQ(touch_id_title(*action), tc.title) << tc.choice.kind();
    }
  }
}

TEST(LocalAction, ProjectAnswersNeedARunWithAProject) {
  PendingRun run = run_in_project();
  run.question.project.reset();
  EXPECT_EQ(local_action(run, c::ApproveInProject{ActionKind::Deploy, "/src/app"}), std::nullopt);
  EXPECT_EQ(local_action(run, c::AllowProduction{ActionKind::Deploy, "/src/app"}), std::nullopt);
  EXPECT_EQ(local_action(run, c::ApproveOnce{}), OwnerAction(act::ApproveRun{run}));
}

TEST(LocalAction, CarriesTheWholeRun) {
  // An answer for one run must not confirm another that differs in any field.
  const PendingRun run = run_in_project();
  PendingRun other = run;
  other.command.back() = "test";
  EXPECT_NE(local_action(run, c::ApproveOnce{}), local_action(other, c::ApproveOnce{}));
}

}  // namespace
}  // namespace tovrel::questions::answer
