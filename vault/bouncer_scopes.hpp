// Bouncer scopes: the owner's approval of one agent's kind of action on one item in one
// project, for a set of hosts, after the bouncer model evaluated the run. A scope lasts
// only while the item and the agent stay as they were (the schema's triggers delete it
// otherwise). Also the owner's confirmation of an item's classification that comes with
// such an approval.
//
// Functions taking a connection run inside the caller's transaction on the vault (under
// the vault slot's mutex); they never begin or end one. Values are plain and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/action_kind.hpp"
#include "vault/answers.hpp"
#include "vault/declaration.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::bouncer_scopes {

// The scope query: scopes whose item still has the stored uuid and revision, is not
// archived, and whose agent is not revoked. Callers append their own condition and order
// (" AND s.item_id = ?1 ORDER BY s.id DESC").
inline constexpr std::string_view kScopeQuery =
    "SELECT s.id, s.agent_id, s.item_id, s.project_key, s.project_label, s.action_kind, s.revision, s.hosts, "
    "s.command_binding, s.answered_on FROM bouncer_scope s "
    "JOIN item i ON i.id = s.item_id AND i.uuid = s.item_uuid AND i.revision = s.revision "
    "JOIN agent a ON a.id = s.agent_id AND a.revoked_at IS NULL "
    "WHERE NOT EXISTS (SELECT 1 FROM item_archive WHERE item_archive.item_id = s.item_id)";

inline constexpr std::size_t kMaxHosts = 64;

struct EvaluationScope {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::int64_t item_id = 0;
  ProjectRef project;
  ActionKind action = ActionKind::Read;
  std::int64_t revision = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> command_binding;
  std::string answered_on;
  friend bool operator==(const EvaluationScope&, const EvaluationScope&) = default;
};

// One owner's confirmation for one item of an approved run. Lists of confirmations are
// equal only position by position (hosts in the same order).
struct EvaluationConfirmation {
  std::int64_t item_id = 0;
  std::int64_t revision = 0;
  agents::Environment environment = agents::Environment::Production;
  agents::RiskLevel risk = agents::RiskLevel::High;
  std::vector<std::string> hosts;
  friend bool operator==(const EvaluationConfirmation&, const EvaluationConfirmation&) = default;
};

// The ten columns of kScopeQuery as read.
struct RawScope {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::int64_t item_id = 0;
  std::string project_key;
  std::string project_label;
  std::string action_kind;
  std::int64_t revision = 0;
  std::string hosts;
  std::optional<std::string> command_binding;
  std::string answered_on;
};

// Every host normalised, sorted, without duplicates; more than 64 hosts, a host without a
// normal form, or one with a "*" is InvalidInput.
Result<std::vector<std::string>> checked_hosts(const std::vector<std::string>& hosts);
// A column of the wrong type is Storage.
Result<RawScope> scope_row(const sql::Statement& row);
// A stored host list must already be in checked form; anything that breaks the
// invariants is Storage.
Result<EvaluationScope> parse_scope(const RawScope& raw);
// Writes the confirmed environment and risk into the item's declaration (creating it when
// missing) with the owner as their source, and records the change in the item's history;
// writes nothing when the owner already confirmed the same values.
Status confirm_classification(sql::Connection& conn, const EvaluationConfirmation& confirmation);

}  // namespace tovrel::vault::bouncer_scopes
