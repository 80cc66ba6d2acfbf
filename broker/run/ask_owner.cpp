// The owner question of a run: the answers offered, the pending run in the approval
// queue, the wait, and the decision entries and records of the answer.
#include "broker/run/road.hpp"

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/run/question.hpp"
#include "broker/run/records.hpp"
#include "common/text.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/waiting.hpp"

namespace tovrel::broker::run {

namespace {

namespace vocab = agent::wire::vocabulary;

// The answers the owner may give; a remember option only where a remembered answer
// could later decide such a run on its own.
std::vector<approvals::AnswerKind> valid_answers(Road& road) {
  using Tag = approvals::AnswerKind::Tag;
  const auto& c = road.checked;
  // A cloud run can be answered for this one time only: none of the standing answers for an agent
  // or a project is offered.
  if (road.cloud) return {{Tag::Once}};
  // These four answers are offered for each local run, whatever its items or flags. The code below
  // only adds to them.
  std::vector<approvals::AnswerKind> out = {{Tag::Once}, {Tag::NeverForAgent}, {Tag::AlwaysAskForAgent}, {Tag::Disconnect}};
  bool undeclared = false;
  bool unsure_kind = false;
  bool always_ask = false;
  bool production_or_unsure = false;
  // `authorizations`, `facts` and `known` are read with the index of `items`, so each needs one
  // entry per item in the same order. One item that is undeclared or always asks decides for the
  // whole run, since one answer covers all items together.
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    undeclared = undeclared || !c.authorizations[i].declaration;
    unsure_kind = unsure_kind || c.facts[i].needs_certain_kind;
    always_ask = always_ask || c.facts[i].always_ask;
    production_or_unsure = production_or_unsure || c.facts[i].production || c.facts[i].needs_certain_kind;
  }
  RunFacts facts{road.hosts, road.analysis.flags, road.kind, !road.task.empty(), road.remote_brain};
  // A remembered answer is offered only when each condition holds: a project, a stated task,
  // declared items, no risk flag, no foreign database host and no always-ask item. An uncertain
  // action kind is accepted only when no item is production and none needs a certain kind. A
  // single flag such as `secret_output` therefore leaves the owner with the one-time answer and
  // the answers about the agent.
  const bool possible = c.project && answers_apply(road) && !road.task.empty() && !undeclared && road.analysis.flags.empty() &&
                        !foreign_db_host(c.facts, facts) && !always_ask && (road.kind_certain || !production_or_unsure) &&
                        !readiness(road);
  if (possible) {
    bool uncovered_production = false;
    bool blocking = false;
    bool some_not_production = false;
    // Works out which remembered answer could cover the run. A local production item blocks unless
    // it is declared read-only, and so does one that is merely declared production. With a remote
    // brain the read-only scope does not help: production, actual or declared, always blocks.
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
    // One local production item, declared read-only and not yet covered, gives `blocking` false
    // and `uncovered_production` true, so `Production` is offered. The same item once covered
    // gives `InProject`. A covered production item with a wider scope beside an ordinary item
    // blocks, but takes the second branch and still gives `InProject`. If that production item
    // were uncovered, neither would be offered.
    if (!blocking) {
      out.push_back({uncovered_production ? Tag::Production : Tag::InProject, road.kind});
    } else if (some_not_production && !uncovered_production) {
      out.push_back({Tag::InProject, road.kind});
    }
  }
  // Correcting the environment is offered independently of the remembered answers, when an item
  // has no declaration or its facts ask for a certain kind.
  if (undeclared || unsure_kind) out.push_back({Tag::CorrectEnvironment});
  return out;
}

// What the owner is asked about: the purpose, or for a fill the login, the page and who
// else can read it.
std::string what_text(const Road& road) {
  // An ordinary run shows just the trimmed purpose. A fill puts it after a sentence built from the
  // broker's own facts, so the owner sees the login and the host even when the agent's purpose
  // names neither.
  const std::string purpose(text::trim_white_space(road.request.run.purpose));
  if (road.fill == nullptr) return purpose;
  const auto& agent = road.checked.agent.name;
  // Without facts there is no title to show, and the general word keeps the sentence whole.
  const std::string item = road.checked.facts.empty() ? "credential" : road.checked.facts.front().title;
  const std::string readable =
      road.fill->unsafe_browser ? fmt::format(" {} can read this page through remote debugging.", agent) : "";
  return fmt::format("{} wants to fill {} on {} in the connected browser. {}{}", agent, item,
                     road.fill->page.host_text(), purpose, readable);
}

// The run's command and texts with every secret value the vault holds, and the caller's own
// token, masked as those exact values; nothing the agent wrote is matched by pattern.
void mask_secrets(approvals::PendingRun& run, const std::vector<SecretText>& values) {
  bool masked = false;
  // Replaces a text only when masking changed it. `masked` thus becomes true exactly when at least
  // one of the texts below held a listed value, and that result is what `carries_secret` tells the
  // queue.
  const auto mask = [&](std::string& text) {
    std::string shown = vault::learning::mask_values(text, values);
    if (shown == text) return;
    text = std::move(shown);
    masked = true;
  };
  // Each word of the command is masked by itself, so a value split over two arguments is not
  // recognised as one.
  for (auto& word : run.command) mask(word);
  mask(run.purpose);
  mask(run.user_request);
  mask(run.agent_request);
  run.carries_secret = masked;
}

// Collects the values to mask in the question. They are cloned out of the vault's mask, so they
// stay usable after the vault lock is released. The caller must hold that lock while this runs.
std::vector<SecretText> shown_secrets(Road& road, vault::Vault& vault) {
  std::vector<SecretText> values;
  if (auto mask = vault.vault_command_mask()) {
    for (const auto& value : mask->values()) values.push_back(value.clone());
  }
  // A cloud run leaves out `road.token`; for a local run the agent's token is masked like a vault
  // value, in case the agent put it in its command or purpose.
  if (!road.cloud) vault::learning::push_secret("token", road.token.view(), true, values);
  vault::learning::sort_unique_values(values);
  return values;
}

// Builds the question from what the road has gathered, still unmasked: `ask_owner` must run
// `mask_secrets` on the result before the queue sees it. It reads `road.line.why` and
// `road.reason_kind`, so both have to be set by then.
approvals::PendingRun pending_run(Road& road) {
  approvals::PendingRun run;
  run.agent = road.checked.agent.name;
  run.command = road.request.run.command;
  run.cwd = road.cloud ? "(the cloud agent, not on this computer)" : road.checked.cwd.string();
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
    // An item counts as unconfirmed when its facts need a certain kind or the agent has no
    // declaration for it, the same two conditions that make `valid_answers` offer the environment
    // correction.
    const bool unconfirmed = f.needs_certain_kind || !road.checked.authorizations[i].declaration;
    // An item asks every time either by its own setting or by the standing exception for this
    // agent. One such item sets `always_ask` for the whole run, which is passed on to the remember
    // offer below.
    const bool asks = f.always_ask || f.standing == vault::exceptions::Standing::AlwaysAsk;
    always_ask = always_ask || asks;
    q.items.push_back({road.checked.items[i], f.title, f.production, unconfirmed, asks});
    // The question counts as production as soon as one item is, even if the others are not.
    q.production = q.production || f.production;
  }
  q.why = road.line.why;
  q.headline = static_cast<std::uint8_t>(road.fill != nullptr ? ReasonKind::BrowserFill : road.reason_kind);
  q.valid_answers = valid_answers(road);
  // Remembering a request pattern is not offered to cloud runs or to runs that use one-time codes.
  // `run.remember` then keeps its default value.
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
  // Reached only by a value outside the enumeration, which is logged like a question that ended
  // without an answer.
  return "invalidated";
}

// Gathers the run as the learning store records it. The task and command come straight from the
// road and not from the masked question, so secrets in them are not removed here.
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
  // The model's reply is copied only if the model was asked and gave a verdict; a failed call
  // leaves `reply` at its default.
  if (road.verdict && road.verdict->has_value()) r.reply = **road.verdict;
  // An empty task is checked first, so it is stored as `None` whatever its origin says. Origins
  // other than "host" count as the agent's own statement.
  r.source = road.task.empty()                ? vault::learning::UserRequestSource::None
             : road.task_origin() == "host" ? vault::learning::UserRequestSource::Host
                                            : vault::learning::UserRequestSource::Agent;
  return r;
}

// A timeout and an ended question both become `NoAnswer`, so neither reaches the pattern block in
// `store_decision`, which acts on `Denied` alone.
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

}  // namespace

// Stores the run's decision entry while the vault of the checks is open; an owner's
// denial also blocks the run's request pattern. The caller holds the vault lock.
void store_decision(vault::Vault& vault, Road& road, learning::RunOutcome outcome, std::optional<std::uint64_t> wait_ms) {
  // The slot may hold a different vault by the time the owner answers. An entry about items of the
  // first vault must not land in another one, so the write is dropped.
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

// Takes the call out of the road before finishing it, so a second `finish_shadow` on the same road
// finds nothing and returns.
void finish_shadow(Road& road, bool asked, shadow::OwnerDecision owner) {
  if (!road.shadow_call) return;
  auto call = std::move(*road.shadow_call);
  road.shadow_call.reset();
  std::move(call).finish(asked, owner);
}

// The owner question; gives the refusal that ends the run, or nothing when approved.
std::optional<WireResponse> ask_owner(Road& road, const Basis& basis,
                                      std::optional<approvals::Classification>& classification) {
  const auto& checked = road.checked;
  // The ticket and the secrets outlive the locked block below, because the vault lock must be free
  // while the owner thinks. The ticket names the waiting entry that is closed after the answer.
  std::optional<vault::waiting::WaitTicket> ticket;
  std::vector<SecretText> secrets;
  {
    auto guard = decide::lock(road.context.vault);
    if (auto* vault = road.context.vault->usable()) {
      vault::agents::NewActivity waiting;
      waiting.agent_id = static_cast<std::int64_t>(checked.agent.id);
      if (!checked.items.empty()) waiting.item_id = static_cast<std::int64_t>(checked.items.front());
      waiting.agent_name = checked.agent.name;
      waiting.operation = road.label;
      waiting.reason = std::string(text::trim_white_space(road.request.run.purpose));
      // A waiting entry that could not be started does not stop the question. The ticket stays
      // empty and `wait_ended` stays false, so a later refusal writes no activity row.
      if (auto t = vault->start_wait(waiting)) ticket.emplace(std::move(*t));
      secrets = shown_secrets(road, *vault);
    }
  }
  auto run = pending_run(road);
  // Masking must come before the digest and before `run` is moved into the queue. The values are
  // cleared right after it, so they are not kept for the minutes the question may wait.
  mask_secrets(run, secrets);
  secrets.clear();
  const auto digest = request_digest(run);
  const auto slot = road.context.vault;
  const auto epoch = checked.vault_epoch;
  const auto cancel = road.cloud ? road.cloud->context.cancel : nullptr;
  // Points into `road.admission`, and the `still_valid` check below keeps the pointer. The
  // admission must therefore not be moved or reset until the wait has returned.
  const auto* admission = road.admission ? &*road.admission : nullptr;
  // Tells the queue whether an answer could still be used: the cloud caller has not cancelled, the
  // same vault epoch is open and the admission is live in it. It takes the vault lock itself, so
  // `ask_owner` must be called without that lock.
  const approvals::StillValid still_valid = [slot, epoch, cancel, admission] {
    if (cancel && cancel->load()) return false;  // the node gave up on this cloud run
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    return vault != nullptr && vault->epoch() == epoch && (admission == nullptr || admission->live_in(*vault));
  };
  // An admitted run cannot wait longer than its admission holds.
  auto limit = std::chrono::duration_cast<approvals::Clock::duration>(road.context.question_timeout);
  // With a question timeout of 300 seconds and an admission that holds for another 120, the owner
  // gets 120 seconds.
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
    // Closes the waiting entry only in the vault it was opened in. `wait_ended` becomes true only
    // if `end_wait` reports success, and the refusals below write their activity row only then.
    if (vault != nullptr && ticket && project::same_root(vault->path(), checked.vault_path)) {
      wait_ended = vault->end_wait(*ticket).value_or(false);
    }
  }
  ticket.reset();

  // Looked at before the outcome, so even an approval is refused if the admission ran out during
  // the wait.
  if (admission != nullptr && !admission->live()) return vocab::refuse(vocab::kAdmissionExpired);
  if (!std::holds_alternative<approvals::Settled>(outcome) && admission != nullptr) {
    return vocab::refuse(vocab::kAdmissionCouldNotWait);
  }
  // Without a settled answer this call ends here, while the question itself goes on: either the
  // agent has another question open (`Busy`), or a newer identical call now waits for the answer.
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
        // Uses are stored only for the busy case. A superseded call was not refused as a use,
        // since the newer call carries the same request on.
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
  // Set before `road.log` below, so the log line already names the device the answer came from.
  road.answered_on = answered_on_of(settled.channel, settled.answer_device);
  road.line.answered_on = road.answered_on;
  if (road.answered_on == "iPhone") road.decided_by = "Owner approved on the iPhone";
  // Project and evaluation choices are taken from approvals of local runs only; a cloud run was
  // offered nothing but the one-time answer.
  if (approved && !road.cloud) {
    road.remembered_choice = settled.project_choice;
    road.evaluation_choice = settled.evaluation;
  }
  road.approved_remembered = settled.outcome == Outcome::ApprovedRemembered;
  road.log(approval_text(settled.outcome));
  {
    auto guard = decide::lock(road.context.vault);
    auto* vault = road.context.vault->usable();
    if (vault != nullptr && project::same_root(vault->path(), checked.vault_path)) {
      // Several identical calls can share one question. Only the call that did not join counts it,
      // so the owner's one answer is one interaction.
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
  // Runs after the vault lock is released, and for each settled answer. Timeouts and ended
  // questions are passed on as `None`, so they count as neither agreement nor disagreement.
  finish_shadow(road, true, owner);

  if (approved) {
    // For a cloud run the caller's `classification` stays as it was.
    if (!road.cloud) classification = settled.classification;
    return std::nullopt;
  }
  std::string code;
  std::string text;
  vault::usage::UseOutcome use_outcome = vault::usage::UseOutcome::Refused;
  vault::usage::UseDecider decider = vault::usage::UseDecider::Rule;
  // Each outcome sets the refusal code for the agent and the entry for the usage history together.
  // A timeout still names the owner as decider, while an ended question keeps the defaults:
  // refused, by rule.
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

}  // namespace tovrel::broker::run
