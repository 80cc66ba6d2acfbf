// The decide folder holds what every handler shares: the broker context, authentication
// and the vault gate, and the checks of agent wire values.
//
// The broker context that every broker handler receives, and the small functions all
// handlers share: taking the vault slot, turning an agent token into its agent (or into
// the refusal the agent receives), the vault gate that handlers open with, choosing the
// bouncer model client, and the cleaning of outside text before an agent sees it.
//
// Thread-safety: a BrokerContext is a bundle of shared handles; copies (clones) are
// independent values over the same shared members, each of which guards itself. The vault
// slot is the first lock any broker code takes; nobody waits for the owner, runs a
// command or calls a destination while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "broker/approval_queue/queue.hpp"
#include "broker/bouncer_model/client.hpp"
#include "common/http.hpp"
#include "platform/sandbox.hpp"
#include "vault/storage/slot.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::prompts {
class PromptStore;
}  // namespace tovrel::broker::prompts

namespace tovrel::broker::decide {

using agent::wire::WireResponse;

// How long an owner question and an agent's command may last unless the broker was
// started with other values.
inline constexpr std::chrono::seconds kDefaultQuestionTimeout{300};
inline constexpr std::chrono::seconds kDefaultRunTimeout{300};

// The HTTPS configuration of connector calls, shared by every connection thread.
using SharedTls = std::shared_ptr<const http::TlsClient>;

struct BrokerContext {
  std::optional<bouncer::BouncerClient> bouncer;
  std::chrono::milliseconds question_timeout = kDefaultQuestionTimeout;
  std::chrono::milliseconds run_timeout = kDefaultRunTimeout;
  vault::SharedVaultSlot vault;
  SharedTls tls;
  std::shared_ptr<approvals::ApprovalQueue> approvals;
  std::shared_ptr<prompts::PromptStore> prompts;
  std::shared_ptr<const bouncer::ModelGate> model_gate;
  // Confines the network of runs whose secrets travel as placeholders; bubblewrap when null.
  std::shared_ptr<const platform::Sandbox> sandbox;

  // An independent context over the same shared members.
  BrokerContext clone() const { return *this; }
};

using VaultGuard = std::unique_lock<std::mutex>;

// Takes the vault slot's lock. The caller checks whether a vault is open and unlocked.
VaultGuard lock(const vault::SharedVaultSlot& slot);

// The refusals every handler shares.
WireResponse vault_locked();
WireResponse broker_error();

// The agent holding `token`, or the refusal the agent receives. The caller holds the
// vault slot. `label` names the action in the activity log.
std::expected<vault::agents::AgentSummary, WireResponse> authenticate(vault::Vault& vault, std::string_view token,
                                                                      std::string_view label);

// The model gate's client when it gives one, otherwise a copy of the context's own.
std::optional<bouncer::BouncerClient> current_bouncer(const BrokerContext& context);

// The longest cleaned outside text an agent is shown, in bytes.
inline constexpr std::size_t kBoundedBytes = 256;

// An open, unlocked vault held under its slot's lock, with the authenticated agent.
struct Gate {
  VaultGuard guard;
  vault::Vault* vault = nullptr;
  vault::agents::AgentSummary agent;
};

// Locks the vault slot, refuses a missing or locked vault, and authenticates the token
// under `label`. The lock is released on every refusal.
std::expected<Gate, WireResponse> vault_gate(const BrokerContext& context, std::string_view token,
                                             std::string_view label);

// Outside text without control characters, cut to 256 bytes at a character boundary.
std::string bounded(std::string_view text);

// Keeps refused-token activity rows from flooding the owner's history: a row is written
// for the first refusal in each window of one vault session, and the refusals that were
// not written are counted into the next written row.
class RefusalThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // One "Unknown agent" row per this span.
  static constexpr auto kWindow = std::chrono::seconds(60);

  struct Admission {
    bool write = false;
    std::uint64_t suppressed = 0;  // refusals not written since the last written row
  };

  // Whether a refusal at `now` in the vault session `epoch` gets its own row.
  Admission admit(const vault::Epoch& epoch, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<vault::Epoch> epoch_;
  std::optional<Clock::time_point> last_written_;
  std::uint64_t suppressed_ = 0;
};

// The throttle authenticate uses.
RefusalThrottle& unknown_agent_throttle();

}  // namespace tovrel::broker::decide
