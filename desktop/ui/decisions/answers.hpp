// The owner's answers to a waiting run and the one place that carries them out. Answers
// that allow something never act directly: they become an owner request that the owner
// check carries out once the owner confirmed. Denials act at once on the approval queue.
// Every outcome is one status line, or the owner check's own report.
//
// Thread-safety: GUI thread only; the queue guards itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "questions/approval_records/records.hpp"
#include "questions/choice.hpp"

namespace tovrel::broker::approvals {
class ApprovalQueue;
}  // namespace tovrel::broker::approvals

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::decisions {

// The answers that carry no more than the choice itself are the remote answer's choices.
namespace answer {
using Dismiss = questions::envelope::choice::Deny;
using DismissWithComment = questions::envelope::choice::DenyWithComment;
using Once = questions::envelope::choice::ApproveOnce;
using questions::envelope::choice::AlwaysAskForAgent;
using questions::envelope::choice::Disconnect;
using questions::envelope::choice::NeverForAgent;

struct Evaluation {
  broker::approvals::EvaluationOffer offer;
  std::vector<broker::approvals::EvaluationConfirmation> confirmations;
  friend bool operator==(const Evaluation&, const Evaluation&) = default;
};
struct InProject {
  vault::ActionKind action = vault::ActionKind::Read;
  friend bool operator==(const InProject&, const InProject&) = default;
};
struct Production {
  vault::ActionKind action = vault::ActionKind::Read;
  friend bool operator==(const Production&, const Production&) = default;
};
struct AsDevelopment {
  std::string name;
  std::uint64_t item = 0;
  friend bool operator==(const AsDevelopment&, const AsDevelopment&) = default;
};
struct AsProduction {
  std::string name;
  std::uint64_t item = 0;
  friend bool operator==(const AsProduction&, const AsProduction&) = default;
};
}  // namespace answer

using Answer = std::variant<answer::Dismiss, answer::DismissWithComment, answer::Once, answer::Evaluation,
                            answer::InProject, answer::Production, answer::AsDevelopment, answer::AsProduction,
                            answer::NeverForAgent, answer::AlwaysAskForAgent, answer::Disconnect>;

// The answer to an environment suggestion: the four classes, 4 Ignore, 5 only in the project.
using SuggestionAnswer = std::uint8_t;
inline constexpr SuggestionAnswer kIgnore = 4;
inline constexpr SuggestionAnswer kOnlyInProject = 5;

// Carries the answer out for `run`; reports through the status line or the owner check.
void apply(AppHost& app, const broker::approvals::PendingRun& run, Answer answer);
// Denies with a stricter rule: 0 never for this agent, 1 always ask, 2 disconnect.
void stricter_answer(AppHost& app, std::uint64_t question, std::uint8_t mode, std::string_view success);
// What the owner is told of an answer to run `id` that came after the run stopped waiting:
// how it stopped (timed out, withdrawn by its agent, ended), or `fallback` when the queue no
// longer knows.
std::string late_answer(const broker::approvals::ApprovalQueue& queue, std::uint64_t id, std::string_view fallback);

}  // namespace tovrel::desktop::ui::decisions
