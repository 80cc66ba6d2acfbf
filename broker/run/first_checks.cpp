// The run road's first stage: the label, the caller and the access checks under the first
// hold of the vault lock; a refusal there is recorded and logged before the run ends.
#include "broker/run/road.hpp"

#include "broker/run/records.hpp"
#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::run {

namespace {

WireResponse refused_by_checks(Road& road, vault::Vault& vault, const vault::agents::AgentSummary& agent,
                               const Refusal& refusal) {
  record(vault, agent, road.request, road.label, ActivityDecision::Deny, refusal.message);
  record_refused(vault, agent, road.request, refusal.code);
  if (decision_log::target()) {
    decision_log::Line l = road.base_line();
    l.agent = agent.name;
    for (const auto id : all_items(road.request)) l.items.push_back({id, ""});
    l.route = std::string(route_name(RouteKind::Refused));
    l.reason = std::string(reason_name(ReasonKind::AccessCheck));
    l.headline = std::string(headline(ReasonKind::AccessCheck));
    std::vector<std::int64_t> ids;
    for (const auto id : all_items(road.request)) ids.push_back(static_cast<std::int64_t>(id));
    if (auto values = vault.secret_values(ids)) {
      const vault::usage::CommandMask mask(std::move(*values));
      l.why = mask.summary(refusal.message, decision_log::kLongText);
    }
    l.outcome = "refused";
    l.code = refusal.code;
    l.millis = millis_since(road.started);
    (void)decision_log::append_to(*decision_log::target(), l);
  }
  learning::RuleDenial denial;
  denial.agent_name = agent.name;
  denial.items = all_items(road.request);
  denial.user_request = std::string(text::trim_white_space(road.request.run.user_request.value_or("")));
  denial.command = road.request.run.command;
  denial.purpose = std::string(text::trim_white_space(road.request.run.purpose));
  denial.message = refusal.message;
  denial.at = learning::now();
  denial.agent_id = agent.id;
  denial.source = denial.user_request.empty() ? vault::learning::UserRequestSource::None
                                              : vault::learning::UserRequestSource::Agent;
  // The refusal stands whether or not its trace could be stored.
  vault::learning::DecisionContext context;
  context.request = road.request_kind();
  (void)vault.record_decision_with(denial.entry(), context);
  return refuse(refusal.code, refusal.message);
}

}  // namespace

// The project of the run's folder: its repository, or the folder itself.
access_once::ProjectOf project_finder() {
  return [](const std::filesystem::path& folder, const std::optional<std::string>& home) {
    return project::project_of(folder, home ? std::optional<std::filesystem::path>(*home) : std::nullopt);
  };
}

// Steps under the first hold of the vault lock: label, caller, access checks.
std::optional<WireResponse> first_checks(Road& road) {
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  if (vault == nullptr) return decide::vault_locked();
  const std::string text = road.cloud ? "cloud " + label_text(road.request) : label_text(road.request);
  road.label = label_of(road.request, *vault, text);
  auto agent = road.caller().agent(*vault, road.label);
  if (!agent) return agent.error();
  CheckInputs in{&road.request, &*agent, road.fill_site(), project_finder()};
  auto checked = check_inner(*vault, in);
  if (!checked) return refused_by_checks(road, *vault, *agent, checked.error());
  road.checked = std::move(*checked);
  return std::nullopt;
}

}  // namespace tovrel::broker::run
