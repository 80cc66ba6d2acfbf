// Running an agent's command with secrets: the decision road that judges one run (rules,
// remembered answers, the bouncer model, the owner), then the run itself; the same road
// with a browser fill attached; and the decision log line of a finished decision.
//
// Called on broker connection threads; every function takes the vault slot itself and
// never holds it while a command runs or the owner is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/wire.hpp"
#include "broker/decide.hpp"
#include "broker/decision_log.hpp"
#include "common/secret.hpp"
#include "vault/store/slot.hpp"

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

// Marks a run that a cloud agent's evaluation asked for; absent on the agent wire.
struct CloudEvaluation {};
// The owner's approval that came with a cloud request; absent on the agent wire.
struct CloudApproval {};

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

// The whole decision road and the run; gives the run's answer.
WireResponse run_inner(const decide::BrokerContext& context, const SecretText& caller, const RunRequest& request,
                       std::optional<CloudEvaluation> cloud, std::optional<CloudApproval> approval);

// The decision road with `fill` attached: its checks call Fill::validate_site, and an
// allowed run is delivered with Fill::deliver instead of starting a process.
WireResponse fill_browser(const decide::BrokerContext& context, const SecretText& token,
                          const FillRunRequest& request, browser_fill::Fill& fill);

// Masks `why` with the listed items' secret values (while the vault is open) and appends
// the line to the decision log unless logging is off. Failures are ignored.
void log_decision(const vault::SharedVaultSlot& slot, std::span<const std::uint64_t> items,
                  decision_log::Line line);

}  // namespace tovrel::broker::run
