/*
 * Turns vault records into the sentences and counts of the learning panel, with no drawing and no
 * state of its own. The view of a candidate is built once from its record and shadow summary, and
 * the text functions then read only that view. The current time, the power source and the key come
 * in as arguments, so the same input gives the same result.
 */
#include "desktop/ui/settings/learning_words.hpp"

#include <fmt/format.h>

#include <cmath>

#include "broker/brain/finetune.hpp"
#include "broker/brain/heads_place.hpp"
#include "broker/brain/shadow.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::ui::learning_ui {

using vault::candidate::ActivationAction;
using vault::candidate::model_label;

CandidateView CandidateView::make(const vault::candidate::CandidateRecord& candidate,
                                  const vault::candidate::ShadowSummary& summary, std::string hosting_key) {
  CandidateView v;
  v.version = candidate.version;
  v.id = static_cast<std::int64_t>(candidate.id);
  // Without decisions the agreement stays empty and reads "none yet" instead of 0%. With 57 of 60
  // agreed it is 0.95, shown as 95%.
  if (summary.shadow_decisions > 0) v.agreement = static_cast<double>(summary.agreed) / summary.shadow_decisions;
  v.decisions = summary.shadow_decisions;
  v.allowed_denials = summary.allowed_owner_denials;
  v.requests = summary.requests;
  v.no_answer = summary.no_answer;
  v.same_outcome = summary.same_as_real;
  v.promotion_refusal = broker::shadow::promotion_refusal(summary);
  v.placement_refusal = broker::shadow::placement_refusal(candidate, hosting_key);
  // The key is moved only now because `placement_refusal` above still reads it.
  v.hosting_key = std::move(hosting_key);
  return v;
}

// Rounds instead of cutting off: 0.29 * 100 is slightly below 29 in floating point and would
// otherwise become 28.
long percent(double level) { return std::lround(level * 100.0); }

std::vector<std::string> candidate_lines(const std::optional<CandidateView>& candidate) {
  if (!candidate) {
    return {"No candidate brain.",
            "When the training gate is open, you can train a candidate brain on this computer. It decides in shadow "
            "mode, with no effect. This card then shows its agreement with your decisions. You promote it by hand after "
            "100 shadow decisions with 95% agreement and no allowed denial."};
  }
  const auto& c = *candidate;
  std::string verdict = "You can promote it.";
  if (!c.promotable()) {
    std::string why;
    // Either refusal can stand alone or both together; a space goes in only between two sentences.
    for (const auto& r : {c.promotion_refusal, c.placement_refusal}) {
      if (r) why += (why.empty() ? "" : " ") + *r;
    }
    verdict = "It cannot be promoted yet. " + why;
  }
  const std::string agreement = c.agreement ? fmt::format("{}%", percent(*c.agreement)) : std::string("none yet");
  std::vector<std::string> lines{
      fmt::format("Candidate {}: {} shadow decisions, agreement {}.", c.version, c.decisions, agreement),
      fmt::format("Denials that the candidate would allow: {}. {}", c.allowed_denials, verdict),
      fmt::format("Requests in shadow mode: {}. No answer from the candidate: {}. Same outcome as the active brain: {}.",
                  c.requests, c.no_answer, c.same_outcome)};
  // No refusal for the placement means that the head set is already on the host, so this line may
  // say so.
  if (!c.placement_refusal) {
    lines.push_back(fmt::format("Its head set is on {}, where it answers in the requests of the active brain.",
                                broker::shadow::host_phrase(c.hosting_key)));
  }
  return lines;
}

std::vector<std::string> active_lines(const std::optional<vault::candidate::ModelActivation>& active) {
  if (!active) return {"Active brain: the default model (TOVREL_BOUNCER_URL). You did not promote a brain."};
  const auto& a = *active;
  if (a.action == ActivationAction::Rollback) {
    // A rollback can lead back to the default model, which has neither an address nor a candidate
    // id in the record. Only then does the text name the variable that sets it.
    const bool from_env = a.url.empty() && !a.candidate_id;
    return {fmt::format("Active brain: {}{}, after a rollback on {}.", model_label(a.version),
                        from_env ? " (TOVREL_BOUNCER_URL)" : "", vault::agents::format_utc(a.at))};
  }
  return {fmt::format("Active brain: {}, promoted {}.", a.version, vault::agents::format_utc(a.at)),
          fmt::format("The brain before it stays available: {}. A rollback needs your confirmation.",
                      model_label(a.previous_version))};
}

// The one gate test for both the button and the words in `training_lines`.
bool gate_open(std::uint64_t decisions, std::uint64_t denials, platform::PowerSource power) {
  return broker::finetune::TrainingGate{decisions, denials, power}.open();
}

std::vector<std::string> training_lines(std::uint64_t decisions, std::uint64_t denials, platform::PowerSource power,
                                        std::uint64_t elapsed_seconds, bool running) {
  std::vector<std::string> lines{fmt::format(
      "Training gate: {} of {} owner decisions, {} of {} owner denials, power source: {}. {}", decisions,
      broker::finetune::kGateDecisions, denials, broker::finetune::kGateDenials, platform::power_word(power),
      gate_open(decisions, denials, power) ? "The gate is open." : "The gate is closed.")};
  if (running) {
    // 125 elapsed seconds read as "2 min 5 s".
    lines.push_back(fmt::format("Training runs: {} min {} s of {} min. Tovrel stops it at the limit or on battery power.",
                                elapsed_seconds / 60, elapsed_seconds % 60, kTrainingMinutes));
  } else {
    lines.push_back(fmt::format(
        "A training runs only when you start it, only on AC power, and for at most {} minutes. It trains the decision "
        "heads from the shipped base model on your decisions. The result is a candidate in shadow mode, with no effect.",
        kTrainingMinutes));
  }
  return lines;
}

// Gives the start of the day `days_back` days before today, with days counted from the Unix epoch
// in UTC. On day 10 with 6 days back it is 4 * kDay. Too large a step back gives 0 instead of a
// negative time, which a caller that casts to unsigned relies on.
std::int64_t day_start(std::uint64_t now, std::int64_t days_back) {
  const auto today = static_cast<std::int64_t>(now / kDay);
  return today < days_back ? 0 : (today - days_back) * kDay;
}

WeekCounts week_counts(const std::vector<vault::DayRate>& days, std::uint64_t now) {
  // Today counts as one of the `kWeekDays` days. The list may reach further back, so older days
  // are skipped below.
  const std::int64_t from = day_start(now, kWeekDays - 1);
  WeekCounts c;
  for (const auto& d : days) {
    if (d.day < from) continue;
    c.model += d.model_allowed;
    c.pattern += d.pattern_allowed;
    c.answers += d.owner_allowed;
  }
  return c;
}

PatternCounts pattern_counts(const std::vector<vault::learning::PatternRecord>& patterns, std::uint64_t now) {
  PatternCounts c;
  for (const auto& p : patterns) {
    // A last use later than `now`, as after a clock change, counts as used just now. Without the
    // minimum, the unsigned subtraction would wrap to a huge age and drop the pattern: 100 - 105
    // becomes 0 instead.
    const std::uint64_t used = std::min(p.last_used_at, now);
    // Blocked patterns count in neither group. An age of exactly `kPatternWindow` still counts.
    if (p.blocked || now - used > kPatternWindow) continue;
    (p.approvals >= kActiveApprovals ? c.active : c.learning) += 1;
  }
  return c;
}

std::optional<std::string> no_upload_key(const std::optional<std::string>& bouncer_key, bool remote,
                                         broker::model_server::StartMode start) {
  // Nothing to report if there is a key, the brain is remote, or the start mode is not External.
  // The sentence is left for an external brain that is not remote and has no key.
  if ((bouncer_key && !bouncer_key->empty()) || remote || start != broker::model_server::StartMode::External) {
    return std::nullopt;
  }
  // No upload was tried. The error is built only for its message, so the panel uses the same words
  // as a real failure of this kind.
  broker::heads_place::PlaceError no_token;
  no_token.host = std::string(broker::shadow::kThisMac);
  no_token.failure.kind = broker::heads_place::PlaceFailure::Kind::NoToken;
  return no_token.message();
}

}  // namespace tovrel::desktop::ui::learning_ui
