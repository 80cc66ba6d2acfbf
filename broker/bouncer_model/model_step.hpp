// Turns the bouncer brain's answers into one outcome for a run: allowed by the model, or
// asked of the owner, with a certainty and the sentence why. `before_model` settles the
// runs that go to the owner whatever the model says. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/bouncer_model/client.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::broker::bouncer {

// The task-match level when no calibration exists, and the range a level is held to.
inline constexpr double kDefaultTaskMatch = 0.75;
inline constexpr double kMinTaskMatch = 0.5;
inline constexpr double kMaxTaskMatch = 0.8;
// Every other check, and task_match of an unconfirmed classification, needs this much.
inline constexpr double kStrictThreshold = 0.8;
inline constexpr double kDestroyGuard = 0.9;

struct ModelStepInput {
  shell_risk::Analysis analysis;
  std::vector<std::optional<vault::agents::Declaration>> declarations;  // one per item
  bool user_request_sent = false;
};

struct ModelOutcome {
  std::optional<double> certainty;
  std::string text;
  bool ask = true;
  route_diagnostics::ReasonKind reason = route_diagnostics::ReasonKind::Other;
};

// The owner's question that no model answer can avoid, or nothing.
std::optional<ModelOutcome> before_model(const ModelStepInput& input);

// `unconfirmed`: some item's classification is unconfirmed or defaulted. `level`: the
// calibrated task-match level (NaN for none).
ModelOutcome model_step(const VerdictResult& verdict, const ModelStepInput& input, bool unconfirmed, double level);

// The level held to 0.5 .. 0.8; 0.75 for a level that is not a number.
double clamped_level(double level);

}  // namespace tovrel::broker::bouncer
