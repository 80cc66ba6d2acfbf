// The run road's analysis: the command's risks with the user's task beside them, the kind
// of action and what the command really runs, then the admission of a scoped run.
#include "broker/run/road.hpp"

#include "agent/wire_errors.hpp"
#include "broker/action_kind/certainty.hpp"
#include "broker/action_kind/classify.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run/prompts.hpp"
#include "broker/shell_risk/injection.hpp"
#include "common/text.hpp"

namespace tovrel::broker::run {

namespace {

namespace vocab = agent::wire::vocabulary;

// The user's task: the prompt the host's hook submitted for this agent and session (its
// flags join the analysis's), or the agent's own statement; a cloud agent's is never verified.
void resolve_task(Road& road) {
  const auto& run = road.request.run;
  prompts::Resolved resolved;
  if (road.cloud || !road.context.prompts) {
    resolved.request = std::string(text::trim_white_space(run.user_request.value_or("")));
    resolved.text = road.cloud ? "from the cloud agent, not verified" : "from the agent";
  } else {
    resolved = road.context.prompts->resolve(road.checked.agent.id, road.checked.vault_epoch, road.request.host_session,
                                             road.checked.cwd, run.user_request);
    auto& flags = road.analysis.flags;
    flags.insert(flags.end(), resolved.flags.begin(), resolved.flags.end());
  }
  road.task_note = resolved.log_note();
  road.task = std::move(resolved.request);
  road.task_source = std::move(resolved.text);
  road.task_detail = std::move(resolved.agent_request);
}

}  // namespace

void analyse(Road& road) {
  const auto& run = road.request.run;
  const auto rules = packs::active();
  road.analysis = shell_risk::analyze_with_providers(*rules, run.command, run.purpose, road.checked.env_names,
                                                     road.checked.provider_hosts);
  auto& flags = road.analysis.flags;
  // Whoever drives the browser's remote debugging reads the filled page.
  if (road.fill != nullptr && road.fill->unsafe_browser &&
      std::find(flags.begin(), flags.end(), "secret_output") == flags.end()) {
    flags.emplace_back("secret_output");
  }
  resolve_task(road);
  bool injection = shell_risk::has_injection(road.task);
  for (const auto& a : run.command) injection = injection || shell_risk::has_injection(a);
  if (injection && std::find(flags.begin(), flags.end(), "injection_phrase") == flags.end()) {
    flags.emplace_back("injection_phrase");
    std::sort(flags.begin(), flags.end());
    road.analysis.known_safe = false;
    road.analysis.read_only = false;
  }
  road.kind = stored_kind(action_kind::classify(run.command, road.analysis));
  road.kind_certain = action_kind::classify_certain(run.command, road.analysis).has_value();
  road.hosts = run_hosts(run.command);
  const auto project_dir = road.checked.project ? road.checked.project->root : road.checked.cwd;
  road.binding = evaluation_binding::command_binding(run.command, road.checked.cwd, project_dir, road.kind_certain, run.path);
  if (std::find(flags.begin(), flags.end(), "db_host_from_command") != flags.end() &&
      !uncovered_host(road.checked.facts, road.hosts)) {
    std::erase(flags, "db_host_from_command");
  }
}

// A run that names a scoped access request takes that request's one admission, or is
// refused; the admission then rides along to the proxy and the start of the command.
std::optional<WireResponse> admit(Road& road) {
  const auto& run = road.request.run;
  if (!run.access_request_id) return std::nullopt;
  const auto& c = road.checked;
  if (road.cloud || c.items.size() != 1) return vocab::refuse(vocab::kReferencedRequestNeedsLiveRun);
  auto hosts = access_once::exact_run_hosts(run.command);
  if (!hosts) return vocab::refuse(vocab::kPortsUnknown);
  if (!road.kind_certain) return vocab::refuse(vocab::kActionNotCertain);
  if (!text::is_valid_utf8(c.cwd.native())) return vocab::refuse(vocab::kFolderHasNoIdentity);
  if (!c.project) return vocab::refuse(vocab::kFolderHasNoProject);
  // Request cards name a project by its root folder.
  const access_once::RunExpectation expected{c.cwd.string(), c.project->root.string(), std::move(*hosts), c.agent.id,
                                             c.items.front(), road.kind};
  auto admission = access_once::Admission::consume(road.context.vault, *run.access_request_id, expected);
  if (!admission) return refuse(admission.error().code, admission.error().message);
  road.admission = std::move(*admission);
  return std::nullopt;
}

}  // namespace tovrel::broker::run
