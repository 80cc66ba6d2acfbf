// The run road of one agent command: the first checks under the vault lock, the command
// analysis, the remembered answers and patterns, the routing and the bouncer model, the
// owner question through the approval queue, the final checks under the vault lock, the
// secrets, the command, and the masked answer.
#include "broker/run/run.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/access_once/admission.hpp"
#include "broker/action_kind/certainty.hpp"
#include "broker/action_kind/classify.hpp"
#include "broker/bouncer/client.hpp"
#include "broker/run/browser_fill.hpp"
#include "broker/learning/corrections.hpp"
#include "broker/run/evaluation_binding.hpp"
#include "broker/exec/exec.hpp"
#include "broker/learning/learning.hpp"
#include "broker/bouncer/model_step.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run/project_of.hpp"
#include "broker/run/prompts.hpp"
#include "broker/run/check.hpp"
#include "broker/run/cloud.hpp"
#include "broker/run/proxy.hpp"
#include "broker/run/reason.hpp"
#include "broker/run/question.hpp"
#include "broker/run/records.hpp"
#include "broker/run/request.hpp"
#include "broker/run/rules.hpp"
#include "broker/run/secrets.hpp"
#include "broker/run/session.hpp"
#include "broker/brain/shadow.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "broker/shell_risk/injection.hpp"
#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "questions/approvals/texts.hpp"
#include "vault/agents/activity.hpp"
#include "vault/agents/agents.hpp"
#include "vault/agents/bindings.hpp"
#include "vault/agents/declaration.hpp"
#include "vault/agents/exceptions.hpp"
#include "vault/agents/run_bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records/stored_action_kind.hpp"
#include "vault/records/usage.hpp"
#include "vault/records/usage_text.hpp"
#include "vault/records/waiting.hpp"

namespace tovrel::broker::run {

namespace {

using vault::agents::ActivityDecision;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidatedMessage =
    "The vault was locked, or Tovrel stopped, before the run started. The approval is not valid. Send the request "
    "again after the owner unlocks the vault.";
constexpr std::string_view kChangedMessage =
    "The credential or its access changed while Tovrel checked this run. Send the request again.";
namespace vocab = agent::wire::vocabulary;
constexpr std::string_view kMaskNote = "Secret values in the output are replaced with [tovrel:NAME].";

WireResponse refuse(std::string_view code, std::string message) { return WireResponse::failure(code, std::move(message)); }

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t millis_since(Clock::time_point start) {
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

// A digest over length-prefixed texts.
class Digester {
 public:
  Digester& add(std::string_view text) {
    const std::uint64_t n = text.size();
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    sha_.update(length);
    sha_.update(crypto::view(text));
    return *this;
  }
  approvals::Digest finish() { return sha_.finish(); }

 private:
  crypto::Sha256 sha_;
};

approvals::Digest baseline_digest(const Basis& basis) {
  Digester d;
  d.add("run-baseline");
  for (std::size_t i = 0; i < basis.items.size(); ++i) {
    d.add(std::to_string(basis.items[i])).add(std::to_string(basis.revisions[i]));
    const auto& decl = basis.declarations[i];
    d.add(decl ? decl->history_detail() + "|" + decl->project : "none");
  }
  d.add(basis.cwd.native()).add(basis.project ? basis.project->key : "");
  for (const auto& [name, hosts] : basis.provider_hosts) {
    d.add(name);
    for (const auto& h : hosts) d.add(h);
  }
  d.add(basis.binding.value_or("refused"));
  d.add(basis.admission ? std::to_string(*basis.admission) : "no admission");
  return d.finish();
}

// Where the routing sends a run: to the owner, or on its own through a remembered answer,
// a remembered pattern or the bouncer model.
enum class Route : std::uint8_t { Owner, Answer, Pattern, Bouncer };

// The project of the run's folder: its repository, or the folder itself.
access_once::ProjectOf project_finder() {
  return [](const std::filesystem::path& folder, const std::optional<std::string>& home) {
    return project::project_of(folder, home ? std::optional<std::filesystem::path>(*home) : std::nullopt);
  };
}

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

// Why the bouncer cannot be asked, or nothing when it is ready; asked once per run.
const std::optional<std::string>& readiness(Road& road) {
  if (!road.readiness) {
    if (!decide::current_bouncer(road.context)) {
      road.readiness.emplace(std::string("no bouncer is set."));
    } else {
      road.readiness.emplace(road.context.model_gate ? road.context.model_gate->before_model() : std::nullopt);
    }
  }
  return *road.readiness;
}

bool declared_production(const std::optional<vault::agents::Declaration>& d) {
  return d && d->environment == vault::agents::Environment::Production;
}

// Whether the owner's remembered answer for item `i` fits this run, and why not.
KnownItem known_item(const Road& road, std::size_t i, const std::optional<vault::answers::OwnerAnswer>& answer) {
  if (!answer) return {};
  const auto& facts = road.checked.facts[i];
  if (road.checked.authorizations[i].includes_value && !answer->includes_values) {
    return {false, "the earlier answer covers codes only, not the stored secret"};
  }
  if (facts.includes_code && !answer->includes_codes) return {false, "the earlier answer does not include one-time codes"};
  if (!road.kind_certain && (facts.production || facts.needs_certain_kind)) {
    return {false, "the rules are not certain of the kind of action"};
  }
  for (const auto& host : road.hosts) {
    const auto covers = [&](const std::vector<std::string>& patterns) {
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return host_matches(host, p); });
    };
    if (!covers(answer->hosts) && !covers(facts.hosts)) return {false, "the command goes to another host"};
  }
  return {true, std::nullopt};
}

// The request pattern is bound to what the command really runs: a refused evaluation
// binding gives no pattern, so a remembered "curl ..." cannot be pointed elsewhere.
std::optional<learning::RequestPattern> pattern_of(const Road& road) {
  if (road.cloud) return std::nullopt;  // nothing is remembered for a cloud run
  const auto bound = evaluation_binding::stored_form(road.binding);
  if (!bound) return std::nullopt;
  const auto& c = road.checked;
  learning::PatternInput in;
  in.project_dir = c.project ? c.project->root : c.cwd;
  in.cwd = c.cwd;
  in.cwd_rel = c.cwd_rel;
  in.items = c.items;
  in.declarations = c.model_declarations;
  in.extra = *bound;
  in.agent_id = c.agent.id;
  auto pattern = learning::request_pattern(road.request.run.command, in);
  if (pattern && c.project) pattern->project_dir = c.project->key;
  return pattern;
}

// A remembered answer names an item, a project and a kind, not a program: the kind was
// read from the command's words, which hold only for the program those words name. It
// stands only for a run whose program can be bound and is the one the system's own search
// path finds, so that a PATH of the run cannot point a remembered "curl" at another
// program; any other run counts as having no answer, and is offered none to remember.
bool answers_apply(const Road& road) {
  if (std::holds_alternative<evaluation_binding::Refused>(road.binding)) return false;
  const auto& run = road.request.run;
  if (run.command.empty()) return false;
  if (!run.path) return true;
  const auto given = evaluation_binding::resolved_program(run.command.front(), road.checked.cwd, run.path);
  return given && given == evaluation_binding::resolved_program(run.command.front(), road.checked.cwd, std::nullopt);
}

// What the vault remembers for the run; all of it is lost when another vault session
// opened since the checks.
void read_remembered(Road& road) {
  road.pattern = pattern_of(road);
  road.known.assign(road.checked.items.size(), KnownItem{});
  const auto client = decide::current_bouncer(road.context);
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  if (vault == nullptr || vault->epoch() != road.checked.vault_epoch) {
    road.pattern.reset();
    return;
  }
  road.state = learning::lookup(*vault, road.pattern, learning::now());
  road.models = shadow::models(*vault, client);
  if (const auto& project = road.checked.project; project && answers_apply(road)) {
    for (std::size_t i = 0; i < road.checked.items.size(); ++i) {
      auto answer = vault->answer_for(static_cast<std::int64_t>(road.checked.items[i]), project->key, road.kind,
                                      road.checked.facts[i].production);
      // A failed read counts as no answer.
      road.known[i] = known_item(road, i, answer ? *answer : std::nullopt);
    }
  }
  std::vector<std::int64_t> ids;
  for (const auto id : road.checked.items) ids.push_back(static_cast<std::int64_t>(id));
  if (auto values = vault->secret_values(ids)) road.values = std::move(*values);
  road.remote_brain = road.models->active && road.models->active->is_remote();
}

struct Routed {
  Route route = Route::Owner;
  RuleHit reason;
};

bool covers_host(const ItemFacts& item, const std::string& host) {
  return std::any_of(item.hosts.begin(), item.hosts.end(), [&](const std::string& p) { return host_matches(host, p); });
}

// The first rule that applies sends the run to the owner or lets it start on its own.
Routed route(Road& road) {
  const auto& c = road.checked;
  RunFacts facts{road.hosts, road.analysis.flags, road.kind, !road.task.empty(), road.remote_brain};
  RuleInputs in{&c, &facts, road.known, road.project_label()};
  const auto hits = hard_rules(in);
  if (road.cloud) {
    std::string text =
        "A cloud agent asks to run this through the node of this Mac. Every cloud run waits for you, and Tovrel "
        "remembers nothing for it.";
    for (const auto& h : hits) text += " " + h.text;
    return {Route::Owner, {std::move(text), ReasonKind::CloudAgent}};
  }
  if (!hits.empty()) {
    std::string text;
    for (const auto& h : hits) text += (text.empty() ? "" : " ") + h.text;
    return {Route::Owner, {text, hits.front().kind}};
  }
  if (const auto& not_ready = readiness(road)) {
    return {Route::Owner, {"No bouncer runs, so each run waits for you: " + *not_ready, ReasonKind::ModelUnavailable}};
  }
  if (!c.project) {
    return {Route::Owner,
            {"The folder is not a project (the root, the home folder, or a parent of it), so Tovrel remembers nothing "
             "there.",
             ReasonKind::NotProject}};
  }
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    if (!c.authorizations[i].declaration) {
      return {Route::Owner, {fmt::format("\"{}\" has no declaration.", c.facts[i].title), ReasonKind::MissingDeclaration}};
    }
  }
  const bool any_production = std::any_of(c.authorizations.begin(), c.authorizations.end(),
                                          [](const ItemAuthorization& a) { return declared_production(a.declaration); });
  const bool all_covered = std::all_of(road.known.begin(), road.known.end(), [](const KnownItem& k) { return k.covered; });
  if (!any_production && !c.items.empty() && all_covered) return {Route::Answer, {}};
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    if (road.known[i].unfit_reason) {
      return {Route::Owner,
              {fmt::format("Your answer for \"{}\" in {} for {} does not cover this run: {}.", c.facts[i].title,
                           road.project_label(), long_name(road.kind), *road.known[i].unfit_reason),
               ReasonKind::UnfitAnswer}};
    }
  }
  if (!road.hosts.empty()) {
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (road.known[i].covered) continue;
      for (const auto& host : road.hosts) {
        if (c.facts[i].hosts.empty() || !covers_host(c.facts[i], host)) {
          return {Route::Owner,
                  {fmt::format("The command goes to another host, {}, which is not a host of \"{}\". You decide whether "
                               "it may use this credential there.",
                               host, c.facts[i].title),
                   ReasonKind::ForeignHost}};
        }
      }
    }
  }
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    if (road.known[i].covered || !c.facts[i].project_mismatch) continue;
    return {Route::Owner,
            {fmt::format("\"{}\" is declared for the project \"{}\", not for {}.", c.facts[i].title,
                         *c.facts[i].project_mismatch, road.project_label()),
             ReasonKind::ForeignProject}};
  }
  if (road.state.matched && !any_production) return {Route::Pattern, {}};
  return {Route::Bouncer, {}};
}

// Asks the model on the bouncer route; its step may still send the run to the owner.
Routed ask_model(Road& road, Routed routed) {
  if (routed.route != Route::Bouncer) return routed;
  const auto& run = road.request.run;
  bouncer::BouncerRequest request;
  request.user_request = road.task;
  for (const auto& a : run.command) request.command += (request.command.empty() ? "" : " ") + a;
  request.purpose = std::string(text::trim_white_space(run.purpose));
  request.env_names = road.checked.env_names;
  request.cwd = (road.checked.project ? road.checked.project->root : road.checked.cwd).string();
  std::vector<SecretText> values;
  for (const auto& v : road.values) values.push_back(v.clone());
  const vault::usage::CommandMask mask(std::move(values));
  const auto clean = request.sanitized(road.checked.cwd, paths::home_dir(), &mask);
  const bool default_production = road.any_default_production();
  bouncer::VerdictResult verdict = std::unexpected(std::string("not asked"));
  if (road.models && road.models->active) {
    std::optional<bouncer::ShadowPin> pin;
    if (road.models->candidate) pin = road.models->candidate->pin;
    auto evaluation = road.models->active->evaluate_with_shadow(clean, pin);
    verdict = std::move(evaluation.main);
    road.verdict = verdict;
    if (road.models->candidate) {
      shadow::ShadowInput input{road.step_input(), default_production, road.state.task_match, true};
      road.shadow_call.emplace(
          shadow::begin(road.context.vault, road.checked.vault_epoch, road.models->candidate->id, evaluation.shadow, input));
    }
  }
  auto outcome = bouncer::model_step(verdict, road.step_input(), default_production, road.state.task_match);
  if (outcome.ask) return {Route::Owner, {std::move(outcome.text), outcome.reason}};
  return {Route::Bouncer, {std::move(outcome.text), ReasonKind::ModelAllowed}};
}

void prepare_line(Road& road, const Routed& routed) {
  road.route_taken = routed.route;
  std::string summary;
  RouteKind route_kind = RouteKind::Owner;
  switch (routed.route) {
    case Route::Owner:
      road.reason_kind = routed.reason.kind;
      summary = routed.reason.text;
      break;
    case Route::Answer:
      route_kind = RouteKind::Answer;
      road.reason_kind = ReasonKind::RememberedAnswer;
      road.decided_by = "Remembered answer";
      summary = fmt::format("Remembered answer of the owner: allow {} in \"{}\".", long_name(road.kind), road.project_text());
      break;
    case Route::Pattern:
      route_kind = RouteKind::Pattern;
      road.reason_kind = ReasonKind::RememberedPattern;
      road.decided_by = "Remembered pattern";
      summary = fmt::format("Remembered pattern allowed: {}.", road.state.display.value_or(""));
      break;
    case Route::Bouncer:
      route_kind = RouteKind::Bouncer;
      road.reason_kind = ReasonKind::ModelAllowed;
      road.decided_by = "Bouncer allowed";
      summary = routed.reason.text;
      break;
  }
  road.why = road.task_note + " " + summary;
  auto& event = road.attempt.event;
  event.route = route_kind;
  event.reason = road.reason_kind;
  event.verdict = routed.route == Route::Owner ? route_diagnostics::VerdictKind::Asked
                                               : route_diagnostics::VerdictKind::Allowed;
  event.inference_attempted = road.verdict.has_value();
  if (road.verdict && road.verdict->has_value()) {
    if (const auto p = (*road.verdict)->fact("task_match")) {
      using Bucket = route_diagnostics::TaskMatchBucket;
      event.task_match = *p < 0.5 ? Bucket::Below50 : *p < 0.8 ? Bucket::From50To79 : Bucket::AtLeast80;
    }
  }
  road.attempt.finish_route();
  auto& l = road.line;
  l = road.base_line();
  for (std::size_t i = 0; i < road.checked.items.size(); ++i) l.items.push_back({road.checked.items[i], road.checked.facts[i].title});
  l.project = road.project_text();
  l.action = std::string(vault::action_kind_text(road.kind));
  l.route = std::string(route_name(route_kind));
  l.reason = std::string(reason_name(road.reason_kind));
  l.headline = std::string(headline(road.reason_kind));
  const std::string message = road.request.run.codes.empty() ? summary : "This run includes one-time codes. " + summary;
  l.why = routed.route == Route::Pattern ? "Remembered pattern allowed." : message;
  l.flags = road.analysis.flags;
  l.task_source = std::string(road.task_origin());
  if (road.verdict && road.verdict->has_value()) {
    for (const auto& f : (*road.verdict)->answers) l.brain[f.name] = f.yes;
    l.brain_model = (*road.verdict)->model.value_or("");
  } else if (road.verdict) {
    l.brain_error = road.verdict->error();
  }
  l.default_source = road.any_default_production();
  l.hosts = road.hosts;
}

// The answers the owner may give; a remember option only where a remembered answer
// could later decide such a run on its own.
std::vector<approvals::AnswerKind> valid_answers(Road& road) {
  using Tag = approvals::AnswerKind::Tag;
  const auto& c = road.checked;
  if (road.cloud) return {{Tag::Once}};
  std::vector<approvals::AnswerKind> out = {{Tag::Once}, {Tag::NeverForAgent}, {Tag::AlwaysAskForAgent}, {Tag::Disconnect}};
  bool undeclared = false;
  bool unsure_kind = false;
  bool always_ask = false;
  bool production_or_unsure = false;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    undeclared = undeclared || !c.authorizations[i].declaration;
    unsure_kind = unsure_kind || c.facts[i].needs_certain_kind;
    always_ask = always_ask || c.facts[i].always_ask;
    production_or_unsure = production_or_unsure || c.facts[i].production || c.facts[i].needs_certain_kind;
  }
  RunFacts facts{road.hosts, road.analysis.flags, road.kind, !road.task.empty(), road.remote_brain};
  const bool possible = c.project && answers_apply(road) && !road.task.empty() && !undeclared && road.analysis.flags.empty() &&
                        !foreign_db_host(c.facts, facts) && !always_ask && (road.kind_certain || !production_or_unsure) &&
                        !readiness(road);
  if (possible) {
    bool uncovered_production = false;
    bool blocking = false;
    bool some_not_production = false;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const auto& f = c.facts[i];
      const auto& d = c.authorizations[i].declaration;
      uncovered_production = uncovered_production || (f.production && !road.known[i].covered);
      some_not_production = some_not_production || !f.production;
      const bool read_only = d && d->scope == vault::agents::Scope::ReadOnly;
      if (road.remote_brain) {
        blocking = blocking || f.production || declared_production(d);
      } else if (f.production) {
        blocking = blocking || !read_only;
      } else {
        blocking = blocking || (declared_production(d) && !read_only);
      }
    }
    if (!blocking) {
      out.push_back({uncovered_production ? Tag::Production : Tag::InProject, road.kind});
    } else if (some_not_production && !uncovered_production) {
      out.push_back({Tag::InProject, road.kind});
    }
  }
  if (undeclared || unsure_kind) out.push_back({Tag::CorrectEnvironment});
  return out;
}

// What the owner is asked about: the purpose, or for a fill the login, the page and who
// else can read it.
std::string what_text(const Road& road) {
  const std::string purpose(text::trim_white_space(road.request.run.purpose));
  if (road.fill == nullptr) return purpose;
  const auto& agent = road.checked.agent.name;
  const std::string item = road.checked.facts.empty() ? "credential" : road.checked.facts.front().title;
  const std::string readable =
      road.fill->unsafe_browser ? fmt::format(" {} can read this page through remote debugging.", agent) : "";
  return fmt::format("{} wants to fill {} on {} in the connected browser. {}{}", agent, item,
                     road.fill->page.host_text(), purpose, readable);
}

approvals::PendingRun pending_run(Road& road) {
  approvals::PendingRun run;
  run.agent = road.checked.agent.name;
  run.command = road.request.run.command;
  run.cwd = road.cloud ? "(the cloud agent, not on this Mac)" : road.checked.cwd.string();
  run.env_names = road.checked.env_names;
  run.purpose = what_text(road);
  run.user_request = road.task;
  run.request_source = road.task_source;
  run.agent_request = road.task_detail.value_or("");
  auto& q = run.question;
  q.item_ids = road.checked.items;
  q.project = road.checked.project;
  q.action = road.kind;
  bool always_ask = false;
  for (std::size_t i = 0; i < road.checked.items.size(); ++i) {
    const auto& f = road.checked.facts[i];
    const bool unconfirmed = f.needs_certain_kind || !road.checked.authorizations[i].declaration;
    const bool asks = f.always_ask || f.standing == vault::exceptions::Standing::AlwaysAsk;
    always_ask = always_ask || asks;
    q.items.push_back({road.checked.items[i], f.title, f.production, unconfirmed, asks});
    q.production = q.production || f.production;
  }
  q.why = road.line.why;
  q.headline = static_cast<std::uint8_t>(road.fill != nullptr ? ReasonKind::BrowserFill : road.reason_kind);
  q.valid_answers = valid_answers(road);
  if (!road.cloud && road.request.run.codes.empty() && !readiness(road)) {
    run.remember = road.state.offer(road.pattern, road.step_input(), always_ask);
  }
  return run;
}

std::string approval_text(approvals::Outcome outcome) {
  switch (outcome) {
    case approvals::Outcome::Approved: return "approved";
    case approvals::Outcome::ApprovedRemembered: return "approved_and_remembered";
    case approvals::Outcome::ApprovedFolderGrant: return "approved_and_granted";
    case approvals::Outcome::Denied: return "denied";
    case approvals::Outcome::TimedOut: return "timed_out";
    case approvals::Outcome::Ended: return "invalidated";
  }
  return "invalidated";
}

learning::LoggedRequest logged_request(const Road& road) {
  const auto& c = road.checked;
  learning::LoggedRequest r;
  r.agent_name = c.agent.name;
  r.user_request = road.task;
  r.command = road.request.run.command;
  r.purpose = std::string(text::trim_white_space(road.request.run.purpose));
  r.env_names = c.env_names;
  r.at = learning::now();
  r.agent_id = c.agent.id;
  r.pattern = road.pattern;
  r.task_match = road.state.task_match;
  r.project_dir = c.project ? c.project->root : c.cwd;
  r.cwd_rel = c.cwd_rel;
  r.items = c.items;
  r.declarations = c.model_declarations;
  r.rule_flags = road.analysis.flags;
  r.known_safe = road.analysis.known_safe;
  if (road.verdict && road.verdict->has_value()) r.reply = **road.verdict;
  r.source = road.task.empty()                ? vault::learning::UserRequestSource::None
             : road.task_origin() == "host" ? vault::learning::UserRequestSource::Host
                                            : vault::learning::UserRequestSource::Agent;
  return r;
}

// Stores the run's decision entry while the vault of the checks is open; an owner's
// denial also blocks the run's request pattern. The caller holds the vault lock.
void store_decision(vault::Vault& vault, Road& road, learning::RunOutcome outcome, std::optional<std::uint64_t> wait_ms) {
  if (!project::same_root(vault.path(), road.checked.vault_path)) return;
  vault::learning::DecisionContext context;
  context.wait_ms = wait_ms;
  context.request = road.request_kind();
  if (auto id = vault.record_decision_with(logged_request(road).entry(outcome, road.why), context)) road.decision_id = *id;
  if (outcome == learning::RunOutcome::Denied && road.pattern) {
    // A pattern the owner denied is never counted again; a failed block only loses that.
    (void)vault.block_pattern(road.pattern->key(), road.pattern->display, learning::now());
  }
}

void finish_shadow(Road& road, bool asked, shadow::OwnerDecision owner) {
  if (!road.shadow_call) return;
  auto call = std::move(*road.shadow_call);
  road.shadow_call.reset();
  std::move(call).finish(asked, owner);
}

learning::RunOutcome run_outcome(approvals::Outcome outcome) {
  switch (outcome) {
    case approvals::Outcome::Approved: return learning::RunOutcome::Approved;
    case approvals::Outcome::ApprovedRemembered: return learning::RunOutcome::ApprovedRemembered;
    case approvals::Outcome::ApprovedFolderGrant: return learning::RunOutcome::ApprovedGranted;
    case approvals::Outcome::Denied: return learning::RunOutcome::Denied;
    case approvals::Outcome::TimedOut:
    case approvals::Outcome::Ended: return learning::RunOutcome::NoAnswer;
  }
  return learning::RunOutcome::NoAnswer;
}

// The owner question; gives the refusal that ends the run, or nothing when approved.
std::optional<WireResponse> ask_owner(Road& road, const Basis& basis,
                                      std::optional<approvals::Classification>& classification) {
  const auto& checked = road.checked;
  std::optional<vault::waiting::WaitTicket> ticket;
  {
    auto guard = decide::lock(road.context.vault);
    if (auto* vault = road.context.vault->usable()) {
      vault::agents::NewActivity waiting;
      waiting.agent_id = static_cast<std::int64_t>(checked.agent.id);
      if (!checked.items.empty()) waiting.item_id = static_cast<std::int64_t>(checked.items.front());
      waiting.agent_name = checked.agent.name;
      waiting.operation = road.label;
      waiting.reason = std::string(text::trim_white_space(road.request.run.purpose));
      if (auto t = vault->start_wait(waiting)) ticket.emplace(std::move(*t));
    }
  }
  auto run = pending_run(road);
  const auto digest = request_digest(run);
  const auto slot = road.context.vault;
  const auto epoch = checked.vault_epoch;
  const auto cancel = road.cloud ? road.cloud->context.cancel : nullptr;
  const auto* admission = road.admission ? &*road.admission : nullptr;
  const approvals::StillValid still_valid = [slot, epoch, cancel, admission] {
    if (cancel && cancel->load()) return false;  // the node gave up on this cloud run
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    return vault != nullptr && vault->epoch() == epoch && (admission == nullptr || admission->live_in(*vault));
  };
  // An admitted run cannot wait longer than its admission holds.
  auto limit = std::chrono::duration_cast<approvals::Clock::duration>(road.context.question_timeout);
  if (admission != nullptr) limit = std::min(limit, std::chrono::duration_cast<approvals::Clock::duration>(admission->remaining()));
  const auto asked = Clock::now();
  auto outcome = road.context.approvals
                     ? road.context.approvals->wait_for_evaluation_question(std::move(run), checked.agent.id, digest,
                                                                            baseline_digest(basis), std::nullopt, limit,
                                                                            still_valid)
                     : approvals::WaitOutcome(approvals::Settled{});
  bool wait_ended = false;
  {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && ticket && project::same_root(vault->path(), checked.vault_path)) {
      wait_ended = vault->end_wait(*ticket).value_or(false);
    }
  }
  ticket.reset();

  if (admission != nullptr && !admission->live()) return vocab::refuse(vocab::kAdmissionExpired);
  if (!std::holds_alternative<approvals::Settled>(outcome) && admission != nullptr) {
    return vocab::refuse(vocab::kAdmissionCouldNotWait);
  }
  if (!std::holds_alternative<approvals::Settled>(outcome)) {
    const bool busy = std::holds_alternative<approvals::Busy>(outcome);
    const std::string message =
        busy ? "Another question of this agent waits for the owner in Tovrel (up to 5 minutes). Wait for that answer, then "
               "call again with the same request. The same request again joins the waiting question."
             : "A newer call with the same request took over the waiting question. The answer goes to that call.";
    road.log(busy ? "question_waiting" : "superseded", "question_waiting");
    if (wait_ended) {
      auto guard = decide::lock(road.context.vault);
      auto* vault = road.context.vault->usable();
      if (vault != nullptr && project::same_root(vault->path(), checked.vault_path)) {
        record(*vault, checked.agent, road.request, road.label, ActivityDecision::Deny, message);
        if (busy) {
          UseRecord use{&checked, &road.request, road.kind, vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule, "", std::nullopt};
          store_uses(*vault, use);
        }
      }
    }
    return refuse("question_waiting", message);
  }
  const auto& settled = std::get<approvals::Settled>(outcome);
  using approvals::Outcome;
  const bool approved = settled.outcome == Outcome::Approved || settled.outcome == Outcome::ApprovedRemembered ||
                        settled.outcome == Outcome::ApprovedFolderGrant;
  road.answered_on = answered_on_of(settled.channel, settled.answer_device);
  road.line.answered_on = road.answered_on;
  if (road.answered_on == "iPhone") road.decided_by = "Owner approved on the iPhone";
  if (approved && !road.cloud) road.remembered_choice = settled.project_choice;
  road.approved_remembered = settled.outcome == Outcome::ApprovedRemembered;
  road.log(approval_text(settled.outcome));
  {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && project::same_root(vault->path(), checked.vault_path)) {
      if (!settled.joined) {
        std::vector<std::int64_t> ids;
        for (const auto id : checked.items) ids.push_back(static_cast<std::int64_t>(id));
        (void)vault->record_interaction(vault::usage::InteractionKind::Question, road.label, ids);
      }
      const auto waited = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
      store_decision(*vault, road, run_outcome(settled.outcome), waited);
    }
  }
  const auto owner = approved ? shadow::OwnerDecision::Allow
                     : settled.outcome == Outcome::Denied ? shadow::OwnerDecision::Deny
                                                          : shadow::OwnerDecision::None;
  finish_shadow(road, true, owner);

  if (approved) {
    if (!road.cloud) classification = settled.classification;
    return std::nullopt;
  }
  std::string code;
  std::string text;
  vault::usage::UseOutcome use_outcome = vault::usage::UseOutcome::Refused;
  vault::usage::UseDecider decider = vault::usage::UseDecider::Rule;
  if (settled.outcome == Outcome::Denied) {
    code = "approval_denied";
    text = approvals::owner_refusal(settled.comment);
    use_outcome = vault::usage::UseOutcome::Denied;
    decider = vault::usage::UseDecider::Owner;
  } else if (settled.outcome == Outcome::TimedOut) {
    code = "approval_timeout";
    text = fmt::format("The owner did not decide in {} seconds.",
                       std::chrono::duration_cast<std::chrono::seconds>(road.context.question_timeout).count());
    use_outcome = vault::usage::UseOutcome::TimedOut;
    decider = vault::usage::UseDecider::Owner;
  } else {
    code = "approval_invalidated";
    text = std::string(kInvalidatedMessage);
  }
  // Both texts are sentences already; the joint text ends with one full stop.
  std::string message = text + " " + road.why;
  if (!message.ends_with(".")) message += ".";
  if (wait_ended) {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && project::same_root(vault->path(), checked.vault_path)) {
      record(*vault, checked.agent, road.request, road.label, ActivityDecision::Deny, message);
      UseRecord use{&checked, &road.request, road.kind, use_outcome, decider, road.answered_on, std::nullopt};
      store_uses(*vault, use);
    }
  }
  return refuse(code, message);
}

bool save_classification(vault::Vault& vault, const Checked& checked, const approvals::Classification& choice) {
  for (std::size_t i = 0; i < checked.items.size(); ++i) {
    if (!checked.facts[i].needs_certain_kind && checked.authorizations[i].declaration) continue;
    if (checked.items[i] != choice.item_id || choice.environment > 3) return false;
    return vault.set_declaration_environment(static_cast<std::int64_t>(choice.item_id),
                                             static_cast<vault::agents::Environment>(choice.environment))
        .has_value();
  }
  return false;
}

// What the run proxy reports into the answer; absent for a run without placeholders.
struct ProxyReport {
  StartedProxy::Finished finished;
  bool codes = false;
};

json::Json answer_object(const Road& road, const exec::RunOutput& output, const std::optional<ProxyReport>& proxy) {
  json::Json result = json::Json::object();
  result["decided_by"] = road.decided_by;
  result["exit_code"] = output.exit_code ? json::Json(*output.exit_code) : json::Json(nullptr);
  result["note"] = std::string(kMaskNote);
  if (proxy) {
    const auto& f = proxy->finished;
    result["network"] = network_report(f.only_proxy, f.events, f.counts.total(), proxy->codes, f.report);
    result["note"] = std::string(proxy->codes ? kCodesNote : kPlaceholderNote);
    result["placeholders"] = road.checked.placeholder_env_names;
  }
  if (road.remembered) result["remembered"] = *road.remembered;
  result["secrets_in_environment"] = road.checked.env_names;
  result["stderr"] = output.standard_error;
  result["stdout"] = output.standard_output;
  result["timed_out"] = output.timed_out;
  result["truncated"] = output.truncated;
  return result;
}

// A cloud run ends here: the node may release the approved bindings; nothing runs on this Mac.
WireResponse approve_cloud(Road& road, vault::Vault& vault) {
  const auto& c = road.checked;
  CloudApproval approval;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    (void)vault.record_run(static_cast<std::int64_t>(c.agent.id), static_cast<std::int64_t>(c.items[i]));
    approval.bindings.push_back(c.authorizations[i].binding);
    if (i < c.extra_bindings.size()) {
      approval.bindings.insert(approval.bindings.end(), c.extra_bindings[i].begin(), c.extra_bindings[i].end());
    }
  }
  (void)touch_cloud_agent(vault, static_cast<std::int64_t>(c.agent.id), unix_now());  // a stamp for the owner only
  approval.decided_by = road.decided_by;
  approval.answered_on = road.answered_on;
  approval.epoch = vault.epoch();
  if (road.approval != nullptr) *road.approval = std::move(approval);
  json::Json result = json::Json::object();
  result["would_run"] = true;
  result["decided_by"] = road.decided_by;
  return WireResponse::success(std::move(result));
}

// The run's proxy over the broker's HTTPS client (the platform's when it has none).
std::optional<StartedProxy> start_proxy(const Road& road, std::vector<proxy::ProxySecret> secrets, bool codes) {
  if (road.context.tls) {
    return StartedProxy::start(std::move(secrets), *road.context.tls, road.context.sandbox, codes, road.admission);
  }
  auto tls = http::TlsClient::build();
  if (!tls) return std::nullopt;
  return StartedProxy::start(std::move(secrets), *tls, road.context.sandbox, codes, road.admission);
}

// Final checks, secrets, command and answer; entered without the vault lock.
WireResponse run_allowed(Road& road, const Basis& basis, const std::optional<approvals::Classification>& classification) {
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  const bool owner_route = road.route_taken == Route::Owner;
  if (vault == nullptr) {
    if (owner_route) return refuse("approval_invalidated", std::string(kInvalidatedMessage));
    return decide::vault_locked();
  }
  auto agent = road.caller().agent(*vault, road.label);
  if (!agent) return agent.error();
  if (road.admission && !road.admission->live_in(*vault)) return vocab::refuse(vocab::kAdmissionExpired);
  if (vault->epoch() != road.checked.vault_epoch) {
    const auto& refusal = owner_route ? vocab::kRunInvalidated : vocab::kVaultLockedDuringCheck;
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, refusal.message);
    return vocab::refuse(refusal);
  }
  CheckInputs in{&road.request, &*agent, road.fill_site(), project_finder()};
  auto again = check_inner(*vault, in);
  if (!again) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, again.error().message);
    record_refused(*vault, *agent, road.request, again.error().code);
    return refuse(again.error().code, again.error().message);
  }
  const auto project_dir = again->project ? again->project->root : again->cwd;
  const auto binding = evaluation_binding::command_binding(road.request.run.command, again->cwd, project_dir,
                                                           road.kind_certain, road.request.run.path);
  if (!Basis::of(*again, binding, road.admission).same_as(basis)) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, kChangedMessage);
    UseRecord use{&*again, &road.request, road.kind, vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule, "", std::nullopt};
    store_uses(*vault, use);
    return refuse("authorization_changed", std::string(kChangedMessage));
  }
  road.checked = std::move(*again);
  if (classification && !save_classification(*vault, road.checked, *classification)) {
    return refuse("classification_failed", "Could not save the environment. Nothing ran.");
  }
  if (road.route_taken != Route::Owner) {
    const auto outcome = road.route_taken == Route::Answer    ? learning::RunOutcome::Answer
                         : road.route_taken == Route::Pattern ? learning::RunOutcome::Pattern
                                                              : learning::RunOutcome::Model;
    store_decision(*vault, road, outcome, std::nullopt);
  }
  if (road.route_taken == Route::Pattern) {
    // The count of uses is shown to the owner only; a failed count changes no decision.
    (void)vault->record_pattern_use(static_cast<std::uint64_t>(road.state.pattern_id), learning::now());
  }
  if (road.remembered_choice && answers_apply(road)) {
    auto saved = save_answer(*vault, road.checked, *road.remembered_choice, road.answered_on, road.hosts);
    if (!saved) {
      record(*vault, road.checked.agent, road.request, road.label, ActivityDecision::Deny, saved.error());
      UseRecord refused{&road.checked, &road.request, road.kind, vault::usage::UseOutcome::Refused,
                        vault::usage::UseDecider::Rule, "", std::nullopt};
      store_uses(*vault, refused);
      return refuse("answer_failed", saved.error());
    }
    if (*saved > 0 && road.decided_by != "Owner approved on the iPhone") {
      road.decided_by = "Owner approved and remembered the answer";
    }
    if (*saved > 0) {
      const auto& choice = *road.remembered_choice;
      road.remembered = fmt::format(
          "The owner allowed {} with these credentials in \"{}\". Later uses there of this kind may start without "
          "asking.{}",
          long_name(choice.action), choice.project.label,
          choice.production ? " This includes production for this kind of action only." : "");
    }
  }
  if (road.approved_remembered && road.request.run.codes.empty() && road.pattern) {
    learning::remember(*vault, *road.pattern, learning::now());
  }
  const auto decider = road.route_taken == Route::Answer    ? vault::usage::UseDecider::Answer
                       : road.route_taken == Route::Pattern ? vault::usage::UseDecider::Pattern
                       : road.route_taken == Route::Bouncer ? vault::usage::UseDecider::Bouncer
                                                            : vault::usage::UseDecider::Owner;
  UseRecord use{&road.checked, &road.request, road.kind, vault::usage::UseOutcome::Allowed, decider, road.answered_on,
                road.decision_id};
  store_uses(*vault, use);
  std::vector<std::int64_t> ids;
  for (const auto id : road.checked.items) ids.push_back(static_cast<std::int64_t>(id));
  corrections::consider_items(*vault, ids);
  if (vault->is_locked()) return decide::vault_locked();

  if (road.cloud) return approve_cloud(road, *vault);

  if (road.fill != nullptr) {
    // The values go to the tab, never to the agent; the extension's report says what was filled.
    auto delivered = road.fill->deliver(*vault, road.context.vault);
    const bool handed = delivered.ok && delivered.result && delivered.result->is_object() &&
                        delivered.result->value("status", "") == "waiting";
    record(*vault, road.checked.agent, road.request, road.label, handed ? ActivityDecision::Allow : ActivityDecision::Deny,
           "Browser fill delivery requested; extension acknowledgement determines completion.");
    return delivered;
  }
  auto secrets = read_secrets(*vault, road.request.run.items, road.request.run.codes);
  if (!secrets) {
    record(*vault, road.checked.agent, road.request, road.label, ActivityDecision::Deny, secrets.error().message);
    return refuse(secrets.error().code, secrets.error().message);
  }
  for (const auto id : road.checked.items) (void)vault->record_run(static_cast<std::int64_t>(road.checked.agent.id), static_cast<std::int64_t>(id));
  guard.unlock();

  const bool codes = !secrets->codes.empty();
  std::optional<StartedProxy> proxy;
  if (!secrets->proxy.empty()) {
    proxy = start_proxy(road, std::move(secrets->proxy), codes);
    if (!proxy) {
      record_locked(road.context.vault, road.checked, road.request, road.label, ActivityDecision::Error,
                    std::string(kProxyFailed));
      return refuse("proxy_failed", std::string(kProxyFailed));
    }
  }

  exec::RunInputs inputs;
  inputs.command = road.request.run.command;
  inputs.cwd = road.checked.cwd;
  inputs.path = road.request.run.path;
  inputs.secrets = std::move(secrets->environment);
  inputs.masks = std::move(secrets->masks);
  inputs.codes = std::move(secrets->codes);
  inputs.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(road.context.run_timeout);
  inputs.start = road.admission ? spawn_admitted(road.context.vault, *road.admission)
                                : spawn_in_session(road.context.vault, road.checked.vault_epoch);
  if (proxy) inputs.network = proxy->child_network();
  auto output = exec::run_with_codes_spawn(std::move(inputs));
  std::optional<ProxyReport> report;
  if (proxy) {
    report.emplace(ProxyReport{std::move(*proxy).finish(), codes});
    proxy.reset();
  }
  const std::string summary = report ? proxy_summary(report->finished.counts) : "";
  if (!output) {
    const std::string message =
        exec::sandbox_refusal(output.error()).value_or("The command did not start. Check the program name and PATH.");
    record_locked(road.context.vault, road.checked, road.request, road.label, ActivityDecision::Error, message);
    return refuse("start_failed", message);
  }
  const std::string why = road.why.ends_with(".") ? road.why.substr(0, road.why.size() - 1) : road.why;
  const std::string exit_text = output->exit_code ? std::to_string(*output->exit_code) : "none";
  const std::string message =
      output->timed_out
          ? fmt::format("{}. The run timed out and was stopped. Directory: {}. {}.", road.decided_by, road.checked.cwd.string(), why)
          : fmt::format("{}. Exit code {}. Directory: {}. {}.{}", road.decided_by, exit_text, road.checked.cwd.string(), why,
                        summary);
  record_locked(road.context.vault, road.checked, road.request, road.label,
                output->timed_out ? ActivityDecision::Error : ActivityDecision::Allow, message);
  return WireResponse::success(answer_object(road, *output, report));
}

// The whole road of one run: checks, routing, the owner when needed, and the run or the fill.
WireResponse decide_and_run(Road& road) {
  if (auto refused = first_checks(road)) return *refused;
  analyse(road);
  if (auto refused = admit(road)) return *refused;
  read_remembered(road);
  prepare_line(road, ask_model(road, route(road)));
  const Basis basis = Basis::of(road.checked, road.binding, road.admission);
  std::optional<approvals::Classification> classification;
  if (road.route_taken == Route::Owner) {
    if (auto ended = ask_owner(road, basis, classification)) return *ended;
  } else {
    road.log("allowed");
    finish_shadow(road, false, shadow::OwnerDecision::None);
  }
  return run_allowed(road, basis, classification);
}

}  // namespace

approvals::Digest request_digest(const approvals::PendingRun& run) {
  Digester d;
  d.add("run-request").add(run.agent).add(run.cwd).add(run.purpose).add(run.user_request);
  for (const auto& a : run.command) d.add(a);
  for (const auto id : run.question.item_ids) d.add(std::to_string(id));
  return d.finish();
}

WireResponse run_inner(const decide::BrokerContext& context, const SecretText& caller, const RunRequest& request,
                       std::optional<CloudEvaluation> cloud, std::optional<CloudApproval>* approval) {
  Road road(context, caller, request);
  road.cloud = std::move(cloud);
  road.approval = approval;
  return decide_and_run(road);
}

std::expected<CloudApproval, agent::wire::WireError> evaluate_cloud(const decide::BrokerContext& context,
                                                                   std::int64_t agent_id, const CloudRun& run,
                                                                   CloudContext run_context) {
  RunRequest request;
  request.run.items = run.items;
  request.run.command = run.command;
  request.run.cwd = "/";
  request.run.purpose = run.purpose;
  request.run.user_request = run.user_request;
  std::optional<CloudApproval> approval;
  const SecretText no_token;
  auto answer = run_inner(context, no_token, request, CloudEvaluation{agent_id, std::move(run_context)}, &approval);
  if (answer.ok) {
    if (!approval) return std::unexpected(agent::wire::WireError{"broker_error", "The broker did not decide this cloud run."});
    return std::move(*approval);
  }
  if (answer.error) return std::unexpected(*answer.error);
  return std::unexpected(agent::wire::WireError{"broker_error", "The broker refused this cloud run."});
}

WireResponse fill_browser(const decide::BrokerContext& context, const SecretText& token,
                          const FillRunRequest& request, browser_fill::Fill& fill) {
  RunRequest run;
  run.run.items = request.items;
  run.run.codes = request.codes;
  run.run.command = request.command;
  run.run.cwd = request.cwd;
  run.run.purpose = request.purpose;
  run.run.user_request = request.user_request;
  run.host_session = request.host_session;
  Road road(context, token, run, &fill);
  return decide_and_run(road);
}

}  // namespace tovrel::broker::run
