// The run folder holds the run road of an agent's command, one stage per file, with the
// checks, rules, records, secrets and proxy it uses, the prompt store and the browser fill.
//
// Running an agent's command with secrets: the decision road that judges one run (rules,
// remembered answers, the bouncer model, the owner), then the run itself; the same road
// with a browser fill attached; and the decision log line of a finished decision.
//
// Called on broker connection threads; every function takes the vault slot itself and
// never holds it while a command runs or the owner is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"
#include "broker/decision_log/decision_log.hpp"
#include "common/secret.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::browser_fill {
class Fill;
}  // namespace tovrel::broker::browser_fill

namespace tovrel::broker::run {

using agent::wire::WireResponse;

// The run action's fields together with the request's host session.
struct RunRequest {
  agent::wire::Run run;
  std::optional<std::string> host_session;
};

// The node's context of one cloud run: its identification of the run and the flag that
// cancels the evaluation.
struct CloudContext {
  std::optional<std::string> run_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Marks a run that a cloud agent's evaluation asks for; absent on the agent wire.
struct CloudEvaluation {
  std::int64_t agent_id = 0;
  CloudContext context;
};

// What the owner approved for a cloud run: the environment bindings the node may release.
struct CloudApproval {
  std::vector<vault::agents::EnvBinding> bindings;
  std::string decided_by;
  std::string answered_on;
  vault::Epoch epoch{};
};

// A cloud agent's run as the node passes it.
struct CloudRun {
  std::vector<std::uint64_t> items;
  std::vector<std::string> command;
  std::string purpose;
  std::optional<std::string> user_request;
};

// The run of a browser fill: a fixed pseudo-command over the login item.
struct FillRunRequest {
  std::vector<std::string> command;
  std::vector<std::uint64_t> items;
  std::vector<std::uint64_t> codes;
  std::string cwd;
  std::string purpose;
  std::string user_request;
  std::optional<std::string> host_session;
};

// The whole decision road and the run; gives the run's answer. With `cloud` the caller
// is that cloud agent (`caller` is not read), nothing runs here, and an approval fills
// `approval`.
WireResponse run_inner(const decide::BrokerContext& context, const SecretText& caller, const RunRequest& request,
                       std::optional<CloudEvaluation> cloud, std::optional<CloudApproval>* approval);

// Puts a cloud agent's run through the same road, always to the owner; the approval the
// node may act on, or the refusal. Blocks while the owner is asked.
std::expected<CloudApproval, agent::wire::WireError> evaluate_cloud(const decide::BrokerContext& context,
                                                                   std::int64_t agent_id, const CloudRun& run,
                                                                   CloudContext run_context);

// The decision road with `fill` attached: its checks call Fill::validate_site, and an
// allowed run is delivered with Fill::deliver instead of starting a process.
WireResponse fill_browser(const decide::BrokerContext& context, const SecretText& token,
                          const FillRunRequest& request, browser_fill::Fill& fill);

// Masks `why` with the listed items' secret values (while the vault is open) and appends
// the line to the decision log unless logging is off. Failures are ignored.
void log_decision(const vault::SharedVaultSlot& slot, std::span<const std::uint64_t> items,
                  decision_log::Line line);

}  // namespace tovrel::broker::run
