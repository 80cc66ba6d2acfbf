// What the queue's answer operations read of an owner proof: the owner action that was
// confirmed (the approval actions, in full; any other action only as "another action"),
// when the check was made, the hooks that tell whether a reuse-window proof and the window
// generation still hold, the request digest the owner saw, and the confirmation channel.
// The owner gate's proof is turned into this record where it is handed to the queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "common/boot_clock.hpp"
#include "questions/approval_records/records.hpp"

namespace tovrel::broker::approvals {

// A proof is fresh this long after its owner check, this exact age included.
inline constexpr auto kProofFreshness = std::chrono::seconds(60);

namespace actions {

struct ApproveRun {
  PendingRun run;
  friend bool operator==(const ApproveRun&, const ApproveRun&) = default;
};
struct RememberRun {
  PendingRun run;
  friend bool operator==(const RememberRun&, const RememberRun&) = default;
};
struct ApproveFirstUse {
  PendingRun run;
  FirstUseOffer offer;
  std::vector<FirstUseDeclaration> declarations;
  friend bool operator==(const ApproveFirstUse&, const ApproveFirstUse&) = default;
};
struct ApproveForAllAgents {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
  friend bool operator==(const ApproveForAllAgents&, const ApproveForAllAgents&) = default;
};
struct AllowProduction {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
  friend bool operator==(const AllowProduction&, const AllowProduction&) = default;
};
struct ApproveWithEvaluation {
  PendingRun run;
  EvaluationOffer offer;
  std::vector<EvaluationConfirmation> confirmations;
  friend bool operator==(const ApproveWithEvaluation&, const ApproveWithEvaluation&) = default;
};
struct ClassifyAndApprove {
  PendingRun run;
  std::uint8_t environment = 0;
  friend bool operator==(const ClassifyAndApprove&, const ClassifyAndApprove&) = default;
};
struct MarkDevelopment {
  std::uint64_t run_id = 0;
  std::uint64_t item_id = 0;
  friend bool operator==(const MarkDevelopment&, const MarkDevelopment&) = default;
};
// Any owner action that is not about a waiting run.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace actions

using ApprovalAction =
    std::variant<actions::ApproveRun, actions::RememberRun, actions::ApproveFirstUse, actions::ApproveForAllAgents,
                 actions::AllowProduction, actions::ApproveWithEvaluation, actions::ClassifyAndApprove,
                 actions::MarkDevelopment, actions::Other>;

struct ApprovalProof {
  ApprovalAction action = actions::Other{};
  BootClock::time_point issued_at{};
  // Present for a proof served from the reuse window: whether that window proof still holds.
  std::function<bool()> window_proof_valid;
  // Present for a fresh Touch ID or passphrase check: whether the window still has the
  // generation read before the check.
  std::function<bool()> window_generation_current;
  // Whether the proof still holds for the current vault session (bound to its epoch).
  std::function<bool()> session_current;
  std::array<std::uint8_t, 32> request_digest{};
  std::uint8_t channel = 255;
};

}  // namespace tovrel::broker::approvals
