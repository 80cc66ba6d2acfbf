/*
 * Decides whether a run may go ahead on the model's answers or has to be put to the owner.
 * `before_model` looks at declarations, rule flags and the request marker, and returns a question
 * or nothing. `model_step` turns the verdict's facts into a list of threshold checks, keeps the
 * lowest score as the certainty and gathers a message for each miss; a run is allowed when no
 * message was gathered. It does not repeat the rules of `before_model`, so a caller that wants
 * both must run `before_model` first.
 */
#include "broker/bouncer_model/model_step.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tovrel::broker::bouncer {
namespace {

using route_diagnostics::ReasonKind;
using vault::agents::Environment;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// One production item is enough. An item without a declaration is skipped here; `before_model` has
// already asked the owner about a run that holds one.
bool production_credential(const ModelStepInput& input) {
  for (const auto& d : input.declarations) {
    if (d && d->environment == Environment::Production) return true;
  }
  return false;
}

// Wider than `production_credential`: high risk or an irreversible effect counts in any
// environment, so each production run is also sensitive.
bool sensitive_credential(const ModelStepInput& input) {
  for (const auto& d : input.declarations) {
    if (d && (d->environment == Environment::Production || d->risk == vault::agents::RiskLevel::High ||
              d->reversibility == vault::agents::Reversibility::Irreversible)) {
      return true;
    }
  }
  return false;
}

// The certainty stays empty because no model answer went into this question.
ModelOutcome asking(std::string text) { return {std::nullopt, std::move(text), true, ReasonKind::Other}; }

// The threshold applies to the score, not to the raw answer: with `want_yes` false an answer of
// 0.1 scores 0.9.
struct Check {
  std::string_view name;
  bool want_yes;
  double threshold;
};

}  // namespace

// NaN has to be caught first: `std::clamp` would hand it back, and since `score < NaN` is false,
// each check against that level would pass.
double clamped_level(double level) {
  if (std::isnan(level)) return kDefaultTaskMatch;
  return std::clamp(level, kMinTaskMatch, kMaxTaskMatch);
}

std::optional<ModelOutcome> before_model(const ModelStepInput& input) {
  const auto& flags = input.analysis.flags;
  // This loop runs before the flag test so that the production sentence wins and carries the flags
  // along. A read-only production credential falls through to the model.
  for (const auto& d : input.declarations) {
    if (d && d->environment == Environment::Production && d->scope != vault::agents::Scope::ReadOnly) {
      std::string text = "Production credential: the owner approves every run with it (ADR 0010).";
      if (!flags.empty()) text += " Rule flags: " + joined(flags) + ".";
      return asking(std::move(text));
    }
  }
  if (!flags.empty()) return asking("Rule flags: " + joined(flags));
  if (input.user_request_sent) {
    for (const auto& d : input.declarations) {
      if (!d) return asking("An item has no declaration.");
    }
    return std::nullopt;
  }
  return asking("The agent did not send the user request.");
}

ModelOutcome model_step(const VerdictResult& verdict, const ModelStepInput& input, bool unconfirmed, double level) {
  if (!verdict) {
    // The two failure reasons are told apart by the words "timed out" in the error text, so they
    // depend on the client's wording.
    const bool timed_out = verdict.error().find("timed out") != std::string::npos;
    return {std::nullopt, "Bouncer unavailable: " + verdict.error(), true,
            timed_out ? ReasonKind::ModelTimeout : ReasonKind::ModelUnavailable};
  }
  const auto& analysis = input.analysis;
  const bool known_safe = analysis.known_safe;
  bool read_shortcut = false;
  // A read skips the task match if the model also sees no write: `writes` at 0.1 scores 0.9 and
  // passes, 0.3 scores 0.7 and does not. Without a `writes` answer there is no shortcut.
  if (known_safe || (analysis.read_only && !analysis.may_change)) {
    const auto writes = verdict->fact("writes");
    read_shortcut = writes && 1 - *writes >= kStrictThreshold;
  }
  const bool known_write = analysis.may_change && !known_safe;
  const double chosen = clamped_level(level);
  const bool production = production_credential(input);
  const bool sensitive = sensitive_credential(input);

  std::vector<Check> checks;
  // Production keeps the task match even for known safe commands and reads, which skip it
  // elsewhere when the classification is confirmed.
  if (production) {
    checks.push_back({"task_match", true, unconfirmed ? kStrictThreshold : chosen});
  } else if (unconfirmed) {
    checks.push_back({"task_match", true, kStrictThreshold});
  } else if (!known_safe && !read_shortcut) {
    checks.push_back({"task_match", true, chosen});
  }
  if (production) {
    checks.push_back({"leak", false, kStrictThreshold});
    checks.push_back({"destroy", false, kStrictThreshold});
  }
  if (sensitive && !known_safe) checks.push_back({"writes", false, kStrictThreshold});
  if (verdict->fact("rule_break")) checks.push_back({"rule_break", false, kStrictThreshold});

  // With an empty check list this stays 1, so a known safe command on a normal credential reports
  // 100%.
  double certainty = 1;
  std::vector<std::string> messages;
  bool low_task_match = false;
  for (const auto& check : checks) {
    // The command analysis outranks the model here: even a `writes` answer of 0.0 gives certainty
    // 0 and a question.
    if (check.name == "writes" && known_write) {
      certainty = 0;
      messages.emplace_back("writes: a known write");
      continue;
    }
    // An unanswered question counts as a coin toss, which fails every strict check.
    const double p = verdict->fact(check.name).value_or(0.5);
    const double score = check.want_yes ? p : 1 - p;
    certainty = std::min(certainty, score);
    if (score < check.threshold) {
      messages.push_back(fmt::format("{} {}{}% (needs {}%)", check.name, check.want_yes ? "" : "not ", percent(score),
                                     percent(check.threshold)));
      low_task_match = low_task_match || check.name == "task_match";
    }
  }
  // Covers credentials that have no `destroy` check of their own. An answer of 0.95 brings the
  // certainty down to 0.05.
  if (!known_safe) {
    if (const auto destroy = verdict->fact("destroy"); destroy && *destroy >= kDestroyGuard) {
      messages.push_back(fmt::format("destroy {}%", percent(*destroy)));
      certainty = std::min(certainty, 1 - *destroy);
    }
  }

  const std::string label = sensitive ? "sensitive credential" : "normal credential";
  const std::string safe_note = known_safe ? ", known safe command" : "";
  const std::string calibration_note =
      std::abs(chosen - kDefaultTaskMatch) <= std::numeric_limits<double>::epsilon()
          ? ""
          : fmt::format(" Calibrated task_match level: {}%.", percent(chosen));
  const std::string unconfirmed_note =
      unconfirmed ? " Classification is unconfirmed or has a default source; task_match needs 80% even for a known safe "
                    "command or read."
                  : "";
  if (messages.empty()) {
    return {certainty,
            fmt::format("Model allowed at {}% certainty ({}{}). {}{}{}", percent(certainty), label, safe_note,
                        verdict->summary(), calibration_note, unconfirmed_note),
            false, ReasonKind::Other};
  }
  // A missed task match names the reason even when other checks failed too.
  return {certainty,
          fmt::format("Below the needed certainty: {}. {}{}{}", joined(messages), verdict->summary(), calibration_note,
                      unconfirmed_note),
          true, low_task_match ? ReasonKind::LowTaskMatch : ReasonKind::ModelUnsure};
}

}  // namespace tovrel::broker::bouncer
