// The records folder holds what happened: item uses and owner interactions, waiting runs,
// and the overviews built from them.
//
// The item use log (one row per use of a stored credential by an agent's request) and the
// owner interaction log (one row per time the owner was involved). Both are bounded by
// row id and never changed after insert. The Vault operations are declared in
// vault/vault.hpp and run under the vault slot's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::usage {

inline constexpr std::size_t kMaxAgentName = 64;
inline constexpr std::size_t kMaxProjectKey = 4096;
inline constexpr std::size_t kMaxProjectLabel = 256;
inline constexpr std::size_t kMaxCommandSummary = 256;
inline constexpr std::size_t kMaxHosts = 16;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxAnsweredOn = 64;
inline constexpr std::size_t kMaxInteractionDetail = 200;
inline constexpr std::int64_t kKeptUses = 50'000;
inline constexpr std::int64_t kKeptInteractions = 20'000;
// Pruning runs when the new id's low 8 bits are zero, not on every insert.
inline constexpr std::int64_t kPruneEvery = 256;
inline constexpr std::int64_t kWeekSeconds = 604'800;

enum class UseOutcome { Allowed, Denied, Refused, TimedOut };
enum class UseDecider { Bouncer, Pattern, Answer, Owner, Rule };
enum class InteractionKind { Question, Approval, OwnerCheck, Correction };

std::string_view outcome_text(UseOutcome outcome);
std::string_view decider_text(UseDecider decider);
std::string_view interaction_text(InteractionKind kind);
std::optional<UseOutcome> parse_outcome(std::string_view text);
std::optional<UseDecider> parse_decider(std::string_view text);

struct NewItemUse {
  std::int64_t item_id = 0;
  std::optional<std::int64_t> agent_id;
  std::string agent_name;
  std::string project_key;
  std::string project_label;
  ActionKind action_kind = ActionKind::Read;
  std::string command;  // stored only as its masked summary
  std::vector<std::string> hosts;
  UseOutcome outcome = UseOutcome::Allowed;
  UseDecider decided_by = UseDecider::Bouncer;
  std::string answered_on;
  std::optional<std::int64_t> decision_log_id;
};

struct ItemUse {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t item_id = 0;
  std::optional<std::int64_t> agent_id;
  std::string agent_name;
  std::string project_key;
  std::string project_label;
  ActionKind action_kind = ActionKind::Read;
  std::string command_summary;
  std::vector<std::string> hosts;
  UseOutcome outcome = UseOutcome::Allowed;
  UseDecider decided_by = UseDecider::Bouncer;
  std::string answered_on;
  std::optional<std::int64_t> decision_log_id;
};

// The two columns that Vault::query_uses filters by; never caller text.
enum class UseFilter { ItemId, AgentId };

// (start of the week window in seconds, number of interactions in it).
struct WeekCount {
  std::int64_t start = 0;
  std::int64_t count = 0;
  friend bool operator==(const WeekCount&, const WeekCount&) = default;
};

// The windows of Vault::interactions_per_week for a given `now`.
Result<std::vector<WeekCount>> interactions_per_week_at(sql::Connection& conn, std::uint32_t weeks, std::int64_t now);

}  // namespace tovrel::vault::usage
