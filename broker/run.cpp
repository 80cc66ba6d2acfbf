// The run road of one agent command: the first checks under the vault lock, the command
// analysis and routing, the owner question through the approval queue, the final checks
// under the vault lock, the secrets, the command, and the masked answer.
//
// This build has no bouncer model client, no remembered answers or request patterns and
// no run proxy: every run that passes the checks waits for the owner ("No bouncer runs,
// so each run waits for you"), no answer offers to remember, and a variable delivered as
// a placeholder is refused rather than handed out as its real value.
#include "broker/run.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "broker/action_kind/certainty.hpp"
#include "broker/action_kind/classify.hpp"
#include "broker/corrections.hpp"
#include "broker/evaluation_binding.hpp"
#include "broker/exec.hpp"
#include "broker/packs/rule_set.hpp"
#include "broker/run_check.hpp"
#include "broker/run_reason.hpp"
#include "broker/run_question.hpp"
#include "broker/run_records.hpp"
#include "broker/run_request.hpp"
#include "broker/run_rules.hpp"
#include "broker/run_secrets.hpp"
#include "broker/run_session.hpp"
#include "broker/shell_risk/analysis.hpp"
#include "broker/shell_risk/injection.hpp"
#include "common/crypto.hpp"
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

// Used when the approval outlived the vault session it was given for: the question was ended, no
// usable vault is there at the final checks, or the epoch moved.
constexpr std::string_view kInvalidatedMessage =
    "The vault was locked, or Tovrel stopped, before the run started. The approval is not valid. Send the request "
    "again after the owner unlocks the vault.";
constexpr std::string_view kChangedMessage =
    "The credential or its access changed while Tovrel checked this run. Send the request again.";
constexpr std::string_view kMaskNote = "Secret values in the output are replaced with [tovrel:NAME].";

WireResponse refuse(std::string_view code, std::string message) { return WireResponse::failure(code, std::move(message)); }

// A system clock set before 1970 gives 0, since a negative count cast to unsigned would become a
// huge time.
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
  // The first three lists run in parallel: position i is the same credential in each, and
  // baseline_digest indexes them together.
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> revisions;
  std::vector<std::optional<vault::agents::Declaration>> declarations;
  std::filesystem::path cwd;
  std::optional<project::Project> project;
  std::vector<std::pair<std::string, std::vector<std::string>>> provider_hosts;
  // Empty when the command binding has no stored form; baseline_digest then writes "refused" in
  // its place.
  std::optional<std::string> binding;

  // Called once with the first checks and once with the final checks. Both sides must come from
  // this one function, or same_as would see a change where there is none.
  static Basis of(const Checked& checked, const evaluation_binding::CommandBinding& binding) {
    Basis b;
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
  // Order counts: the same credentials in another order are a change. The folder is compared
  // through same_root instead of by its text, and two missing projects are equal while one missing
  // project is not.
  bool same_as(const Basis& o) const {
    const bool same_project = project.has_value() == o.project.has_value() && (!project || *project == *o.project);
    return items == o.items && revisions == o.revisions && declarations == o.declarations &&
           project::same_root(cwd, o.cwd) && same_project && provider_hosts == o.provider_hosts && binding == o.binding;
  }
};

// A digest over length-prefixed texts.
class Digester {
 public:
  // The length goes in front of each text so that moved borders change the digest: "ab", "c"
  // hashes as 2 ab 1 c, but "a", "bc" as 1 a 2 bc. It is written as eight bytes, low byte first,
  // whatever the byte order of the machine.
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

// Covers the fields that Basis::same_as compares and goes to the approval queue with the question.
// A field added to Basis belongs in both places. The leading tag keeps this digest apart from that
// of request_digest.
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
  return d.finish();
}

// The state of one run, filled in step by step: first_checks sets the label and the checks,
// analyse the task, kind, hosts and binding, prepare_line the log line, ask_owner the answer.
// Later steps read what earlier ones wrote, so the order in run_inner matters. Context, token and
// request are held by reference and must outlive the object.
struct Road {
  Road(const decide::BrokerContext& c, const SecretText& t, const RunRequest& r) : context(c), token(t), request(r) {}

  const decide::BrokerContext& context;
  const SecretText& token;
  const RunRequest& request;
  Clock::time_point started = Clock::now();
  std::string label;
  Checked checked;
  shell_risk::Analysis analysis;
  std::string task;
  vault::ActionKind kind = vault::ActionKind::Read;
  bool kind_certain = false;
  std::vector<std::string> hosts;
  evaluation_binding::CommandBinding binding = evaluation_binding::Refused{""};
  decision_log::Line line;
  std::string why;
  std::string decided_by = "Owner approved";
  std::string answered_on;

  std::string project_label() const { return checked.project ? "\"" + checked.project->label + "\"" : "this folder"; }

  // Takes the agent name from the checks, which are still empty when the first checks refuse;
  // refused_by_checks therefore sets the name itself.
  decision_log::Line base_line() const {
    decision_log::Line l;
    l.at = unix_now();
    l.request = "run";
    l.agent = checked.agent.name;
    return l;
  }

  // Works on a copy, so the prepared line stays as it was. The time counts from the creation of
  // the Road and so includes the wait for the owner.
  void log(std::string outcome, std::string code = "") {
    decision_log::Line l = line;
    l.outcome = std::move(outcome);
    l.code = std::move(code);
    l.millis = millis_since(started);
    log_decision(context.vault, checked.items, std::move(l));
  }

  std::string project_text() const { return checked.project ? checked.project->label : ""; }
};

// Runs while first_checks still holds the vault lock, which is why it takes the vault directly and
// doesn't lock again. The two records are made in any case, the decision log line only when a log
// target is set.
WireResponse refused_by_checks(Road& road, vault::Vault& vault, const vault::agents::AgentSummary& agent,
                               const Refusal& refusal) {
  record(vault, agent, road.request, road.label, ActivityDecision::Deny, refusal.message);
  record_refused(vault, agent, road.request, refusal.code);
  if (decision_log::target()) {
    decision_log::Line l = road.base_line();
    l.agent = agent.name;
    // The titles stay empty, because refused checks give no facts about the credentials.
    for (const auto id : all_items(road.request)) l.items.push_back({id, ""});
    l.route = std::string(route_name(RouteKind::Refused));
    l.reason = std::string(reason_name(ReasonKind::AccessCheck));
    l.headline = std::string(headline(ReasonKind::AccessCheck));
    std::vector<std::int64_t> ids;
    for (const auto id : all_items(road.request)) ids.push_back(static_cast<std::int64_t>(id));
    // The reason enters the log only after it has passed a mask built from the secret values. When
    // these can't be read, the field stays empty and the rest of the line is still written.
    if (auto values = vault.secret_values(ids)) {
      const vault::usage::CommandMask mask(std::move(*values));
      l.why = mask.summary(refusal.message, decision_log::kLongText);
    }
    l.outcome = "refused";
    l.code = refusal.code;
    l.millis = millis_since(road.started);
    (void)decision_log::append_to(*decision_log::target(), l);
  }
  return refuse(refusal.code, refusal.message);
}

// Steps under the first hold of the vault lock: label, caller, access checks.
std::optional<WireResponse> first_checks(Road& road) {
  // Held until the function returns, so the label, the caller and the access checks all see one
  // state of the vault. The analysis that follows runs without the lock.
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  if (vault == nullptr) return decide::vault_locked();
  road.label = label_of(road.request, *vault, label_text(road.request));
  Caller caller{Caller::AgentToken{&road.token}};
  auto agent = caller.agent(*vault, road.label);
  // There is no known agent to put a record under, so the error goes back as it is.
  if (!agent) return agent.error();
  CheckInputs in{&road.request, &*agent, nullptr, {}};
  auto checked = check_inner(*vault, in);
  if (!checked) return refused_by_checks(road, *vault, *agent, checked.error());
  road.checked = std::move(*checked);
  return std::nullopt;
}

// The order is fixed: the injection check changes the analysis, the classification reads the
// changed analysis, and the binding needs to know whether the kind is certain.
void analyse(Road& road) {
  const auto& run = road.request.run;
  const auto rules = packs::active();
  road.analysis = shell_risk::analyze_with_providers(*rules, run.command, run.purpose, road.checked.env_names,
                                                     road.checked.provider_hosts);
  // The agent's own statement of the user's request: nothing here verifies it.
  road.task = std::string(text::trim_white_space(run.user_request.value_or("")));
  // Looks at the stated task and at each argument on its own, so a phrase spread over two
  // arguments isn't joined here.
  bool injection = shell_risk::has_injection(road.task);
  for (const auto& a : run.command) injection = injection || shell_risk::has_injection(a);
  auto& flags = road.analysis.flags;
  // Adds the flag at most once and keeps the list sorted. The two marks are cleared here, before
  // the classification below, so a command with such a phrase isn't classified as harmless.
  if (injection && std::find(flags.begin(), flags.end(), "injection_phrase") == flags.end()) {
    flags.emplace_back("injection_phrase");
    std::sort(flags.begin(), flags.end());
    road.analysis.known_safe = false;
    road.analysis.read_only = false;
  }
  // classify gives a kind for each command, while classify_certain may give none. The second
  // result is kept as a plain yes or no, because run_allowed needs it again to rebuild the
  // binding.
  road.kind = stored_kind(action_kind::classify(run.command, road.analysis));
  road.kind_certain = action_kind::classify_certain(run.command, road.analysis).has_value();
  road.hosts = run_hosts(run.command);
  // Without a project the working folder takes its place. run_allowed chooses the folder in the
  // same way; if the two differed, the final comparison could report a change that didn't happen.
  const auto project_dir = road.checked.project ? road.checked.project->root : road.checked.cwd;
  road.binding = evaluation_binding::command_binding(run.command, road.checked.cwd, project_dir, road.kind_certain, run.path);
  // The flag goes away when uncovered_host finds nothing for these credentials and hosts. This has
  // to come before route, which copies the flags into its facts.
  if (std::find(flags.begin(), flags.end(), "db_host_from_command") != flags.end() &&
      !uncovered_host(road.checked.facts, road.hosts)) {
    std::erase(flags, "db_host_from_command");
  }
}

// The reason the run goes to the owner. Without a model to ask, that is every run.
RuleHit route(Road& road) {
  RunFacts facts{road.hosts, road.analysis.flags, road.kind, !road.task.empty(), false};
  // One default entry for each credential, with nothing filled in.
  const std::vector<KnownItem> known(road.checked.items.size());
  RuleInputs in{&road.checked, &facts, known, road.project_label()};
  const auto hits = hard_rules(in);
  if (!hits.empty()) {
    std::string text;
    // The texts of all hits are joined with spaces, but the kind comes from the first hit alone.
    // The order that hard_rules gives therefore decides the headline the owner sees.
    for (const auto& h : hits) text += (text.empty() ? "" : " ") + h.text;
    return {text, hits.front().kind};
  }
  // This only picks the wording; the kind is the same either way. Without a bouncer the text ends
  // in "no bouncer is set."; with one it ends in what the gate reports, or in "not checked" when
  // the gate is missing or has nothing to report.
  const bool has_bouncer = decide::current_bouncer(road.context).has_value();
  std::string readiness = "no bouncer is set.";
  if (has_bouncer) {
    const auto before = road.context.model_gate ? road.context.model_gate->before_model() : std::nullopt;
    readiness = before.value_or("not checked");
  }
  return {"No bouncer runs, so each run waits for you: " + readiness, ReasonKind::ModelUnavailable};
}

// Fills the log line once, before the question, so that each later log entry carries the same
// facts. The reason is kept twice: road.why has it alone, for the activity text, and the line's
// copy also mentions one-time codes.
void prepare_line(Road& road, const RuleHit& reason) {
  road.why = reason.text;
  auto& l = road.line;
  l = road.base_line();
  for (std::size_t i = 0; i < road.checked.items.size(); ++i) l.items.push_back({road.checked.items[i], road.checked.facts[i].title});
  l.project = road.project_text();
  l.action = std::string(vault::action_kind_text(road.kind));
  l.route = std::string(route_name(RouteKind::Owner));
  l.reason = std::string(reason_name(reason.kind));
  l.headline = std::string(headline(reason.kind));
  l.why = road.request.run.codes.empty() ? reason.text : "This run includes one-time codes. " + reason.text;
  l.flags = road.analysis.flags;
  l.task_source = road.task.empty() ? "none" : "agent";
  // One credential with a default production environment is enough to set this for the whole run.
  l.default_source = std::any_of(road.checked.facts.begin(), road.checked.facts.end(),
                                 [](const ItemFacts& f) { return f.default_production; });
  l.hosts = road.hosts;
}

// Builds the question from the stored state alone, so it needs no vault lock.
approvals::PendingRun pending_run(const Road& road, const RuleHit& reason) {
  approvals::PendingRun run;
  run.agent = road.checked.agent.name;
  run.command = road.request.run.command;
  run.cwd = road.checked.cwd.string();
  run.env_names = road.checked.env_names;
  run.purpose = std::string(text::trim_white_space(road.request.run.purpose));
  run.user_request = road.task;
  run.request_source = road.task.empty() ? "" : "from the agent";
  auto& q = run.question;
  q.item_ids = road.checked.items;
  q.project = road.checked.project;
  q.action = road.kind;
  bool needs_environment = false;
  for (std::size_t i = 0; i < road.checked.items.size(); ++i) {
    const auto& f = road.checked.facts[i];
    // The same test as in save_classification, turned round. The two must agree, or the owner
    // could be offered a choice that can't be saved afterwards.
    const bool unconfirmed = f.needs_certain_kind || !road.checked.authorizations[i].declaration;
    needs_environment = needs_environment || unconfirmed;
    q.items.push_back({road.checked.items[i], f.title, f.production, unconfirmed,
                       f.always_ask || f.standing == vault::exceptions::Standing::AlwaysAsk});
    // A single production credential marks the whole question as production.
    q.production = q.production || f.production;
  }
  // Takes the text of the log line instead of the bare reason, so the owner also reads that
  // one-time codes are included.
  q.why = road.line.why;
  q.headline = static_cast<std::uint8_t>(reason.kind);
  // Remembering needs a ready bouncer, so no remember option is offered here.
  q.valid_answers = {{approvals::AnswerKind::Tag::Once}, {approvals::AnswerKind::Tag::NeverForAgent},
                     {approvals::AnswerKind::Tag::AlwaysAskForAgent}, {approvals::AnswerKind::Tag::Disconnect}};
  // Offered only when at least one credential is unconfirmed; otherwise save_classification would
  // find nothing to set and return false.
  if (needs_environment) q.valid_answers.push_back({approvals::AnswerKind::Tag::CorrectEnvironment});
  return run;
}

// Gives the outcome names of the decision log. The switch has no default, so a compiler can warn
// about a new outcome; the last return covers a value outside the enum.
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

// The owner question; gives the refusal that ends the run, or nothing when approved.
std::optional<WireResponse> ask_owner(Road& road, const RuleHit& reason, const Basis& basis,
                                      std::optional<approvals::Classification>& classification) {
  const auto& checked = road.checked;
  // Stays empty when the vault is not usable or the wait can't be recorded. The question is asked
  // all the same, but then wait_ended stays false and the refusals below write no activity.
  std::optional<vault::waiting::WaitTicket> ticket;
  {
    // The lock lives only in this block. Holding it during the wait would block the rest of the
    // broker for minutes, and still_valid takes the same lock.
    auto guard = decide::lock(road.context.vault);
    if (auto* vault = road.context.vault->usable()) {
      vault::agents::NewActivity waiting;
      waiting.agent_id = static_cast<std::int64_t>(checked.agent.id);
      // An activity row has room for one credential, so the first one stands for the run.
      if (!checked.items.empty()) waiting.item_id = static_cast<std::int64_t>(checked.items.front());
      waiting.agent_name = checked.agent.name;
      waiting.operation = road.label;
      waiting.reason = std::string(text::trim_white_space(road.request.run.purpose));
      if (auto t = vault->start_wait(waiting)) ticket.emplace(std::move(*t));
    }
  }
  auto run = pending_run(road, reason);
  // Must be taken here, because the question is moved into the queue below.
  const auto digest = request_digest(run);
  const auto slot = road.context.vault;
  const auto epoch = checked.vault_epoch;
  // An approval counts only while the vault is usable and still has the epoch of the first checks.
  // Slot and epoch are captured by value, so the check doesn't depend on the Road.
  const approvals::StillValid still_valid = [slot, epoch] {
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    return vault != nullptr && vault->epoch() == epoch;
  };
  const auto asked = Clock::now();
  auto outcome = road.context.approvals
                     ? road.context.approvals->wait_for_evaluation_question(
                           std::move(run), checked.agent.id, digest, baseline_digest(basis), std::nullopt,
                           std::chrono::duration_cast<approvals::Clock::duration>(road.context.question_timeout), still_valid)
                     : approvals::WaitOutcome(approvals::Settled{});
  // True only when this call closed its own waiting entry. The refusal records below depend on it.
  // The path is compared because another vault may have been opened during the wait.
  bool wait_ended = false;
  {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && ticket && project::same_root(vault->path(), checked.vault_path)) {
      wait_ended = vault->end_wait(*ticket).value_or(false);
    }
  }
  ticket.reset();

  // No decision was made for this call. Both cases answer with the same code and differ in the
  // message and in the logged outcome.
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
        // Only the busy case counts as a refused use. A superseded request lives on in the newer
        // call, which gets the answer.
        if (busy) {
          UseRecord use{&checked, &road.request, road.kind, vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule, "", std::nullopt};
          store_uses(*vault, use);
        }
      }
    }
    return refuse("question_waiting", message);
  }
  const auto& settled = std::get<approvals::Settled>(outcome);
  (void)asked;
  // Set before the log call below, so that the line already names where the answer came from.
  road.answered_on = answered_on_of(settled.channel, settled.answer_device);
  road.line.answered_on = road.answered_on;
  if (road.answered_on == "iPhone") road.decided_by = "Owner approved on the iPhone";
  road.log(approval_text(settled.outcome));
  // Several calls can share one question. Only the call that didn't join records the interaction,
  // so one answer isn't counted twice.
  if (!settled.joined) {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && project::same_root(vault->path(), checked.vault_path)) {
      std::vector<std::int64_t> ids;
      for (const auto id : checked.items) ids.push_back(static_cast<std::int64_t>(id));
      (void)vault->record_interaction(vault::usage::InteractionKind::Question, road.label, ids);
    }
  }

  using approvals::Outcome;
  if (settled.outcome == Outcome::Approved || settled.outcome == Outcome::ApprovedRemembered ||
      settled.outcome == Outcome::ApprovedFolderGrant) {
    // Only handed on. Saving it here would change the declaration before run_allowed has compared
    // it with the basis.
    classification = settled.classification;
    return std::nullopt;
  }
  std::string code;
  std::string text;
  // These defaults stand for an ended question, which no owner decided. A denial and a timeout
  // replace both of them.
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
  // Needed when the reason has no full stop of its own, as in "so each run waits for you: not
  // checked".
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

// Saves the owner's choice for the first unconfirmed credential, and the choice must name that
// one. With item 4 confirmed and item 7 not, the loop skips 4 and accepts a choice for 7; a choice
// for 4 gives false. It also gives false when no item is unconfirmed. The range test comes before
// the cast to the enum, so a number above 3 is never cast.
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

json::Json answer_object(const Road& road, const exec::RunOutput& output) {
  json::Json result = json::Json::object();
  result["decided_by"] = road.decided_by;
  // Null when the command has no exit code, so the agent can tell this from an exit code of 0.
  result["exit_code"] = output.exit_code ? json::Json(*output.exit_code) : json::Json(nullptr);
  result["note"] = std::string(kMaskNote);
  // The names of the variables only, so the agent learns which ones were set and not what they
  // held.
  result["secrets_in_environment"] = road.checked.env_names;
  result["stderr"] = output.standard_error;
  result["stdout"] = output.standard_output;
  result["timed_out"] = output.timed_out;
  result["truncated"] = output.truncated;
  return result;
}

// Final checks, secrets, command and answer; entered without the vault lock.
WireResponse run_allowed(Road& road, const Basis& basis, const std::optional<approvals::Classification>& classification) {
  // One hold of the lock spans the repeated checks and the reading of the secrets, so the state
  // that was checked is the state the secrets come from.
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  if (vault == nullptr) return refuse("approval_invalidated", std::string(kInvalidatedMessage));
  // The token is looked up again, since the agent's access may have ended while the owner was
  // deciding.
  Caller caller{Caller::AgentToken{&road.token}};
  auto agent = caller.agent(*vault, road.label);
  if (!agent) return agent.error();
  // A usable vault isn't enough: it may have been locked and opened again during the wait. The
  // epoch shows this.
  if (vault->epoch() != road.checked.vault_epoch) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, kInvalidatedMessage);
    return refuse("approval_invalidated", std::string(kInvalidatedMessage));
  }
  CheckInputs in{&road.request, &*agent, nullptr, {}};
  auto again = check_inner(*vault, in);
  if (!again) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, again.error().message);
    record_refused(*vault, *agent, road.request, again.error().code);
    return refuse(again.error().code, again.error().message);
  }
  // Built from the fresh folder and project, but with the certainty found by the first analysis,
  // so both bindings rest on the same view of the command.
  const auto project_dir = again->project ? again->project->root : again->cwd;
  const auto binding = evaluation_binding::command_binding(road.request.run.command, again->cwd, project_dir,
                                                           road.kind_certain, road.request.run.path);
  // The owner approved the earlier basis. If access, folder, project, hosts or binding differ now,
  // the answer was given for something else and nothing runs.
  if (!Basis::of(*again, binding).same_as(basis)) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, kChangedMessage);
    UseRecord use{&*again, &road.request, road.kind, vault::usage::UseOutcome::Refused, vault::usage::UseDecider::Rule, "", std::nullopt};
    store_uses(*vault, use);
    return refuse("authorization_changed", std::string(kChangedMessage));
  }
  // From here on the fresh checks count. The use record above points at the new result instead,
  // because the move has not happened there yet.
  road.checked = std::move(*again);
  // Must follow the comparison: the declaration is part of the basis, so saving it earlier would
  // make an approved run look changed.
  if (classification && !save_classification(*vault, road.checked, *classification)) {
    return refuse("classification_failed", "Could not save the environment. Nothing ran.");
  }
  // Stored before the secrets are read, so the approved use is on record even if the command then
  // fails to start.
  UseRecord use{&road.checked, &road.request, road.kind, vault::usage::UseOutcome::Allowed, vault::usage::UseDecider::Owner,
                road.answered_on, std::nullopt};
  store_uses(*vault, use);
  std::vector<std::int64_t> ids;
  for (const auto id : road.checked.items) ids.push_back(static_cast<std::int64_t>(id));
  corrections::consider_items(*vault, ids);
  // Asked once more after the writes above and before any secret is read.
  if (vault->is_locked()) return decide::vault_locked();

  auto secrets = read_secrets(*vault, road.request.run.items, road.request.run.codes);
  if (!secrets) {
    record(*vault, road.checked.agent, road.request, road.label, ActivityDecision::Deny, secrets.error().message);
    return refuse(secrets.error().code, secrets.error().message);
  }
  // Counts a run for each credential, and only after all secrets were read.
  for (const auto id : road.checked.items) (void)vault->record_run(static_cast<std::int64_t>(road.checked.agent.id), static_cast<std::int64_t>(id));
  // Released before the command starts, because the command can run up to the time limit. The
  // vault pointer must not be used after this line; the records below go through the slot.
  guard.unlock();

  exec::RunInputs inputs;
  inputs.command = road.request.run.command;
  inputs.cwd = road.checked.cwd;
  inputs.path = road.request.run.path;
  // The secrets are moved, not copied, so this function keeps no second set while the command
  // runs.
  inputs.secrets = std::move(secrets->environment);
  inputs.masks = std::move(secrets->masks);
  inputs.codes = std::move(secrets->codes);
  inputs.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(road.context.run_timeout);
  // Gets the slot and the epoch because the lock is no longer held at the moment the command
  // starts.
  inputs.start = spawn_in_session(road.context.vault, road.checked.vault_epoch);
  auto output = exec::run_with_codes_spawn(std::move(inputs));
  // An error here means that the command did not start. A command that ran and failed comes back
  // as output with its exit code.
  if (!output) {
    const std::string message =
        exec::sandbox_refusal(output.error()).value_or("The command did not start. Check the program name and PATH.");
    record_locked(road.context.vault, road.checked, road.request, road.label, ActivityDecision::Error, message);
    return refuse("start_failed", message);
  }
  // Drops one full stop, because the formats below add their own. With exit code 0 in /work the
  // text reads "Owner approved. Exit code 0. Directory: /work." and then the reason.
  const std::string why = road.why.ends_with(".") ? road.why.substr(0, road.why.size() - 1) : road.why;
  const std::string exit_text = output->exit_code ? std::to_string(*output->exit_code) : "none";
  const std::string message =
      output->timed_out
          ? fmt::format("{}. The run timed out and was stopped. Directory: {}. {}.", road.decided_by, road.checked.cwd.string(), why)
          : fmt::format("{}. Exit code {}. Directory: {}. {}.", road.decided_by, exit_text, road.checked.cwd.string(), why);
  // A command that ends with a non-zero code is still recorded as allowed, since the decision
  // concerns the run and not its success. Only a timeout turns it into an error.
  record_locked(road.context.vault, road.checked, road.request, road.label,
                output->timed_out ? ActivityDecision::Error : ActivityDecision::Allow, message);
  return WireResponse::success(answer_object(road, *output));
}

}  // namespace

// Identifies a request, so that the same call sent again joins the waiting question. It covers
// agent, folder, purpose, stated request, command and credentials. Arguments are added one by one,
// so the single argument "a b" differs from "a" and "b".
approvals::Digest request_digest(const approvals::PendingRun& run) {
  Digester d;
  d.add("run-request").add(run.agent).add(run.cwd).add(run.purpose).add(run.user_request);
  for (const auto& a : run.command) d.add(a);
  for (const auto id : run.question.item_ids) d.add(std::to_string(id));
  return d.finish();
}

WireResponse run_inner(const decide::BrokerContext& context, const SecretText& caller, const RunRequest& request,
                       std::optional<CloudEvaluation> cloud, std::optional<CloudApproval>) {
  // Cloud agents are evaluated through the node, which this build does not have.
  if (cloud) return decide::broker_error();
  Road road(context, caller, request);
  // Comes before the test of the access request id, so a locked vault or an unknown caller is
  // reported first.
  if (auto refused = first_checks(road)) return *refused;
  if (request.run.access_request_id) {
    return refuse("access_once_unavailable", "A referenced access request requires one credential and a live run.");
  }
  analyse(road);
  const auto reason = route(road);
  prepare_line(road, reason);
  // A copy made before the question. It must not follow later changes to road.checked, since
  // run_allowed compares the fresh checks with it.
  const Basis basis = Basis::of(road.checked, road.binding);
  std::optional<approvals::Classification> classification;
  // A value here is the final answer to the agent; an empty result means approval, and only then
  // are the final checks entered.
  if (auto ended = ask_owner(road, reason, basis, classification)) return *ended;
  return run_allowed(road, basis, classification);
}

// Leaves all its arguments untouched, so a caller gets the refusal without any change to the vault
// or to the fill.
WireResponse fill_browser(const decide::BrokerContext&, const SecretText&, const FillRunRequest&, browser_fill::Fill&) {
  return WireResponse::failure("refused", "Browser fills are not available in this version of Tovrel. Nothing was filled.");
}

}  // namespace tovrel::broker::run
