/*
 * Lets an agent file a request about a credential, then read or cancel a scoped one. Both entry
 * points pass vault_gate first, which yields the open vault and the authenticated agent or a ready
 * refusal. A request with a scope goes through access_once and is tied to the running operation;
 * one without a scope becomes a plain note in the vault. Either way the outcome is written to the
 * activity log while the gate is held, and the owner is notified once the gate's block has ended.
 */
#include "broker/actions/access_requests.hpp"

#include <cstdlib>

#include "agent/wire_errors.hpp"
#include "broker/access_once/requests.hpp"
#include "broker/operations/marks.hpp"
#include "broker/run/project_of.hpp"
#include "common/json_bounded.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
using json::Json;

constexpr std::string_view kStatusLabel = "access request status";
constexpr std::string_view kNote =
    "Tovrel recorded a note for the owner. This call does not wait, and you do not need to wait: a credential with "
    "access \"can_use\" in the catalog works in tovrel_run_with_secrets now, and the bouncer decides each use (it "
    "asks the owner in Decisions when it is not sure). The owner reads these notes with tovrel request list. For a "
    "credential that is not in Tovrel, use tovrel_ask_owner_for_credential.";

// An empty HOME counts as unset, so the project lookup gets no home folder instead of an empty
// path.
std::optional<std::string> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Writes one activity entry for the outcome. Its result is dropped on purpose: a log entry that
// cannot be written does not change the answer the agent gets.
void record(vault::Vault& vault, const vault::agents::AgentSummary& agent, std::uint64_t item_id,
            std::string operation, bool allowed, std::string reason) {
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(agent.id);
  activity.agent_name = agent.name;
  activity.item_id = static_cast<std::int64_t>(item_id);
  activity.operation = std::move(operation);
  activity.decision = allowed ? vault::agents::ActivityDecision::Allow : vault::agents::ActivityDecision::Deny;
  activity.reason = std::move(reason);
  (void)vault.record_activity_for_items(activity, {});  // best effort
}

// Turns a vault error from a plain note into an answer the agent can act on. Kinds without their
// own text share one general refusal. Every branch yields a failure, and request_access relies on
// that when it copies the error message into the activity log.
WireResponse plain_failure(vault::VaultError error) {
  switch (error.kind()) {
    case vault::VaultErrorKind::AlreadyExists:
      return WireResponse::failure("already_granted",
                                   "The agent already has a process grant for this credential. See process_access. No "
                                   "request is needed: the bouncer decides each use.");
    case vault::VaultErrorKind::NotFound:
      return WireResponse::failure("not_visible",
                                   "The owner did not let this agent see this credential, or it is archived or gone.");
    case vault::VaultErrorKind::InvalidInput:
      return WireResponse::failure("invalid_request",
                                   "State the reason in 1 to 500 characters and use an absolute cwd. For access "
                                   "\"needs_field\", the owner must select one secret field in Tovrel first.");
    case vault::VaultErrorKind::Busy:
      return WireResponse::failure("too_many_requests", "This agent has 20 open access requests. Wait for the owner.");
    default: return vocab::refuse(vocab::kCannotRecordRequest);
  }
}

}  // namespace

WireResponse access_request_status(const BrokerContext& context, std::string_view token, std::uint64_t request_id,
                                   bool cancel) {
  auto gate = vault_gate(context, token, kStatusLabel);
  if (!gate) return std::move(gate.error());
  // The cancel comes first, so the status read below already shows its effect. A cancel that fails
  // ends here with the same refusal as an unknown request, so the answer does not tell the two
  // apart. The agent id goes along with the request id in both calls.
  if (cancel && !gate->vault->cancel_scoped_access_request(gate->agent.id, request_id)) {
    return vocab::refuse(vocab::kRequestUnavailable);
  }
  auto status = gate->vault->access_status(gate->agent.id, request_id);
  if (!status) return vocab::refuse(vocab::kRequestUnavailable);
  // The vault's JSON is written out as text and parsed again to get the value type that the wire
  // answer holds.
  return WireResponse::success(json::parse_or_discarded(status->to_json().dump()));
}

WireResponse request_access(const BrokerContext& context, std::string_view token, const wire::RequestAccess& action) {
  const std::string label = "request access to item " + std::to_string(action.item_id);
  // The answer and the notify flag live outside the block so that they outlast the gate, which is
  // released at the closing brace. The owner is then notified without the vault being held.
  std::optional<WireResponse> answer;
  bool notify = false;
  {
    auto gate = vault_gate(context, token, label);
    if (!gate) return std::move(gate.error());
    vault::Vault& vault = *gate->vault;
    const auto& agent = gate->agent;
    // The presence of a scope alone picks the path: with one the owner is asked for consent,
    // without one a note is filed.
    if (action.scope) {
      access_once::ScopedRequest request;
      request.agent = {static_cast<std::int64_t>(agent.id), agent.name};
      request.item_id = static_cast<std::int64_t>(action.item_id);
      request.reason = action.reason;
      if (action.cwd) request.cwd = std::filesystem::path(*action.cwd);
      request.scope = *action.scope;
      // Adapts project_of to the callback that access_once expects, turning the optional home
      // string into an optional path.
      const access_once::ProjectOf lookup = [](const std::filesystem::path& folder, const std::optional<std::string>& h) {
        return project::project_of(folder, h ? std::optional<std::filesystem::path>(*h) : std::nullopt);
      };
      WireResponse scoped = access_once::create_with_source(vault, request, lookup, home());
      // Binding needs a real id, so failed answers and answers without an unsigned request_id skip
      // it.
      if (scoped.ok && scoped.result && scoped.result->contains("request_id") &&
          (*scoped.result)["request_id"].is_number_unsigned()) {
        auto bound = operations::bind_access_request((*scoped.result)["request_id"].get<std::uint64_t>(), vault,
                                                     agent.id);
        // A failed bind returns at once, before the activity entry and the owner's notice.
        if (!bound) return vocab::refuse(vocab::kWithdrawReviewOnMac);
        // A true value means the operation was already cancelled. The success is replaced by a
        // refusal here, so the lines below log a denial and leave notify false.
        if (*bound) scoped = vocab::refuse(vocab::kCancelledBeforeExecution);
      }
      record(vault, agent, action.item_id, "request scoped access", scoped.ok,
             "Scoped access consent requested; no execution or durable grant was authorized.");
      // This path notifies only for a new request; repeating one that is still open gives "new"
      // false and no second notice. The plain note below notifies each time it is filed, repeats
      // included.
      notify = scoped.ok && scoped.result && scoped.result->value("new", false);
      answer = std::move(scoped);
    } else {
      auto filed = vault.request_access(static_cast<std::int64_t>(agent.id), static_cast<std::int64_t>(action.item_id),
                                        action.reason, action.cwd.value_or(""));
      if (filed) {
        // In the filed pair, first is the request id and second says whether this call created it.
        answer = WireResponse::success(Json{{"new", filed->second},
                                            {"note", std::string(kNote)},
                                            {"request_id", filed->first},
                                            {"state", "open"}});
        record(vault, agent, action.item_id, "request access", true,
               "The agent left a note about this credential (tovrel request list).");
        notify = true;
      } else {
        answer = plain_failure(filed.error());
        record(vault, agent, action.item_id, "request access", false, answer->error->message);
      }
    }
  }
  if (notify && context.approvals) context.approvals->notify_owner();
  // Each path that reaches this line has set the answer; the early returns above leave the
  // function themselves.
  return std::move(*answer);
}

}  // namespace tovrel::broker::decide
