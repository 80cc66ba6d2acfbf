// One run's request as the run road reads it: its limits with their exact messages, the
// list of items it touches, the masked label it is recorded under, and who asks.
//
// Pure functions except `label_of` and `Caller::agent`, which read (and for a refused
// caller write an activity row in) the vault the caller holds under the slot's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/run/run.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::run {

inline constexpr std::size_t kMaxRunItems = 16;
inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 4096;
inline constexpr std::size_t kMaxPurposeBytes = 500;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kLabelBytes = 64;

// The first broken limit's message, or nothing for a well-formed request.
std::optional<std::string> validate(const RunRequest& request);

// `items` in order, then each id of `codes` not listed yet.
std::vector<std::uint64_t> all_items(const RunRequest& request);

// "run " and the arguments joined by single spaces.
std::string label_text(const RunRequest& request);

// The label text with every secret value of the run's items masked, cut to 64 bytes;
// "run ..." when the values cannot be read.
std::string label_of(const RunRequest& request, vault::Vault& vault, std::string_view label);

// Who asks for the run.
struct Caller {
  struct AgentToken {
    const SecretText* token = nullptr;
  };
  struct CloudAgent {
    std::int64_t agent_id = 0;
  };
  std::variant<AgentToken, CloudAgent> who;

  // The agent behind the caller, or the finished reply the run road returns unchanged.
  std::expected<vault::agents::AgentSummary, WireResponse> agent(vault::Vault& vault, std::string_view label) const;
};

}  // namespace tovrel::broker::run
