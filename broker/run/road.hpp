// The state one run carries along the run road, and the road's stages, one file each: the
// first checks, the analysis, the remembered answers, the routing and the bouncer model,
// the owner question, and the allowed run. Only the run road's own files include this.
//
// A Road belongs to the connection thread that handles its run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/access_once/admission.hpp"
#include "broker/approval_queue/queue.hpp"
#include "broker/bouncer_model/client.hpp"
#include "broker/bouncer_model/model_step.hpp"
#include "broker/brain/shadow.hpp"
#include "broker/decide/decide.hpp"
#include "broker/decision_log/decision_log.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/learned_answers/learning.hpp"
#include "broker/run/browser_fill.hpp"
#include "broker/run/check.hpp"
#include "broker/run/evaluation_binding.hpp"
#include "broker/run/project_of.hpp"
#include "broker/run/reason.hpp"
#include "broker/run/request.hpp"
#include "broker/run/rules.hpp"
#include "broker/run/run.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "common/secret.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::broker::run {

using vault::agents::ActivityDecision;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kInvalidatedMessage =
    "The vault was locked, or Tovrel stopped, before the run started. The approval is not valid. Send the request "
    "again after the owner unlocks the vault.";

inline WireResponse refuse(std::string_view code, std::string message) {
  return WireResponse::failure(code, std::move(message));
}

inline std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

inline std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What the decision depended on; a change between the question and the final checks
// means the owner approved something else.
struct Basis {
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> revisions;
  std::vector<std::optional<vault::agents::Declaration>> declarations;
  std::filesystem::path cwd;
  std::optional<project::Project> project;
  std::vector<std::pair<std::string, std::vector<std::string>>> provider_hosts;
  std::optional<std::string> binding;
  std::optional<std::uint64_t> admission;  // the scoped request the run was admitted by

  static Basis of(const Checked& checked, const evaluation_binding::CommandBinding& binding,
                  const std::optional<access_once::Admission>& admission) {
    Basis b;
    if (admission) b.admission = admission->request_id();
    b.items = checked.items;
    for (const auto& a : checked.authorizations) {
      b.revisions.push_back(a.revision);
      b.declarations.push_back(a.declaration);
    }
    b.cwd = checked.cwd;
    b.project = checked.project;
    for (const auto& p : checked.provider_hosts) b.provider_hosts.emplace_back(p.env_name, p.hosts);
    b.binding = evaluation_binding::stored_form(binding);
    return b;
  }
  bool same_as(const Basis& o) const {
    const bool same_project = project.has_value() == o.project.has_value() && (!project || *project == *o.project);
    return items == o.items && revisions == o.revisions && declarations == o.declarations &&
           project::same_root(cwd, o.cwd) && same_project && provider_hosts == o.provider_hosts && binding == o.binding &&
           admission == o.admission;
  }
};

// Where the routing sends a run: to the owner, or on its own through a remembered answer,
// a remembered pattern or the bouncer model.
enum class Route : std::uint8_t { Owner, Answer, Pattern, Bouncer };

struct Road {
  Road(const decide::BrokerContext& c, const SecretText& t, const RunRequest& r, const browser_fill::Fill* f = nullptr)
      : context(c), token(t), request(r), fill(f) {
    if (fill != nullptr) site.emplace(FillSite{[f](vault::Vault& vault) { return f->validate_site(vault); }});
  }

  const decide::BrokerContext& context;
  const SecretText& token;
  const RunRequest& request;
  // Present only for a cloud agent's evaluation: the caller, and where its approval goes.
  std::optional<CloudEvaluation> cloud;
  std::optional<CloudApproval>* approval = nullptr;
  // Present only for a browser fill: checked with the items, delivered instead of run.
  const browser_fill::Fill* fill = nullptr;
  std::optional<FillSite> site;
  Clock::time_point started = Clock::now();
  // Counted once: as refused by the access checks unless the route is known first.
  route_diagnostics::Attempt attempt;
  std::string label;
  Checked checked;
  shell_risk::Analysis analysis;
  // The user's task as the prompt store resolved it, where it came from, and what the
  // agent sent when that differs.
  std::string task;
  std::string task_source;
  std::optional<std::string> task_detail;
  std::string task_note;
  // Held from its consumption to the end of the run: the one run a scoped request allows.
  std::optional<access_once::Admission> admission;
  vault::ActionKind kind = vault::ActionKind::Read;
  bool kind_certain = false;
  std::vector<std::string> hosts;
  evaluation_binding::CommandBinding binding = evaluation_binding::Refused{""};
  decision_log::Line line;
  std::string why;
  std::string decided_by = "Owner approved";
  std::string answered_on;

  // What the vault remembers for this run, read once after the analysis.
  std::optional<learning::RequestPattern> pattern;
  learning::LearningState state;
  std::optional<shadow::Models> models;
  std::vector<KnownItem> known;
  std::vector<SecretText> values;  // the items' secret values, to mask the model request
  std::optional<std::optional<std::string>> readiness;  // cached: nothing means ready

  // The route and what the model said.
  Route route_taken = Route::Owner;
  ReasonKind reason_kind = ReasonKind::Other;
  std::optional<bouncer::VerdictResult> verdict;  // only when the model was asked
  std::optional<shadow::ShadowCall> shadow_call;
  std::optional<approvals::RememberOffer> offer;
  std::optional<std::int64_t> decision_id;
  bool remote_brain = false;
  bool approved_remembered = false;
  std::optional<approvals::ProjectChoice> remembered_choice;
  std::optional<approvals::EvaluationChoice> evaluation_choice;  // chosen with an approve-once answer
  std::optional<std::string> remembered;  // the answer's sentence on a remembered owner answer

  bool any_default_production() const {
    return std::any_of(checked.facts.begin(), checked.facts.end(), [](const ItemFacts& f) { return f.default_production; });
  }
  bouncer::ModelStepInput step_input() const {
    return {analysis, checked.model_declarations, !task.empty()};
  }

  std::string project_label() const {
    if (cloud) return "the cloud";
    return checked.project ? "\"" + checked.project->label + "\"" : "this folder";
  }
  Caller caller() const {
    if (cloud) return Caller{Caller::CloudAgent{cloud->agent_id}};
    return Caller{Caller::AgentToken{&token}};
  }
  // The decision log's word for where the task came from.
  std::string_view task_origin() const {
    if (task.empty()) return "none";
    if (task_source.starts_with("from the agent") || task_source.starts_with("from the cloud agent")) return "agent";
    return "host";
  }

  const FillSite* fill_site() const { return site ? &*site : nullptr; }
  vault::learning::RequestKind request_kind() const {
    return fill != nullptr ? vault::learning::RequestKind::BrowserFill : vault::learning::RequestKind::Run;
  }

  decision_log::Line base_line() const {
    decision_log::Line l;
    l.at = unix_now();
    l.request = fill != nullptr ? "browser_fill" : "run";
    l.agent = checked.agent.name;
    return l;
  }

  void log(std::string outcome, std::string code = "") {
    decision_log::Line l = line;
    l.outcome = std::move(outcome);
    l.code = std::move(code);
    l.millis = millis_since(started);
    log_decision(context.vault, checked.items, std::move(l));
  }

  std::string project_text() const { return checked.project ? checked.project->label : ""; }
};

// Where the routing sends a run, and the rule or the model's sentence that sent it there.
struct Routed {
  Route route = Route::Owner;
  RuleHit reason;
};

// The stages, in the order the road takes them (run.cpp), each in the file named beside it.

// first_checks.cpp: the project of the run's folder, and the steps under the first hold of
// the vault lock (label, caller, access checks).
access_once::ProjectOf project_finder();
std::optional<WireResponse> first_checks(Road& road);

// analyse.cpp: the command analysis with the user's task, then the admission of a run that
// names a scoped access request.
void analyse(Road& road);
std::optional<WireResponse> admit(Road& road);

// remembered.cpp: what the vault remembers for the run, and whether remembered answers
// stand for its program at all.
bool answers_apply(const Road& road);
void read_remembered(Road& road);

// route.cpp: the routing rules, the bouncer model on its route, and the decision line.
const std::optional<std::string>& readiness(Road& road);
bool declared_production(const std::optional<vault::agents::Declaration>& d);
Routed route(Road& road);
Routed ask_model(Road& road, Routed routed);
void prepare_line(Road& road, const Routed& routed);

// question.cpp: the digest of what the decision depended on.
approvals::Digest baseline_digest(const Basis& basis);

// ask_owner.cpp: the owner question and the decision entries it leaves.
std::optional<WireResponse> ask_owner(Road& road, const Basis& basis,
                                      std::optional<approvals::Classification>& classification);
void store_decision(vault::Vault& vault, Road& road, learning::RunOutcome outcome, std::optional<std::uint64_t> wait_ms);
void finish_shadow(Road& road, bool asked, shadow::OwnerDecision owner);

// run_allowed.cpp: the final checks under the vault lock, the secrets, the command (or the
// fill, or a cloud run's approval) and the masked answer.
WireResponse run_allowed(Road& road, const Basis& basis, const std::optional<approvals::Classification>& classification);

}  // namespace tovrel::broker::run
