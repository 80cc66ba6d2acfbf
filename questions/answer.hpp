// What a verified answer from another device means on this Mac: the owner action that
// applies the chosen answer to the waiting run. The owner gate compares it with the action
// it was asked to confirm, and the questions worker applies it. Pure; thread-safe.
#pragma once

#include <optional>

#include "questions/approvals/owner_action.hpp"
#include "questions/approvals/records.hpp"
#include "questions/choice.hpp"

namespace tovrel::questions::answer {

using broker::approvals::PendingRun;
using broker::approvals::owner_auth::OwnerAction;
using envelope::Choice;

// The action the choice asks for on this run: a copy of the run for the approvals, its
// project for the project-wide ones, the item for a correction to development. None for a
// denial, for the agent-wide answers, for a correction to production, and for a project
// answer when the run has no project. Whether the question offered the choice is
// Choice::valid_for's concern, not this one's.
std::optional<OwnerAction> local_action(const PendingRun& run, const Choice& choice);

}  // namespace tovrel::questions::answer
