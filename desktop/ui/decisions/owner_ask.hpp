// What the Decisions screens hand to the owner check: every answer that allows something
// becomes one of these and is carried out only after the owner confirmed it (Touch ID,
// the passphrase or a recent check). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "questions/approvals/records.hpp"
#include "vault/agents/declaration.hpp"

namespace tovrel::desktop::ui::decisions {

namespace ask {
// Approves one waiting run.
struct ApproveRun {
  broker::approvals::PendingRun run;
};
// Allows the run once and lets the bouncer evaluate such runs in the project.
struct EvaluateRun {
  broker::approvals::PendingRun run;
  broker::approvals::EvaluationOffer offer;
  std::vector<broker::approvals::EvaluationConfirmation> confirmations;
};
// Allows an action class in the project (or production for it) and approves the run.
struct RememberRun {
  broker::approvals::Project project;
  broker::approvals::PendingRun run;
  vault::ActionKind action = vault::ActionKind::Read;
  bool production = false;
};
// Approves the run and marks the credential as development (1) or production (3).
struct MarkAndApprove {
  broker::approvals::PendingRun run;
  std::uint64_t item = 0;
  std::uint8_t environment = 1;
};
// Answers an environment suggestion.
struct AnswerSuggestion {
  std::int64_t correction = 0;
  std::int64_t item = 0;
  std::string title;
  bool reject = false;
  std::optional<vault::agents::Environment> named;
  std::optional<vault::agents::Environment> result;
};
// Allows one scoped access record once.
struct AllowAccessOnce {
  std::uint64_t record = 0;
};
// Grants the agent access to the item on this Mac.
struct GrantOnMac {
  std::uint64_t record = 0;
  std::string agent;
  std::string item;
  std::string cwd;
  std::uint64_t agent_id = 0;
  std::uint64_t item_id = 0;
};
}  // namespace ask

using OwnerAsk = std::variant<ask::ApproveRun, ask::EvaluateRun, ask::RememberRun, ask::MarkAndApprove,
                              ask::AnswerSuggestion, ask::AllowAccessOnce, ask::GrantOnMac>;

// Reuse sources of the owner gate the Decisions screens name.
inline constexpr std::uint8_t kReuseApproveRun = 4;
inline constexpr std::uint8_t kReuseMarkEnvironment = 5;

}  // namespace tovrel::desktop::ui::decisions
