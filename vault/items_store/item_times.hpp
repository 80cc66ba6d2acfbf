// Read-only summaries shown beside item history: when each item was added, changed and
// last used, two counts for the current week, and the facts about one agent. Nothing
// here writes. Not thread-safe (the connection is not).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/records_usage/overview.hpp"
#include "vault/types.hpp"
#include "vault/records_usage/usage.hpp"

namespace tovrel::vault {

struct ItemTimes {
  std::optional<std::int64_t> added_at;    // the item's earliest event
  std::optional<std::int64_t> changed_at;  // its latest event other than "revealed"
  std::optional<std::int64_t> used_at;     // its latest allowed use by an agent
  friend bool operator==(const ItemTimes&, const ItemTimes&) = default;
};

struct WeekCounts {
  std::uint64_t owner_interactions = 0;
  // Agent uses allowed without asking the owner (by the model, a pattern or an answer).
  std::uint64_t quiet_allows = 0;
  friend bool operator==(const WeekCounts&, const WeekCounts&) = default;
};

struct AgentFacts {
  std::vector<overview::ActionUse> actions;  // since a week ago
  std::vector<std::string> projects;         // of all the uses read
  std::string note;
  std::vector<exceptions::AgentException> exceptions;
  std::vector<usage::ItemUse> uses;  // newest first, at most kFactUses
  std::uint64_t use_count = 0;
  std::uint64_t week_uses = 0;
  bool restricted = false;  // the agent sees only the items allowed to it
};

inline constexpr std::int64_t kFactUses = 2000;
inline constexpr std::int64_t kDaySeconds = 86400;

// One day of decisions: how many there were, how many asked the owner, and how many were
// allowed without asking, by who decided.
struct DayRate {
  std::int64_t day = 0;  // the day's start in seconds
  std::uint32_t decisions = 0;
  std::uint32_t asked = 0;
  std::uint32_t model_allowed = 0;
  std::uint32_t pattern_allowed = 0;
  std::uint32_t owner_allowed = 0;
  friend bool operator==(const DayRate&, const DayRate&) = default;
};

namespace history {
Result<std::map<std::int64_t, ItemTimes>> item_times_in(sql::Connection& conn);
Result<std::vector<DayRate>> ask_rate_by_day_in(sql::Connection& conn, std::int64_t since);
}  // namespace history

}  // namespace tovrel::vault
