// The one place where a decoded agent-wire request becomes an answer: the version check,
// then the handler of the action's outer kind. Also the vault gate that handlers open
// with, and the cleaning of outside text before an agent sees it.
//
// Called on broker connection threads, several at once; nothing is kept between calls.
// A handler may block for minutes waiting for the owner, never while holding the vault.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide.hpp"

namespace tovrel::broker::decide {

// The longest cleaned outside text an agent is shown, in bytes.
inline constexpr std::size_t kBoundedBytes = 256;

// The answer to one request. Envelope kinds are refused here: only the operation table
// unwraps them.
WireResponse handle(const BrokerContext& context, const agent::wire::WireRequest& request);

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

}  // namespace tovrel::broker::decide
