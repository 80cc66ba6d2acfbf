// The end of an allowed run: the final checks under the vault lock against what was
// decided, the remembered answers, the secrets, the command or the fill, and the answer.
#include "broker/run/road.hpp"

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/exec/exec.hpp"
#include "broker/learned_answers/corrections.hpp"
#include "broker/run/cloud.hpp"
#include "broker/run/proxy.hpp"
#include "broker/run/records.hpp"
#include "broker/run/secrets.hpp"
#include "broker/run/session.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/learning_store/bouncer_scopes.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::broker::run {

namespace {

// Goes both into the owner's activity entry and into the answer to the agent, so the two read
// alike.
constexpr std::string_view kChangedMessage =
    "The credential or its access changed while Tovrel checked this run. Send the request again.";
namespace vocab = agent::wire::vocabulary;
// The note for a run without a proxy. answer_object puts kCodesNote or kPlaceholderNote in its
// place when a proxy served the run.
constexpr std::string_view kMaskNote = "Secret values in the output are replaced with [tovrel:NAME].";

// Looks for the first item whose classification is still open and saves the owner's environment
// for it. The choice must name that very item: with items {4, 9}, where 4 is declared and needs no
// certain kind, the loop passes 4 and accepts a choice for 9 alone. False also when no item is
// open or the vault refuses.
bool save_classification(vault::Vault& vault, const Checked& checked, const approvals::Classification& choice) {
  for (std::size_t i = 0; i < checked.items.size(); ++i) {
    // facts and authorizations run parallel to items, so the same index reads one item's three
    // entries.
    if (!checked.facts[i].needs_certain_kind && checked.authorizations[i].declaration) continue;
    // The range is checked before the cast, so a number above 3 never becomes an Environment.
    if (checked.items[i] != choice.item_id || choice.environment > 3) return false;
    return vault.set_declaration_environment(static_cast<std::int64_t>(choice.item_id),
                                             static_cast<vault::agents::Environment>(choice.environment))
        .has_value();
  }
  return false;
}

// The owner's approve-once answer that also lets the bouncer decide later runs of this kind:
// the confirmed classifications and the scopes, in one transaction. False when a value is
// out of range or the vault refuses.
bool save_evaluation(vault::Vault& vault, std::uint64_t agent, const approvals::EvaluationChoice& choice,
                     std::string_view answered_on) {
  // The confirmations are gathered first and handed over in one call, so a bad value in the last
  // one leaves the vault as it was.
  std::vector<vault::bouncer_scopes::EvaluationConfirmation> confirmations;
  for (const auto& c : choice.confirmations) {
    // These bounds must hold before the casts: a negative revision would otherwise turn into a
    // huge unsigned number.
    if (c.environment > 3 || c.risk > 2 || c.revision < 1) return false;
    confirmations.push_back({c.hosts, c.item_id, static_cast<std::uint64_t>(c.revision),
                             static_cast<vault::agents::RiskLevel>(c.risk),
                             static_cast<vault::agents::Environment>(c.environment)});
  }
  const vault::ProjectRef project{choice.offer.project.key, choice.offer.project.label};
  return vault.authorize_evaluation(agent, project, choice.offer.action, confirmations, choice.offer.command_binding,
                                    answered_on)
      .has_value();
}

// What the run proxy reports into the answer; absent for a run without placeholders.
struct ProxyReport {
  StartedProxy::Finished finished;
  // True when the run was given one-time codes. It picks the note and makes network_report leave
  // out the details of the requests.
  bool codes = false;
};

// Builds the success answer. stdout and stderr are copied as they come from exec, which got the
// masks with its inputs; nothing is masked here. "network", "placeholders" and "remembered" appear
// only when there is something to say.
json::Json answer_object(const Road& road, const exec::RunOutput& output, const std::optional<ProxyReport>& proxy) {
  json::Json result = json::Json::object();
  result["decided_by"] = road.decided_by;
  // The key stays in the answer with null when the process left no exit code.
  result["exit_code"] = output.exit_code ? json::Json(*output.exit_code) : json::Json(nullptr);
  result["note"] = std::string(kMaskNote);
  if (proxy) {
    const auto& f = proxy->finished;
    result["network"] = network_report(f.only_proxy, f.events, f.counts.total(), proxy->codes, f.report);
    // Replaces the note set above, so it has to come after it.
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

// A cloud run ends here: the node may release the approved bindings; nothing runs on this computer.
WireResponse approve_cloud(Road& road, vault::Vault& vault) {
  // run_allowed has already put the result of its second check into road.checked, so these are the
  // fresh bindings and not those from before the question.
  const auto& c = road.checked;
  CloudApproval approval;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    (void)vault.record_run(static_cast<std::int64_t>(c.agent.id), static_cast<std::int64_t>(c.items[i]));
    approval.bindings.push_back(c.authorizations[i].binding);
    // extra_bindings may be shorter than items. Each item's own binding comes first and its extras
    // follow: A with extras x and y, then B, gives A, x, y, B.
    if (i < c.extra_bindings.size()) {
      approval.bindings.insert(approval.bindings.end(), c.extra_bindings[i].begin(), c.extra_bindings[i].end());
    }
  }
  (void)touch_cloud_agent(vault, static_cast<std::int64_t>(c.agent.id), unix_now());  // a stamp for the owner only
  approval.decided_by = road.decided_by;
  approval.answered_on = road.answered_on;
  approval.epoch = vault.epoch();
  // The bindings leave through this pointer and not through the wire answer, which says only who
  // decided and that the run would start.
  if (road.approval != nullptr) *road.approval = std::move(approval);
  json::Json result = json::Json::object();
  result["would_run"] = true;
  result["decided_by"] = road.decided_by;
  return WireResponse::success(std::move(result));
}

// The run's proxy over the broker's HTTPS client (the platform's when it has none).
std::optional<StartedProxy> start_proxy(const Road& road, std::vector<proxy::ProxySecret> secrets, bool codes) {
  // An empty result means that the client could not be built or that the proxy did not start;
  // run_allowed answers both with proxy_failed.
  if (road.context.tls) {
    return StartedProxy::start(std::move(secrets), *road.context.tls, road.context.sandbox, codes, road.admission);
  }
  auto tls = http::TlsClient::build();
  if (!tls) return std::nullopt;
  return StartedProxy::start(std::move(secrets), *tls, road.context.sandbox, codes, road.admission);
}

}  // namespace

// Final checks, secrets, command and answer; entered without the vault lock.
WireResponse run_allowed(Road& road, const Basis& basis, const std::optional<approvals::Classification>& classification) {
  // Held from here until the secrets are read, so that what is checked below is still true when it
  // is used. The wait for a browser tab is the one gap, and it checks the vault again afterwards.
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  // Decides the wording when the vault was locked meanwhile: an owner's approval is called
  // invalidated, while an automatic run is told about the lock.
  const bool owner_route = road.route_taken == Route::Owner;
  if (vault == nullptr) {
    if (owner_route) return refuse("approval_invalidated", std::string(kInvalidatedMessage));
    return decide::vault_locked();
  }
  auto agent = road.caller().agent(*vault, road.label);
  if (!agent) return agent.error();
  if (road.admission && !road.admission->live_in(*vault)) return vocab::refuse(vocab::kAdmissionExpired);
  // A vault that was locked and opened again is usable but has another epoch, so the test for null
  // above does not catch it.
  if (vault->epoch() != road.checked.vault_epoch) {
    const auto& refusal = owner_route ? vocab::kRunInvalidated : vocab::kVaultLockedDuringCheck;
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, refusal.message);
    return vocab::refuse(refusal);
  }
  // The whole check is repeated on the same request, since the vault may have changed while the
  // decision was made without the lock.
  CheckInputs in{&road.request, &*agent, road.fill_site(), project_finder()};
  auto again = check_inner(*vault, in);
  if (!again) {
    record(*vault, *agent, road.request, road.label, ActivityDecision::Deny, again.error().message);
    record_refused(*vault, *agent, road.request, again.error().code);
    return refuse(again.error().code, again.error().message);
  }
  // Outside a project the working folder stands in for the project folder.
  const auto project_dir = again->project ? again->project->root : again->cwd;
  const auto binding = evaluation_binding::command_binding(road.request.run.command, again->cwd, project_dir,
                                                           road.kind_certain, road.request.run.path);
  // Compares what was decided on with what holds now. If the owner declares the item for
  // production while the question is open, the two differ and even an approved run is refused.
  // This must come before the saves below, because save_classification itself changes a
  // declaration.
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
  // Any automatic route other than Answer and Pattern is logged as Model, which is the bouncer's
  // case.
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
  // Saved before anything starts, so a failure can still truthfully say that nothing ran.
  if (road.evaluation_choice) {
    if (!save_evaluation(*vault, road.checked.agent.id, *road.evaluation_choice, road.answered_on)) {
      return refuse("answer_failed", "Tovrel could not save the classification and bouncer permission. Nothing ran.");
    }
    road.decided_by = "Owner approved once and enabled bouncer evaluation";
  }
  // When answers_apply says no, the choice is passed over and the run goes on as a plain approval.
  if (road.remembered_choice && answers_apply(road)) {
    auto saved = save_answer(*vault, road.checked, *road.remembered_choice, road.answered_on, road.hosts);
    if (!saved) {
      record(*vault, road.checked.agent, road.request, road.label, ActivityDecision::Deny, saved.error());
      UseRecord refused{&road.checked, &road.request, road.kind, vault::usage::UseOutcome::Refused,
                        vault::usage::UseDecider::Rule, "", std::nullopt};
      store_uses(*vault, refused);
      return refuse("answer_failed", saved.error());
    }
    // A result of 0 leaves decided_by and the remembered note alone. The phone's wording is kept
    // so that the answer still tells where the approval came from; it is matched by its exact
    // text.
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
  // A run that uses codes is not learned as a pattern here, even if the owner's approval would
  // count.
  if (road.approved_remembered && road.request.run.codes.empty() && road.pattern) {
    learning::remember(*vault, *road.pattern, learning::now());
  }
  const auto decider = road.route_taken == Route::Answer    ? vault::usage::UseDecider::Answer
                       : road.route_taken == Route::Pattern ? vault::usage::UseDecider::Pattern
                       : road.route_taken == Route::Bouncer ? vault::usage::UseDecider::Bouncer
                                                            : vault::usage::UseDecider::Owner;
  // Written before the command starts. If the start then fails, this entry remains Allowed and the
  // failure shows in the activity log.
  UseRecord use{&road.checked, &road.request, road.kind, vault::usage::UseOutcome::Allowed, decider, road.answered_on,
                road.decision_id};
  store_uses(*vault, use);
  std::vector<std::int64_t> ids;
  for (const auto id : road.checked.items) ids.push_back(static_cast<std::int64_t>(id));
  corrections::consider_items(*vault, ids);
  // Asked once more after all the writes, before bindings are released or secrets are read.
  if (vault->is_locked()) return decide::vault_locked();

  // Leaves before read_secrets, so a cloud run's values are not read here.
  if (road.cloud) return approve_cloud(road, *vault);

  if (road.fill != nullptr) {
    // The tab's fresh poll is awaited without the vault lock: the window answers the polls
    // and takes that lock as it draws. The values then come from the same unlocked vault.
    const auto epoch = vault->epoch();
    guard.unlock();
    const auto stale = road.fill->await_fresh_poll();
    guard.lock();
    // The pointer from before the wait may be stale, so it is fetched again. The epoch comparison
    // also catches a vault that was locked and reopened meanwhile.
    vault = road.context.vault->usable();
    if (vault == nullptr || vault->is_locked() || vault->epoch() != epoch) return decide::vault_locked();
    // The values go to the tab, never to the agent; the extension's report says what was filled.
    auto delivered = stale ? browser_fill::refused(*stale) : road.fill->deliver(*vault, road.context.vault);
    // Only the status "waiting" counts as handed over. The object test comes first because value()
    // needs an object.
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
  // Released before the proxy and the command, which may take as long as run_timeout. The entries
  // after this point go through record_locked, which is given the slot instead of a vault already
  // held.
  guard.unlock();

  const bool codes = !secrets->codes.empty();
  std::optional<StartedProxy> proxy;
  // The proxy is needed only for placeholders. If it does not start, the run is refused, as
  // nothing could swap them for the real values.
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
  // These moves empty secrets, so nothing may read it afterwards; that is why codes was worked out
  // earlier.
  inputs.secrets = std::move(secrets->environment);
  inputs.masks = std::move(secrets->masks);
  inputs.codes = std::move(secrets->codes);
  inputs.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(road.context.run_timeout);
  // The vault lock is no longer held, so the start is tied to the admission or, without one, to
  // the epoch that was checked.
  inputs.start = road.admission ? spawn_admitted(road.context.vault, *road.admission)
                                : spawn_in_session(road.context.vault, road.checked.vault_epoch);
  if (proxy) inputs.network = proxy->child_network();
  auto output = exec::run_with_codes_spawn(std::move(inputs));
  std::optional<ProxyReport> report;
  if (proxy) {
    // finish() uses up the proxy after the command has ended, so the counts cover the whole run.
    // It is called even when the command did not start.
    report.emplace(ProxyReport{std::move(*proxy).finish(), codes});
    proxy.reset();
  }
  // The text is empty or begins with a space, so it can follow the final period of the message
  // directly.
  const std::string summary = report ? proxy_summary(report->finished.counts) : "";
  if (!output) {
    const std::string message =
        exec::sandbox_refusal(output.error()).value_or("The command did not start. Check the program name and PATH.");
    record_locked(road.context.vault, road.checked, road.request, road.label, ActivityDecision::Error, message);
    return refuse("start_failed", message);
  }
  // The message adds its own period. "Low risk." is cut to "Low risk" here and ends with one
  // period again below.
  const std::string why = road.why.ends_with(".") ? road.why.substr(0, road.why.size() - 1) : road.why;
  const std::string exit_text = output->exit_code ? std::to_string(*output->exit_code) : "none";
  const std::string message =
      output->timed_out
          ? fmt::format("{}. The run timed out and was stopped. Directory: {}. {}.", road.decided_by, road.checked.cwd.string(), why)
          : fmt::format("{}. Exit code {}. Directory: {}. {}.{}", road.decided_by, exit_text, road.checked.cwd.string(), why,
                        summary);
  // A command that fails with exit code 1 is still an allowed run; only a timeout is recorded as
  // an error. The agent gets a success answer in both cases and reads timed_out or exit_code.
  record_locked(road.context.vault, road.checked, road.request, road.label,
                output->timed_out ? ActivityDecision::Error : ActivityDecision::Allow, message);
  return WireResponse::success(answer_object(road, *output, report));
}

}  // namespace tovrel::broker::run
