// What an agent may do with an item: its operation grants (named calls of the item's
// connector) and its command-run grants, each bound to a project directory or to any
// folder and optionally narrowed by a rule. Granting and changing a rule need an owner
// proof for the exact agent and item (or item list); reading and removing need none.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vault/agent_records/exec_rule.hpp"

namespace tovrel::owner::owner_store {

inline constexpr std::uint64_t kMaxRuleExpiryHours = 8784;  // 366 days
inline constexpr std::uint32_t kMaxRunsPerHour = 10000;

// The owner's unsaved rule for one agent and item, as typed.
struct RuleForm {
  std::string prefixes;  // one per line
  std::string forbidden;  // one per line
  std::string expiry_hours;
  std::string runs_per_hour;
  std::string instruction;

  // The rule, or the sentence for the first field that does not read (the expiry first).
  // List and instruction limits are the vault's to check.
  std::expected<vault::agents::ExecRule, std::string> to_rule(std::uint64_t now) const;

  friend bool operator==(const RuleForm&, const RuleForm&) = default;
};

}  // namespace tovrel::owner::owner_store
