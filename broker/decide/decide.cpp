/*
 * Holds the steps that a wire action passes through before it may use the vault: take the slot's
 * lock, find a usable vault, identify the agent by its token and check the expiry. Refused tokens
 * are written to the activity log, and those of unknown agents go through a throttle shared by the
 * whole process. vault_gate joins these steps and hands the lock on to its caller.
 */
#include "broker/decide/decide.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "broker/operations/marks.hpp"
#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::broker::decide {
namespace {

constexpr std::string_view kUnknownAgent = "Unknown agent";
constexpr std::string_view kUnknownReason = "The token is not valid or the agent is revoked.";

// A clock set before 1970 gives a negative count, which would become a huge number when cast to
// unsigned; it is held at 0 instead.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// An agent_id of nullopt is for a token that matches no agent, where only the given name can
// identify the entry.
void record_refusal(vault::Vault& vault, std::optional<std::int64_t> agent_id, std::string_view agent_name,
                    std::string_view label, std::string reason) {
  vault::agents::NewActivity activity;
  activity.agent_id = agent_id;
  activity.agent_name = std::string(agent_name);
  activity.operation = std::string(label);
  activity.decision = vault::agents::ActivityDecision::Deny;
  activity.reason = std::move(reason);
  // The refusal stands whether or not its record could be written.
  (void)vault.record_activity_for_items(activity, {});
}

// Keeps a stream of bad tokens from filling the log. If one token is logged and five more arrive
// within the window, those five are only counted; the next one after the window is logged with the
// note that 5 more were refused.
void record_unknown_token(vault::Vault& vault, std::string_view label) {
  const RefusalThrottle::Admission admission =
      unknown_agent_throttle().admit(vault.epoch(), RefusalThrottle::Clock::now());
  if (!admission.write) return;
  std::string reason(kUnknownReason);
  if (admission.suppressed > 0) {
    reason += fmt::format(" Tovrel also refused {} more tokens since the last entry.", admission.suppressed);
  }
  record_refusal(vault, std::nullopt, kUnknownAgent, label, std::move(reason));
}

}  // namespace

// The mutex stays held for as long as the returned guard lives, so the caller must keep the guard
// while it uses the vault.
VaultGuard lock(const vault::SharedVaultSlot& slot) { return VaultGuard(slot->mutex); }

WireResponse vault_locked() {
  return WireResponse::failure("vault_locked", "The Tovrel vault is locked. Ask the owner to unlock it.");
}

WireResponse broker_error() { return WireResponse::failure("broker_error", "The broker cannot read the vault."); }

// Needs the slot's lock to be held by the caller, as it reads the vault and may write to its log.
// On success it returns a copy of the agent's summary.
std::expected<vault::agents::AgentSummary, WireResponse> authenticate(vault::Vault& vault, std::string_view token,
                                                                      std::string_view label) {
  // An operation belongs to the epoch it started in. If the vault was locked and opened again
  // since, the epochs differ and the operation is told the vault is locked, even though one is
  // open now.
  if (const operations::Control* control = operations::current(); control != nullptr) {
    if (control->epoch != vault.epoch()) return std::unexpected(vault_locked());
  }
  const std::uint64_t now = now_seconds();
  auto agent = vault.identify_agent(token);
  if (!agent) {
    // NotFound alone means an unknown token and is logged as such. Any other error says nothing
    // about the token, so it is answered as a broker error and not recorded against an agent.
    if (agent.error() == vault::VaultErrorKind::NotFound) {
      record_unknown_token(vault, label);
      return std::unexpected(WireResponse::failure(
          "unauthenticated",
          "The agent token is not valid for the Tovrel vault that is open now. The owner may have another vault "
          "open, or the owner revoked the token."));
    }
    return std::unexpected(broker_error());
  }
  // The expiry second itself is already too late: with an expiry of 1000, the token passes at 999
  // and is refused at 1000.
  if (now < agent->token_expires_at) return *agent;

  const std::string expiry = vault::agents::format_utc(agent->token_expires_at);
  // The agent is known here, so the entry carries its id and name and skips the throttle. The log
  // text speaks to the owner, while the response tells the agent what to ask the owner for.
  record_refusal(vault, static_cast<std::int64_t>(agent->id), agent->name, label,
                 fmt::format("The agent token expired on {}. Rotate the token in Agents.", expiry));
  return std::unexpected(WireResponse::failure(
      "token_expired", fmt::format("The Tovrel agent token expired on {}. Ask the owner to rotate the token in the "
                                   "Tovrel app (Agents, Rotate token) and to put the new token in TOVREL_AGENT_TOKEN "
                                   "of this MCP server.",
                                   expiry)));
}

// The gate's client wins when it has one. The fixed client of the context is used both without a
// gate and when the gate has no client.
std::optional<bouncer::BouncerClient> current_bouncer(const BrokerContext& context) {
  if (context.model_gate) {
    if (auto client = context.model_gate->bouncer_client()) return client;
  }
  return context.bouncer;
}

RefusalThrottle::Admission RefusalThrottle::admit(const vault::Epoch& epoch, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  // A new epoch starts afresh: its first refusal is written at once, and refusals counted under
  // the old epoch are not reported in the new one.
  if (epoch_ != epoch) {
    epoch_ = epoch;
    last_written_.reset();
    suppressed_ = 0;
  }
  // The window runs from the last written entry, and suppressed refusals do not extend it, so a
  // steady stream still gets an entry once per window.
  if (last_written_ && now - *last_written_ < kWindow) {
    ++suppressed_;
    return {};
  }
  last_written_ = now;
  // Copies the count before the reset below, since it belongs to the entry that is about to be
  // written.
  const Admission admission{true, suppressed_};
  suppressed_ = 0;
  return admission;
}

RefusalThrottle& unknown_agent_throttle() {
  // One throttle for all connections, created at the first call; its own mutex guards the state.
  static RefusalThrottle throttle;
  return throttle;
}

std::expected<Gate, WireResponse> vault_gate(const BrokerContext& context, std::string_view token,
                                             std::string_view label) {
  // Braced initialisers are evaluated from left to right, so the lock is held before usable()
  // looks at the slot. An early return destroys the gate and releases the lock.
  Gate gate{lock(context.vault), context.vault->usable(), {}};
  if (gate.vault == nullptr) return std::unexpected(vault_locked());
  auto agent = authenticate(*gate.vault, token, label);
  if (!agent) return std::unexpected(std::move(agent.error()));
  gate.agent = std::move(*agent);
  // The lock moves out with the gate, and the vault pointer in it may be used only while the gate
  // is alive.
  return gate;
}

// Control characters are removed before the cut, so they do not use up the byte limit. The result
// is copied because clean ends with this function.
std::string bounded(std::string_view text) {
  const std::string clean = text::remove_controls(text);
  return std::string(text::cut_to(clean, kBoundedBytes));
}

}  // namespace tovrel::broker::decide
