// The agent activity log (what agents did and what was decided, newest 500 rows) and
// the run log (one row per command an agent started with an item, kept two hours).
// The connection functions run inside the caller's hold of the vault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents {

inline constexpr int kActivityKeep = 500;
inline constexpr std::int64_t kRunLogSeconds = 7200;
inline constexpr std::size_t kActivityNameBytes = 64;
inline constexpr std::size_t kActivityOperationBytes = 64;
inline constexpr std::size_t kActivityReasonBytes = 700;

enum class ActivityDecision : std::uint8_t { Allow = 0, Deny = 1, Error = 2 };

std::string_view as_str(ActivityDecision decision);
std::optional<ActivityDecision> parse_activity_decision(std::string_view text);

struct NewActivity {
  std::optional<std::int64_t> agent_id;
  std::optional<std::int64_t> item_id;
  std::string agent_name;
  std::string operation;
  ActivityDecision decision = ActivityDecision::Allow;
  std::string reason;
};

struct ActivityRecord {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::optional<std::int64_t> agent_id;
  std::string agent_name;
  std::optional<std::int64_t> item_id;
  std::string operation;
  ActivityDecision decision = ActivityDecision::Allow;
  std::string reason;
  friend bool operator==(const ActivityRecord&, const ActivityRecord&) = default;
};

// The reading statements; each selects the eight columns in record order.
// ?1 = the row limit.
inline constexpr std::string_view kAllActivity =
    "SELECT id, at, agent_id, agent_name, item_id, operation, decision, reason FROM activity "
    "ORDER BY id DESC LIMIT ?1";
// ?1 = agent id, ?2 = the row limit.
inline constexpr std::string_view kAgentActivity =
    "SELECT id, at, agent_id, agent_name, item_id, operation, decision, reason FROM activity "
    "WHERE agent_id = ?1 ORDER BY id DESC LIMIT ?2";
// ?1 = item id (its own rows and rows linked to it), ?2 = the row limit.
inline constexpr std::string_view kItemActivity =
    "SELECT id, at, agent_id, agent_name, item_id, operation, decision, reason FROM activity "
    "WHERE item_id = ?1 OR id IN (SELECT activity_id FROM activity_item WHERE item_id = ?1) "
    "ORDER BY id DESC LIMIT ?2";

// Control characters removed, then cut to `limit` bytes at a character boundary.
std::string truncate_text(std::string_view text, std::size_t limit);

// Runs one of the statements above with its one or two numbers.
Result<std::vector<ActivityRecord>> query_activity(sql::Connection& conn, std::string_view statement,
                                                   std::span<const std::int64_t> params);

// Appends one activity row stamped `at` and links it to the listed items, then prunes the
// log and its links. Runs inside the caller's transaction.
Result<std::int64_t> append_activity(sql::Connection& conn, std::int64_t at, const NewActivity& activity,
                                     std::span<const std::int64_t> item_ids);

// Keeps the newest 500 activity rows (by id).
Status prune_activity(sql::Connection& conn);

}  // namespace tovrel::vault::agents
