#include "questions/answer.hpp"

namespace tovrel::questions::answer {

namespace act = broker::approvals::owner_auth::act;
using vault::agents::Environment;

std::optional<OwnerAction> local_action(const PendingRun& run, const Choice& choice) {
  namespace c = envelope::choice;
  if (choice.is<c::Approve>() || choice.is<c::ApproveOnce>()) return OwnerAction(act::ApproveRun{run});
  if (choice.is<c::ApproveAsDevelopment>()) return OwnerAction(act::ClassifyAndApprove{run, Environment::Development});
  if (choice.is<c::ApproveAsProduction>()) return OwnerAction(act::ClassifyAndApprove{run, Environment::Production});
  if (const auto* in_project = choice.get<c::ApproveInProject>()) {
    if (!run.question.project) return std::nullopt;
    return OwnerAction(act::ApproveForAllAgents{run, *run.question.project, in_project->action});
  }
  if (const auto* production = choice.get<c::AllowProduction>()) {
    if (!run.question.project) return std::nullopt;
    return OwnerAction(act::AllowProduction{run, *run.question.project, production->action});
  }
  if (const auto* correct = choice.get<c::CorrectEnvironment>()) {
    if (correct->environment != envelope::RemoteEnvironment::Development) return std::nullopt;
    return OwnerAction(act::ChangeItemAgentSettings{correct->item_id});
  }
  return std::nullopt;
}

}  // namespace tovrel::questions::answer
