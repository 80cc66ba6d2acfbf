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

#include "questions/approvals/records.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::decisions {

namespace answer {
struct Dismiss {
  friend bool operator==(const Dismiss&, const Dismiss&) = default;
};
struct DismissWithComment {
  std::string comment;
  friend bool operator==(const DismissWithComment&, const DismissWithComment&) = default;
};
struct Once {
  friend bool operator==(const Once&, const Once&) = default;
};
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
struct NeverForAgent {
  friend bool operator==(const NeverForAgent&, const NeverForAgent&) = default;
};
struct AlwaysAskForAgent {
  friend bool operator==(const AlwaysAskForAgent&, const AlwaysAskForAgent&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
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

}  // namespace tovrel::desktop::ui::decisions
