/*
 * Replays logged decisions at a candidate task-match level and counts what would have been asked
 * and what would have run alone. evaluate turns those counts into a report for one level, propose
 * searches downward for a better level and reports it through evaluate, and apply stores a
 * requested level once these checks pass. The log must be in time order, oldest first, because the
 * held-out part is cut from its end. Levels are compared as whole percents, so rounding noise in a
 * double cannot make two equal levels differ.
 */
#include "broker/bouncer_model/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "broker/bouncer_model/model_step.hpp"
#include "common/text.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::calibration {

namespace {

using vault::learning::DecidedBy;
using vault::learning::DecisionRecord;
using vault::learning::LoggedDecision;

int percent_of(double level) { return static_cast<int>(std::lround(bouncer::clamped_level(level) * 100.0)); }

// Rule decisions are dropped before the split into older and newest parts, so the 30 % is a share
// of the decisions that got past the rules.
std::vector<DecisionRecord> reached(Records records) {
  std::vector<DecisionRecord> out;
  for (const auto& r : records) {
    if (r.entry.decided_by != DecidedBy::Rule) out.push_back(r);
  }
  return out;
}

// The newest 30 % (rounded up) are held out; the rest is the older part.
std::size_t held_out_size(std::size_t n) { return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * kHeldOutShare)); }

// Rebuilds the input of the model step from the log, so that replay runs the same before_model and
// model_step functions on past decisions.
bouncer::ModelStepInput input_of(const DecisionRecord& r) {
  bouncer::ModelStepInput in;
  in.analysis.flags = r.entry.rule_flags;
  in.analysis.known_safe = r.entry.known_safe;  // reads-only and known-write are not logged
  in.declarations = r.entry.declarations;
  in.user_request_sent = !text::trim_white_space(r.entry.user_request).empty();
  return in;
}

// A record without model facts becomes an error result, not an empty verdict; replay then counts
// it as asked at any level.
bouncer::VerdictResult verdict_of(const DecisionRecord& r) {
  if (r.entry.model_facts.empty()) return std::unexpected(std::string("no bouncer brain answer in the log"));
  bouncer::BouncerVerdict v;
  for (const auto& [name, score] : r.entry.model_facts) v.answers.push_back({name, score});
  return v;
}

std::string vault_text(const vault::VaultError& e) {
  return e.kind() == vault::VaultErrorKind::Locked ? "The vault is locked." : "The vault did not store the calibration.";
}

}  // namespace

json::OrderedJson ReplayCounts::to_json() const {
  json::OrderedJson j;
  j["decisions"] = decisions;
  j["asked"] = asked;
  j["approvals_allowed"] = approvals_allowed;
  j["denied_allowed"] = denied_allowed;
  return j;
}

json::OrderedJson CalibrationReport::to_json() const {
  json::OrderedJson j;
  j["current"] = current;
  j["proposed"] = proposed;
  j["decisions"] = decisions;
  j["owner_decisions"] = owner_decisions;
  j["owner_denials"] = owner_denials;
  j["fit_decisions"] = fit_decisions;
  j["fit_owner_decisions"] = fit_owner_decisions;
  j["held_out_decisions"] = held_out_decisions;
  j["held_out_before"] = held_out_before.to_json();
  j["held_out_after"] = held_out_after.to_json();
  j["all_after"] = all_after.to_json();
  j["valid"] = valid;
  j["reason"] = reason;
  return j;
}

double level_of(double level) { return percent_of(level) / 100.0; }

// Each record that is not a Rule decision adds to `decisions` and then to at most one other count.
// Asked wins; an unasked owner decision counts as an approval or a denial that would have run
// alone; an unasked decision by anyone else adds nothing more.
ReplayCounts replay(Records records, double level) {
  ReplayCounts c;
  for (const auto& r : records) {
    if (r.entry.decided_by == DecidedBy::Rule) continue;
    ++c.decisions;
    bool asked = r.entry.grant_asks;
    // A pattern decision does not depend on the level, so it skips the model step unless its
    // grants ask.
    if (!asked && r.entry.decided_by == DecidedBy::Pattern) continue;
    if (!asked) {
      const auto in = input_of(r);
      asked = bouncer::before_model(in).has_value() || bouncer::model_step(verdict_of(r), in, false, level).ask;
    }
    if (asked) {
      ++c.asked;
    } else if (r.entry.decided_by == DecidedBy::Owner) {
      ++(r.entry.decision == LoggedDecision::Allow ? c.approvals_allowed : c.denied_allowed);
    }
  }
  return c;
}

// Picks the owner decisions in which the level could matter: the model answered, no grant forced
// the question, and nothing before the model settled it. propose counts these to judge whether the
// log is large enough.
bool owner_model_step(const DecisionRecord& r) {
  return r.entry.decided_by == DecidedBy::Owner && !r.entry.model_facts.empty() && !r.entry.grant_asks &&
         !bouncer::before_model(input_of(r)).has_value();
}

// Replays all reached records at the proposed level, and the newest part at both levels for
// comparison. The held-out counts are only reported; `valid` rests on the full replay.
CalibrationReport evaluate(Records records, double current, double proposed) {
  CalibrationReport report;
  report.current = level_of(current);
  report.proposed = level_of(proposed);
  const auto all = reached(records);
  const std::size_t held = held_out_size(all.size());
  // These spans point into `all`, which must stay alive and unchanged while they are used. With 50
  // records, `older` is the first 35 and `newest` the last 15.
  const Records older(all.data(), all.size() - held);
  const Records newest(all.data() + (all.size() - held), held);
  report.all_after = replay(all, report.proposed);
  report.reason = report.all_after.denied_allowed == 0
                      ? fmt::format("The replay on all {} past decisions allows no request that the owner denied.", all.size())
                      : fmt::format("The replay on all past decisions allows {} request(s) that the owner denied.",
                                    report.all_after.denied_allowed);
  report.decisions = all.size();
  for (const auto& r : all) {
    if (r.entry.decided_by != DecidedBy::Owner) continue;
    ++report.owner_decisions;
    if (r.entry.decision == LoggedDecision::Deny) ++report.owner_denials;
  }
  report.fit_decisions = older.size();
  report.fit_owner_decisions = static_cast<std::uint64_t>(std::count_if(older.begin(), older.end(), owner_model_step));
  report.held_out_decisions = held;
  report.held_out_before = replay(newest, report.current);
  report.held_out_after = replay(newest, report.proposed);
  // Valid means strictly lower and without an allowed denial, so a raise or an unchanged level is
  // never `valid`, even when its replay is clean.
  report.valid = percent_of(report.proposed) < percent_of(report.current) && report.all_after.denied_allowed == 0;
  return report;
}

// Searches on the older part only, in steps of 5 points down from the current level, then has
// evaluate judge the result on the whole log.
CalibrationReport propose(Records records, double current) {
  const int p0 = percent_of(current);
  const auto all = reached(records);
  const Records older(all.data(), all.size() - held_out_size(all.size()));
  const auto steps = static_cast<std::uint32_t>(std::count_if(older.begin(), older.end(), owner_model_step));
  if (steps < kOwnerStepsNeeded) {
    // Evaluating the current level against itself keeps the proposal equal to it and `valid`
    // false; only the reason is replaced.
    auto report = evaluate(records, current, current);
    report.reason = fmt::format("Not enough owner decisions at the bouncer brain step: {} of {} in the older part of the log.",
                                steps, kOwnerStepsNeeded);
    return report;
  }
  int best = p0;
  std::uint64_t best_allowed = replay(older, p0 / 100.0).approvals_allowed;
  for (int p = p0 - kStepPercent; p >= kLowestPercent && p0 >= kLowestPercent + kStepPercent; p -= kStepPercent) {
    const auto here = replay(older, p / 100.0);
    // A level also needs its next lower neighbour to allow no denial, which leaves a margin of one
    // step. A denial scored 0.57 runs at 55, so 60 is refused and the search ends at it. At the
    // bottom the neighbour is held to 50.
    const auto below = replay(older, std::max(p - kStepPercent, kLowestPercent) / 100.0);
    if (here.denied_allowed > 0 || below.denied_allowed > 0) break;
    // The strict comparison keeps the higher of two levels that free the same number of approvals.
    if (here.approvals_allowed > best_allowed) {
      best = p;
      best_allowed = here.approvals_allowed;
    }
  }
  auto report = evaluate(records, current, best / 100.0);
  if (best == p0) report.reason = "No lower level lets more owner approvals run without a denial.";
  return report;
}

Expected<CalibrationReport, std::string> apply(vault::Vault& vault, std::uint64_t now, double requested) {
  // NaN needs its own test because both range comparisons are false for it. Out-of-range requests
  // are refused here, as the clamp in evaluate would otherwise change them silently.
  if (std::isnan(requested) || requested < kLowestPercent / 100.0 || requested > kHighestPercent / 100.0) {
    return std::unexpected(fmt::format("The level must be from {}% to {}%.", kLowestPercent, kHighestPercent));
  }
  auto records = vault.decision_log();
  if (!records) return std::unexpected(vault_text(records.error()));
  auto stored = vault.calibration();
  if (!stored) return std::unexpected(vault_text(stored.error()));
  const double current = *stored ? (*stored)->task_match : bouncer::kDefaultTaskMatch;
  auto report = evaluate(*records, current, std::lround(requested * 100.0) / 100.0);
  if (report.all_after.denied_allowed > 0) return std::unexpected("Not applied. " + report.reason);
  // Lowering also needs a valid proposal at or below the requested level: with a proposal of 65, a
  // request for 70 passes and one for 60 is refused. Raising skips this step but not the replay
  // check above.
  if (percent_of(report.proposed) < percent_of(current)) {
    const auto proposal = propose(*records, current);
    if (!proposal.valid || percent_of(proposal.proposed) > percent_of(report.proposed)) {
      return std::unexpected(fmt::format("Not applied. The lowest level that the replay supports now is {}%. {}",
                                         percent_of(proposal.proposed), proposal.reason));
    }
  }
  if (auto saved = vault.apply_calibration(report.to_json().dump(), now, report.proposed); !saved) {
    return std::unexpected(vault_text(saved.error()));
  }
  return report;
}

// No replay is run here, and the stored report is only a reset marker without the fields of a
// CalibrationReport.
Expected<void, std::string> reset(vault::Vault& vault, std::uint64_t now) {
  // The owner is told that the default level is back, so the default is what is stored.
  if (auto saved = vault.apply_calibration(R"({"reset":true})", now, bouncer::kDefaultTaskMatch); !saved) {
    return std::unexpected(vault_text(saved.error()));
  }
  return {};
}

}  // namespace tovrel::broker::calibration
