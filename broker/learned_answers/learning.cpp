#include "broker/learned_answers/learning.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "broker/learned_answers/patterns.hpp"
#include "common/text.hpp"
#include "vault/learning_store/bouncer_log.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::learning {
namespace {

using vault::learning::DecidedBy;
using vault::learning::DecisionEntry;
using vault::learning::LoggedDecision;

std::string display_path(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

std::string declaration_text(const std::optional<vault::agents::Declaration>& d) {
  if (!d) return "none";
  return fmt::format("{}/{}/{}/{}/{}", d->project, vault::agents::as_str(d->environment), vault::agents::as_str(d->risk),
                     vault::agents::as_str(d->scope), vault::agents::as_str(d->reversibility));
}

}  // namespace

vault::learning::PatternKey RequestPattern::key() const {
  return {agent_id, project_dir, items, policy, cwd_rel, template_text};
}

std::string policy(std::span<const std::uint64_t> items,
                   std::span<const std::optional<vault::agents::Declaration>> declarations, std::string_view extra) {
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  for (std::size_t i = 0; i < std::min(items.size(), declarations.size()); ++i) {
    pairs.emplace_back(items[i], declaration_text(declarations[i]));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [id, text] : pairs) out += fmt::format("{}{}={}", out.empty() ? "" : ";", id, text);
  return out + "|" + std::string(text::trim_white_space(extra));
}

std::optional<RequestPattern> request_pattern(std::span<const std::string> argv, const PatternInput& input) {
  const auto generalised = patterns::generalize(argv, {input.project_dir, input.cwd});
  if (!generalised) return std::nullopt;
  RequestPattern p;
  p.items = input.items;
  std::sort(p.items.begin(), p.items.end());
  p.items.erase(std::unique(p.items.begin(), p.items.end()), p.items.end());
  p.project_dir = display_path(input.project_dir);
  p.policy = policy(input.items, input.declarations, input.extra);
  p.cwd_rel = input.cwd_rel;
  p.template_text = generalised->template_text();
  p.agent_id = input.agent_id;
  p.display = patterns::display_tokens(generalised->tokens, false);
  return p;
}

LearningState lookup(vault::Vault& vault, const std::optional<RequestPattern>& pattern, std::uint64_t now_s) {
  LearningState state;
  if (auto calibration = vault.calibration(); calibration && *calibration) state.task_match = (*calibration)->task_match;
  if (!pattern) return state;
  auto conn = vault.connection();
  if (!conn || *conn == nullptr) return state;
  auto found = vault::learning::find_pattern(**conn, pattern->key());
  if (!found || !*found) return state;
  const auto& record = **found;
  if (record.blocked) {
    state.blocked = true;
    return state;
  }
  const std::uint64_t age = now_s > record.last_used_at ? now_s - record.last_used_at : 0;
  if (age > static_cast<std::uint64_t>(vault::learning::kPatternStaleSeconds)) return state;
  state.approvals = record.approvals;
  if (record.approvals < kNeededApprovals) return state;
  state.matched = true;
  state.pattern_id = static_cast<std::int64_t>(record.id);
  state.display = record.display;
  return state;
}

std::optional<approvals::RememberOffer> LearningState::offer(const std::optional<RequestPattern>& pattern,
                                                             const bouncer::ModelStepInput& facts, bool excluded) const {
  if (!pattern || excluded || blocked || bouncer::before_model(facts)) return std::nullopt;
  return approvals::RememberOffer{pattern->display, approvals, kNeededApprovals};
}

void remember(vault::Vault& vault, const RequestPattern& pattern, std::uint64_t now_s) {
  // A pattern that cannot be counted leaves the run's answer as it is.
  (void)vault.remember_approval(pattern.key(), pattern.display, now_s);
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string policy_label(double task_match) {
  return fmt::format("{}; task_match {:.2f}", kModelLabel, bouncer::clamped_level(task_match));
}

DecisionEntry RuleDenial::entry() const {
  DecisionEntry e;
  e.agent_name = agent_name;
  e.items = items;
  e.user_request = user_request;
  e.command = command;
  e.purpose = purpose;
  e.at = at;
  e.agent_id = agent_id;
  e.user_request_source = source;
  e.note = message;
  e.policy = policy_label(bouncer::kDefaultTaskMatch);
  e.decision = LoggedDecision::Deny;
  e.decided_by = DecidedBy::Rule;
  return e;
}

DecisionEntry LoggedRequest::entry(RunOutcome outcome, std::string_view note) const {
  DecisionEntry e;
  e.agent_name = agent_name;
  e.user_request = user_request;
  e.command = command;
  e.purpose = purpose;
  e.env_names = env_names;
  e.items = items;
  e.declarations = declarations;
  e.cwd_rel = cwd_rel;
  e.at = at;
  e.agent_id = agent_id;
  e.user_request_source = source;
  e.grant_asks = grant_asks;
  e.project_dir = display_path(project_dir);
  e.rule_flags = rule_flags;
  e.known_safe = known_safe;
  if (reply) {
    for (const auto& f : reply->answers) e.model_facts.emplace_back(f.name, f.yes);
  }
  e.pattern = pattern ? pattern->display : "";
  e.policy = policy_label(task_match);
  e.note = std::string(note);
  e.instruction = std::string(text::trim_white_space(instruction));
  e.asked = true;
  e.decision = LoggedDecision::Allow;
  switch (outcome) {
    case RunOutcome::Model: e.decided_by = DecidedBy::Model; e.asked = false; break;
    case RunOutcome::Pattern: e.decided_by = DecidedBy::Pattern; e.asked = false; break;
    case RunOutcome::Answer: e.decided_by = DecidedBy::Answer; e.asked = false; break;
    case RunOutcome::Approved:
    case RunOutcome::ApprovedGranted: e.decided_by = DecidedBy::Owner; break;
    case RunOutcome::ApprovedRemembered: e.decided_by = DecidedBy::Owner; e.remembered = true; break;
    case RunOutcome::Denied: e.decided_by = DecidedBy::Owner; e.decision = LoggedDecision::Deny; break;
    case RunOutcome::NoAnswer: e.decided_by = DecidedBy::NoAnswer; e.decision = LoggedDecision::Deny; break;
  }
  std::optional<std::string_view> version;
  if (reply && reply->model) version = *reply->model;
  e.policy = vault::bouncer_log::with_model_version(std::move(e.policy), version);
  return e;
}

}  // namespace tovrel::broker::learning
