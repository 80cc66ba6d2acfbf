/*
 * Runs one connector operation with a stored credential for an agent and returns a filtered JSON
 * record or a refusal. A call first takes a snapshot of the agent, item and settings under the
 * vault guard, then derives from it whether the owner must be asked. The wait for the owner and
 * the HTTP request run without the guard, because other work needs the vault slot meanwhile. After
 * the wait the same checks run again, and the secret is revealed only if the new snapshot equals
 * the first. Decisions, uses and results are recorded along the way, and a failed record of a use
 * or activity does not change the reply.
 */
#include "broker/actions/connector.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/operations/marks.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/run/run.hpp"
#include "broker/brain/shadow.hpp"
#include "common/crypto.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
using json::Json;
using vault::usage::UseDecider;
using vault::usage::UseOutcome;

// The first word of the command in the owner's question. It also goes into the request digest, so
// a new value changes the digest of the same request.
constexpr std::string_view kTool = "tovrel_use_credential";

// Writes one activity row with the given decision; call also uses it for Allow and Error rows.
// When checked is set, its agent id and name win and the two agent arguments are ignored, which is
// why callers then pass 0 and "". Before a snapshot exists, checked is null and the arguments
// count.
void deny_row(vault::Vault& vault, const CallChecked* checked, std::uint64_t agent_id, std::string_view agent_name,
              std::uint64_t item_id, std::string_view operation, vault::agents::ActivityDecision decision,
              std::string_view reason) {
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(checked ? checked->agent_id : agent_id);
  activity.agent_name = std::string(checked ? std::string_view(checked->agent_name) : agent_name);
  activity.item_id = static_cast<std::int64_t>(item_id);
  activity.operation = std::string(operation);
  activity.decision = decision;
  activity.reason = std::string(reason);
  (void)vault.record_activity_for_items(activity, {});  // best effort: the reply stands either way
}

std::string normal_destination_host(std::string_view base_url) {
  // With the scheme "https" the marker is found at 5, so the host part starts at 8 and ends before
  // the first "/", "?" or "#". If none of these follows, the rest is kept whole. A URL without
  // "://" and a host that normal_host rejects both give an empty string.
  const std::size_t scheme = base_url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = base_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return vault::answers::normal_host(rest).value_or("");
}

void record_use(vault::Vault& vault, const CallChecked& checked, std::uint64_t item_id, UseOutcome outcome,
                UseDecider decider, std::string_view answered_on) {
  vault::usage::NewItemUse use;
  use.item_id = static_cast<std::int64_t>(item_id);
  use.agent_id = static_cast<std::int64_t>(checked.agent_id);
  use.agent_name = checked.agent_name;
  // The recorded command has only the profile and the operation name; the call's parameters are
  // left out.
  use.command = fmt::format("use {} {}", checked.profile, checked.op_name);
  use.hosts = {checked.destination};
  use.outcome = outcome;
  use.decided_by = decider;
  use.answered_on = std::string(answered_on);
  (void)vault.record_item_use(use);  // best effort
}

// The usable vault of the same file and session, or null.
vault::Vault* same_vault(const vault::SharedVaultSlot& slot, const CallChecked& checked, bool same_epoch) {
  // The caller must hold the vault guard for as long as it uses the returned pointer. The path is
  // compared as well, because the slot may hold another vault by now.
  vault::Vault* vault = slot->usable();
  if (vault == nullptr || !project::same_root(vault->path(), checked.vault_file)) return nullptr;
  // Steps that act on a decision pass true, so a vault whose epoch has moved on counts as gone.
  // Steps that only record something pass false and can still write to the same file in a later
  // session.
  if (same_epoch && vault->epoch() != checked.epoch) return nullptr;
  return vault;
}

// Connector is the default and also stands for the case where no reason to ask was found.
enum class ReasonKind { AlwaysAsk, Production, ModelUnavailable, Connector };

std::string_view reason_name(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::AlwaysAsk: return "AlwaysAsk";
    case ReasonKind::Production: return "Production";
    case ReasonKind::ModelUnavailable: return "ModelUnavailable";
    case ReasonKind::Connector: return "Connector";
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return "Connector";
}

std::string_view headline(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::AlwaysAsk: return "This credential is marked Always ask.";
    case ReasonKind::Production: return "Production credential.";
    case ReasonKind::ModelUnavailable: return "The bouncer brain is not running.";
    case ReasonKind::Connector: return "This connector operation needs your approval.";
  }
  return "";
}

route_diagnostics::ReasonKind diagnostics_reason(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::AlwaysAsk: return route_diagnostics::ReasonKind::AlwaysAsk;
    case ReasonKind::Production: return route_diagnostics::ReasonKind::Production;
    case ReasonKind::ModelUnavailable: return route_diagnostics::ReasonKind::ModelUnavailable;
    case ReasonKind::Connector: return route_diagnostics::ReasonKind::Connector;
  }
  return route_diagnostics::ReasonKind::Connector;
}

// An empty sentence list means that the call runs without a question. A filled one is what the
// owner reads, with kind as the main reason.
struct Reasons {
  std::vector<std::string> sentences;
  ReasonKind kind = ReasonKind::Connector;
};

Reasons reasons_for(const CallChecked& checked, bool active_bouncer, const std::optional<std::string>& not_ready) {
  Reasons out;
  const std::string quoted = "\"" + checked.name + "\"";
  // The setting for this agent is looked at before the item's general one, so an item with both
  // gets a single sentence.
  if (checked.standing == vault::exceptions::Standing::AlwaysAsk) {
    out.sentences.push_back(quoted + " is set to always ask for this agent.");
    out.kind = ReasonKind::AlwaysAsk;
  } else if (checked.always_ask) {
    out.sentences.push_back(quoted + " is set to always ask.");
    out.kind = ReasonKind::AlwaysAsk;
  }
  if (checked.declaration && checked.declaration->environment == vault::agents::Environment::Production) {
    out.sentences.push_back(quoted + " is a production credential: you approve each connector use.");
    // The kind changes only if production is the sole reason so far. An item that is both
    // always-ask and production has two sentences at this point and keeps AlwaysAsk.
    if (out.sentences.size() == 1) out.kind = ReasonKind::Production;
  }
  // The state of the bouncer counts only when nothing else leads to a question. With an active
  // bouncer and no message from the gate, the list stays empty and the call goes on by itself.
  if (out.sentences.empty()) {
    if (!active_bouncer) {
      out.sentences.push_back("No bouncer runs, so each use waits for you: no bouncer is set.");
      out.kind = ReasonKind::ModelUnavailable;
    } else if (not_ready) {
      out.sentences.push_back("No bouncer runs, so each use waits for you: " + *not_ready);
      out.kind = ReasonKind::ModelUnavailable;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    // The separator is added once the text is not empty, so there is none at the start or the end.
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Fills in what is known before the decision. The caller adds the outcome, the duration and, after
// an approval, the device.
decision_log::Line log_line(const CallChecked& checked, std::uint64_t item_id, const Reasons& reasons) {
  decision_log::Line line;
  line.at = unix_now();
  line.request = "connector";
  line.agent = checked.agent_name;
  line.items.push_back(decision_log::Item{item_id, checked.name});
  line.route = reasons.sentences.empty() ? "Connector" : "Owner";
  line.reason = std::string(reason_name(reasons.kind));
  line.headline = std::string(headline(reasons.kind));
  line.why = joined(reasons.sentences, " ");
  return line;
}

// The steady clock never runs backwards, so the difference is not negative and the cast is sound.
// The start is taken at the top of call, so the time spent waiting for the owner is included.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// No device gives an empty text, and any device name other than exactly "iPhone" is shown as "this
// computer".
std::string device_text(const approvals::Settled& settled) {
  if (!settled.answer_device) return "";
  return *settled.answer_device == "iPhone" ? "iPhone" : "this computer";
}

// The run is moved into the wait, while the two digests stay behind to form its key.
struct Question {
  approvals::PendingRun run;
  approvals::Digest request_digest{};
  approvals::Digest baseline_digest{};
};

Question question_for(const CallChecked& checked, std::uint64_t item_id, const wire::Call& action,
                      const Reasons& reasons) {
  Question q;
  q.run.agent = checked.agent_name;
  q.run.command = {std::string(kTool), checked.profile, checked.op_name};
  // The order of these words matters, because the request digest is taken over the whole list.
  for (const auto& [key, value] : action.params) q.run.command.push_back(key + "=" + value);
  q.run.purpose = fmt::format("Connector operation {} of {} on {}.", checked.op_name, checked.profile,
                              checked.destination);
  const bool production = checked.declaration &&
                          checked.declaration->environment == vault::agents::Environment::Production;
  // Separates a production value that was declared from one that is only the default. Declared
  // production sets the first flag of the question item, and defaulted production sets the second.
  // The question's own production flag is set for the declared case alone.
  const bool defaulted = checked.sources.environment == vault::policy::DeclarationSource::Default;
  const bool always = checked.standing == vault::exceptions::Standing::AlwaysAsk || checked.always_ask;
  q.run.question.item_ids = {item_id};
  q.run.question.items.push_back(
      approvals::QuestionItem{item_id, checked.name, production && !defaulted, production && defaulted, always});
  q.run.question.production = production && !defaulted;
  q.run.question.why = joined(reasons.sentences, " ");
  using Tag = approvals::AnswerKind::Tag;
  q.run.question.valid_answers = {{Tag::Once}, {Tag::NeverForAgent}, {Tag::AlwaysAskForAgent}, {Tag::Disconnect}};
  // Correcting the environment is offered only when production came from the default.
  if (production && defaulted) q.run.question.valid_answers.push_back({Tag::CorrectEnvironment});
  // The request digest covers what is asked, and the baseline digest covers the settings under
  // which it is asked. Both go into the wait key, so the same request after a new credential
  // revision has a different key.
  q.request_digest = call_request_digest(q.run.command, item_id);
  q.baseline_digest = crypto::sha256(crypto::view(checked.text()));
  return q;
}

// The same choice of brain as a run makes: none without a client, with unreadable
// activations, or when the newest activation's head set cannot be found.
bool has_active_bouncer(vault::Vault& vault, const std::optional<bouncer::BouncerClient>& client) {
  return shadow::models(vault, client).active.has_value();
}

WireResponse finish_refusal(const BrokerContext& context, const CallChecked& checked, std::uint64_t item_id,
                            const wire::Call& action, WireResponse refusal, UseOutcome outcome, UseDecider decider,
                            std::string_view device, bool activity) {
  // Takes the vault guard itself, so the caller must not hold one.
  decide::VaultGuard guard = lock(context.vault);
  // The epoch is not compared, so a refusal caused by a lock is still recorded if the same vault
  // is open again. With no such vault the refusal goes back unrecorded.
  if (vault::Vault* vault = same_vault(context.vault, checked, false)) {
    record_use(*vault, checked, item_id, outcome, decider, device);
    if (activity) {
      deny_row(*vault, &checked, 0, "", item_id, action.operation, vault::agents::ActivityDecision::Deny,
               refusal.error->message);
    }
  }
  return refusal;
}

}  // namespace

approvals::Digest call_request_digest(const std::vector<std::string>& words, std::uint64_t item_id) {
  // The item id is the last line of the hashed text. For the words "a" and "b" with item 7 the
  // input is "a\nb\n7", so the same words for another item give another digest.
  return crypto::sha256(crypto::view(joined(words, "\n") + "\n" + std::to_string(item_id)));
}

// Covers the fields that check_call fills. A field added there must be added here too, or a change
// to it during the wait would go unnoticed.
bool CallChecked::same_as(const CallChecked& o) const {
  return agent_id == o.agent_id && agent_name == o.agent_name && epoch == o.epoch &&
         project::same_root(vault_file, o.vault_file) && destination == o.destination && profile == o.profile &&
         secret_field == o.secret_field && op_name == o.op_name && revision == o.revision && name == o.name &&
         declaration == o.declaration && sources == o.sources && standing == o.standing && always_ask == o.always_ask;
}

// The input of the baseline digest. The epoch is left out, so unlocking the vault again does not
// change the digest by itself. Enums are written as their numbers, so reordering an enum changes
// the digest of unchanged settings.
std::string CallChecked::text() const {
  std::string declared = "none";
  if (declaration) {
    declared = fmt::format("{}/{}/{}/{}/{}", declaration->project, static_cast<int>(declaration->environment),
                           static_cast<int>(declaration->risk), static_cast<int>(declaration->scope),
                           static_cast<int>(declaration->reversibility));
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}/{}/{}/{}\n{}\n{}", agent_id, agent_name,
                     vault_file.string(), destination, profile, secret_field, op_name, revision, name, declared,
                     static_cast<int>(sources.environment), static_cast<int>(sources.risk),
                     static_cast<int>(sources.scope), static_cast<int>(sources.reversibility),
                     static_cast<int>(standing), always_ask);
}

// The caller must hold the vault guard. The tests run in order and the first failure ends the
// check. Visibility and grants come first, so an agent without access gets a grant refusal and
// learns nothing about the item's review, archive or destination state. The same function runs
// before the decision and again just before the use.
std::expected<CallChecked, WireResponse> check_call(vault::Vault& vault, std::string_view token,
                                                    const wire::Call& action) {
  auto agent = authenticate(vault, token, action.operation);
  if (!agent) return std::unexpected(std::move(agent.error()));
  const auto item = static_cast<std::int64_t>(action.item_id);
  // Records the refusal before returning it. There is no finished snapshot yet, so the agent is
  // named by its id and name.
  auto refuse = [&](WireResponse refusal) {
    deny_row(vault, nullptr, agent->id, agent->name, action.item_id, action.operation,
             vault::agents::ActivityDecision::Deny, refusal.error->message);
    return std::unexpected(std::move(refusal));
  };
  std::optional<vault::exceptions::AgentView> view;
  // The view stays empty if there is no connection, the agent id is 0 or the read fails. An empty
  // view makes the item invisible, so a failed read ends in a refusal.
  if (auto conn = vault.connection(); conn && agent->id >= 1) {
    if (auto read = vault::exceptions::view_in(**conn, agent->id)) view = std::move(*read);
  }
  const bool visible = view && action.item_id != 0 && view->is_visible(action.item_id);
  // An item the agent cannot see (item 0 among them) is not granted, whatever the grants say.
  if (!visible) return refuse(vocab::refuse(vocab::kNotGranted));
  auto granted = vault.has_grant(static_cast<std::int64_t>(agent->id), item, action.operation);
  if (!granted) return refuse(vocab::refuse(vocab::kCannotReadGrants));
  if (!*granted) return refuse(vocab::refuse(vocab::kNotGranted));
  // A failed read counts as "needs review", and the archive test below treats its own failed read
  // as "archived". In doubt the credential is not used.
  if (auto review = vault.needs_review(item); !review || *review) return refuse(vocab::review_required(action.item_id));
  if (auto gone = vault.is_archived(item); !gone || *gone) return refuse(vocab::item_archived(action.item_id));
  auto destination = vault.destination(item);
  if (!destination || !*destination) return refuse(vocab::refuse(vocab::kNoDestination));
  const profile::Profile* found = profile::find((*destination)->profile);
  if (found == nullptr) return refuse(vocab::refuse(vocab::kUnknownProfile));
  const profile::OperationSpec* operation = found->operation(action.operation);
  if (operation == nullptr) return refuse(vocab::refuse(vocab::kUnknownOperation));
  if (auto message = operation->validate(action.params)) return refuse(vocab::invalid_params(*message));
  // Only tests that the URL can be parsed. The result is dropped here, and call parses the URL
  // again when it prepares the request.
  if (!http::parse_destination((*destination)->base_url)) return refuse(vocab::refuse(vocab::kDestinationNotPermitted));
  auto details = vault.details(item);
  if (!details || details->kind != vault::CredentialKind::ApiKey) {
    return refuse(vocab::refuse(vocab::kWrongCredentialKind));
  }
  auto declaration = vault.declaration(item);
  auto sources = vault.declaration_sources(item);
  auto always = vault.always_ask(item);
  // One unreadable setting refuses the call. Going on with an assumed value could skip a question
  // that the owner had asked for.
  if (!declaration || !sources || !always) return refuse(vocab::refuse(vocab::kCannotReadCredentialSettings));

  CallChecked checked;
  checked.agent_id = agent->id;
  checked.agent_name = agent->name;
  checked.epoch = vault.epoch();
  checked.vault_file = vault.path();
  checked.destination = normal_destination_host((*destination)->base_url);
  checked.profile = std::string(found->name);
  checked.secret_field = std::string(found->secret_field);
  checked.op_name = std::string(operation->name);
  checked.revision = details->revision;
  checked.name = details->title;
  checked.declaration = *declaration;
  checked.sources = *sources;
  // The view is present here, because an item counts as visible only through a view.
  checked.standing = view->standing(action.item_id);
  checked.always_ask = *always;
  return checked;
}

// Copies just the fields that the operation lists, so anything else in the answer stays behind. A
// listed field that is missing, or that holds an array or object, is left out without an error. A
// body that is not an object is refused.
std::expected<Json, WireResponse> output_record(const Json& body, const profile::OperationSpec& operation,
                                                std::string_view secret) {
  if (!body.is_object()) return std::unexpected(vocab::refuse(vocab::kOutputNotOneRecord));
  Json record = Json::object();
  bool echoed = false;
  for (std::string_view field : operation.output_fields) {
    const auto found = body.find(field);
    if (found == body.end()) continue;
    if (found->is_null() || found->is_boolean() || found->is_number()) {
      // A secret made of digits can appear in a number: "2345" is found in the value 123456.
      echoed = echoed || (!secret.empty() && found->dump().find(secret) != std::string::npos);
      record[std::string(field)] = *found;
    } else if (found->is_string()) {
      const std::string& raw = found->get_ref<const std::string&>();
      const std::string clean = text::remove_controls(raw);
      // The raw and the cleaned value are both looked at: cutting or dropping control
      // characters must not let a prefix or a split copy of the secret through.
      echoed = echoed || (!secret.empty() && (raw.find(secret) != std::string::npos ||
                                              clean.find(secret) != std::string::npos));
      record[std::string(field)] = bounded(raw);
    }
  }
  // The last search covers the finished record as text, including its field names. An empty secret
  // must skip the test, because searching for an empty string always succeeds and would block each
  // output.
  if (!secret.empty() && (echoed || record.dump().find(secret) != std::string::npos)) {
    return std::unexpected(vocab::refuse(vocab::kOutputBlocked));
  }
  return record;
}

// Needs no vault guard, since prepared holds the destination, path, secret and operation.
// Transport failures, status codes and body errors each map to a fixed refusal, so no text from
// the destination reaches the agent in an error.
std::expected<Json, WireResponse> execute(const Prepared& prepared, const SharedTls& tls) {
  auto response = http::get(prepared.destination, prepared.path, prepared.secret, tls.get());
  if (!response) {
    switch (response.error()) {
      case http::HttpFailure::Tls:
      case http::HttpFailure::Certificate: return std::unexpected(vocab::refuse(vocab::kTlsFailed));
      case http::HttpFailure::TooLarge: return std::unexpected(vocab::refuse(vocab::kOutputTooLarge));
      default: return std::unexpected(vocab::refuse(vocab::kDestinationUnreachable));
    }
  }
  const std::uint16_t status = response->status;
  // The specific codes are tested before the general range, or 401, 403 and 404 would all end as
  // kDestinationError. A 500 matches none of the special cases and falls through to that general
  // refusal.
  if (status >= 300 && status <= 399) return std::unexpected(vocab::refuse(vocab::kDestinationRedirect));
  if (status == 401 || status == 403) return std::unexpected(vocab::refuse(vocab::kDestinationRefused));
  if (status == 404) return std::unexpected(vocab::refuse(vocab::kDestinationNotFound));
  if (status < 200 || status > 299) return std::unexpected(vocab::refuse(vocab::kDestinationError));
  Json body = json::parse_or_discarded(response->body.view());
  if (body.is_discarded()) return std::unexpected(vocab::refuse(vocab::kOutputNotJson));
  auto record = output_record(body, *prepared.operation, prepared.secret.view());
  // Must come after output_record, which reads strings inside the body. The record has its own
  // values by now, and the wipe also happens when the output was refused.
  json::wipe_strings(body);
  return record;
}

WireResponse call(const BrokerContext& context, std::string_view token, const wire::Call& action) {
  const auto start = std::chrono::steady_clock::now();
  route_diagnostics::Attempt attempt;  // a refusal before the route is known counts as such
  const std::optional<bouncer::BouncerClient> client = current_bouncer(context);
  CallChecked checked;
  bool active_bouncer = false;
  {
    // The guard covers only this block. The snapshot is copied out so that the later steps can
    // work without the vault.
    VaultGuard guard = lock(context.vault);
    vault::Vault* vault = context.vault->usable();
    if (vault == nullptr) return vault_locked();
    auto first = check_call(*vault, token, action);
    if (!first) return std::move(first.error());
    checked = std::move(*first);
    active_bouncer = has_active_bouncer(*vault, client);
  }
  // Without a gate there is no message, which counts as ready.
  const std::optional<std::string> not_ready =
      context.model_gate ? context.model_gate->before_model() : std::optional<std::string>();
  const Reasons reasons = reasons_for(checked, active_bouncer, not_ready);
  attempt.event.route = reasons.sentences.empty() ? route_diagnostics::RouteKind::Connector
                                                  : route_diagnostics::RouteKind::Owner;
  attempt.event.reason = diagnostics_reason(reasons.kind);
  attempt.event.verdict = reasons.sentences.empty() ? route_diagnostics::VerdictKind::Allowed
                                                    : route_diagnostics::VerdictKind::Asked;
  attempt.finish_route();
  decision_log::Line line = log_line(checked, action.item_id, reasons);
  const std::vector<std::uint64_t> items{action.item_id};

  // Stays Bouncer when no question is needed and becomes Owner after an approval, so the use
  // record names who decided.
  UseDecider decider = UseDecider::Bouncer;
  std::string device;
  if (reasons.sentences.empty()) {
    line.outcome = "allowed";
    line.millis = millis_since(start);
    run::log_decision(context.vault, items, std::move(line));
  } else {
    Question q = question_for(checked, action.item_id, action, reasons);
    // Takes the vault guard by itself, so call must not hold one during the wait. The epoch is
    // compared, so a vault that was locked and opened again no longer supports the pending
    // question.
    const auto still_valid = [&] {
      VaultGuard guard = lock(context.vault);
      return same_vault(context.vault, checked, true) != nullptr;
    };
    const approvals::WaitOutcome waited =
        context.approvals->wait(std::move(q.run), std::nullopt, std::nullopt,
                                approvals::WaitKey{checked.agent_id, q.request_digest, q.baseline_digest},
                                context.question_timeout, still_valid);
    if (!std::holds_alternative<approvals::Settled>(waited)) {
      const bool busy = std::holds_alternative<approvals::Busy>(waited);
      {
        VaultGuard guard = lock(context.vault);
        vault::Vault* vault = same_vault(context.vault, checked, false);
        // Only a busy result is recorded as a refused use. The agent gets the same refusal for
        // each unsettled result.
        if (busy && vault != nullptr) record_use(*vault, checked, action.item_id, UseOutcome::Refused, UseDecider::Rule, "");
      }
      // Logged after the vault slot is released: logging takes the slot itself.
      line.outcome = "question_waiting";
      line.millis = millis_since(start);
      run::log_decision(context.vault, items, std::move(line));
      return vocab::refuse(vocab::kQuestionWaiting);
    }
    const auto& settled = std::get<approvals::Settled>(waited);
    device = device_text(settled);
    // A call that joined a wait adds no interaction, so a shared question is not counted once per
    // caller.
    if (!settled.joined) {
      VaultGuard guard = lock(context.vault);
      if (vault::Vault* vault = same_vault(context.vault, checked, false)) {
        (void)vault->record_interaction(vault::usage::InteractionKind::Question, "use " + checked.op_name,
                                        {static_cast<std::int64_t>(action.item_id)});
      }
    }
    std::optional<WireResponse> refusal;
    UseOutcome outcome = UseOutcome::Refused;
    UseDecider by = UseDecider::Owner;
    // The three approved outcomes are treated alike and leave refusal empty, which lets the call
    // go on. The others set a refusal and, where needed, a more exact outcome for the use record.
    switch (settled.outcome) {
      case approvals::Outcome::Approved:
      case approvals::Outcome::ApprovedRemembered:
      case approvals::Outcome::ApprovedFolderGrant: break;
      case approvals::Outcome::Denied:
        refusal = WireResponse::failure("approval_denied", "The owner denied this use.");
        outcome = UseOutcome::Denied;
        break;
      case approvals::Outcome::TimedOut:
        refusal = WireResponse::failure(
            "approval_timeout",
            fmt::format("The owner did not decide in {:.1f} seconds. Call again with the same request.",
                        std::chrono::duration<double>(context.question_timeout).count()));
        outcome = UseOutcome::TimedOut;
        break;
      case approvals::Outcome::Ended:
        refusal = WireResponse::failure("approval_invalidated",
                                        "The vault was locked, or Tovrel stopped, before the use. Send the request "
                                        "again after the owner unlocks the vault.");
        by = UseDecider::Rule;
        break;
    }
    if (refusal) {
      WireResponse answer =
          finish_refusal(context, checked, action.item_id, action, std::move(*refusal), outcome, by, device, true);
      // The refusal was moved into finish_refusal, so its code is read from the returned answer.
      line.outcome = answer.error->code;
      line.millis = millis_since(start);
      run::log_decision(context.vault, items, std::move(line));
      return answer;
    }
    // This logs the decision and not the result of the operation, since the checks below can still
    // refuse the approved call.
    line.outcome = "approved";
    line.answered_on = device;
    line.millis = millis_since(start);
    run::log_decision(context.vault, items, std::move(line));
    decider = UseDecider::Owner;
  }

  // Filled under the guard and used after it, so the request does not depend on the vault staying
  // open.
  std::optional<Prepared> prepared;
  {
    VaultGuard guard = lock(context.vault);
    // The epoch must match here: an approval from an earlier session does not carry over to this
    // one.
    vault::Vault* vault = same_vault(context.vault, checked, true);
    if (vault == nullptr) {
      return WireResponse::failure("approval_invalidated",
                                   "The vault was locked while Tovrel checked this use. Send the request again.");
    }
    // The wait may have lasted up to the question timeout, and grants or settings can change in
    // that time. All checks therefore run again, under the same guard that covers the reveal.
    auto again = check_call(*vault, token, action);
    if (!again) return std::move(again.error());
    // If the credential had revision 4 in the first snapshot and has 5 now, the approval was for
    // something else and the use is refused.
    if (!again->same_as(checked)) {
      record_use(*vault, checked, action.item_id, UseOutcome::Refused, UseDecider::Rule, "");
      return vocab::refuse(vocab::kCredentialChangedDuringUse);
    }
    auto refuse = [&](WireResponse refusal) {
      deny_row(*vault, &checked, 0, "", action.item_id, action.operation, vault::agents::ActivityDecision::Deny,
               refusal.error->message);
      return refusal;
    };
    const auto item = static_cast<std::int64_t>(action.item_id);
    auto destination = vault->destination(item);
    // Narrower than check_call, which accepts any known profile. Only the reporting profile goes
    // further, because its operations supply the path and output fields below.
    if (!destination || !*destination || (*destination)->profile != profile::kReportingProfile) {
      return refuse(vocab::refuse(vocab::kConnectorChanged));
    }
    auto url = http::parse_destination((*destination)->base_url);
    const profile::OperationSpec* operation = profile::reporting().operation(action.operation);
    if (!url || operation == nullptr) return refuse(vocab::refuse(vocab::kConnectorChanged));
    // The secret is read as late as possible, after the checks on the agent, the snapshot and the
    // destination have passed.
    auto secret = vault->reveal(item, checked.secret_field);
    if (!secret) return refuse(vocab::refuse(vocab::kMissingSecret));
    SecretText value = secret->into_zeroizing();
    // Looks at the field name and the value together, and must run before the value is moved into
    // prepared.
    if (vault::access::is_setup_key_field(checked.secret_field, value.view())) {
      return refuse(vocab::refuse(vocab::kSetupKeyRefused));
    }
    prepared.emplace(Prepared{std::move(*url), operation->path(action.params), std::move(value), operation});
    // Recorded before the request is sent, so a use counts even if the destination then fails. The
    // result gets its own activity row afterwards.
    record_use(*vault, checked, action.item_id, UseOutcome::Allowed, decider, device);
  }
  // The last point at which the call can be cancelled; past it the request is sent.
  if (!operations::start_effect()) return vocab::refuse(vocab::kCancelledBeforeExecution);
  // Runs without the vault guard, so a slow destination does not block others that need the vault.
  auto result = execute(*prepared, context.tls);
  {
    VaultGuard guard = lock(context.vault);
    // The request has already been made, so its result is recorded even if the vault was locked
    // and opened again meanwhile. If the vault is not usable, the row is skipped and the agent
    // still gets the result.
    if (vault::Vault* vault = same_vault(context.vault, checked, false)) {
      if (result) {
        deny_row(*vault, &checked, 0, "", action.item_id, action.operation, vault::agents::ActivityDecision::Allow,
                 "The operation ran.");
      } else {
        deny_row(*vault, &checked, 0, "", action.item_id, action.operation, vault::agents::ActivityDecision::Error,
                 result.error().error->message);
      }
    }
  }
  if (!result) return std::move(result.error());
  return WireResponse::success(std::move(*result));
}

}  // namespace tovrel::broker::decide
