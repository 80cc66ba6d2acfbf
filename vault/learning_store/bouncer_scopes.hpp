// Evaluation scopes: the owner's approval of an agent's action on an item for one project
// and kind of action, bound to the item's revision, the allowed hosts and an optional
// command, so that the bouncer model may decide later uses of the same kind. The table's
// triggers drop a scope when its item or agent changes. Vault operations are declared in
// vault/vault.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::bouncer_scopes {

inline constexpr std::size_t kMaxHosts = 64;
inline constexpr std::size_t kMaxProjectKey = 4096;
inline constexpr std::size_t kMaxProjectLabel = 256;
inline constexpr std::size_t kMaxAnsweredOn = 64;
inline constexpr std::size_t kMaxCommandBinding = 128;

// Only scopes whose item keeps its uuid and revision, is not archived, and whose agent is
// not revoked.
inline constexpr std::string_view kScopeQuery =
    "SELECT s.id, s.agent_id, s.item_id, s.project_key, s.project_label, s.action_kind, s.revision, s.hosts, "
    "s.command_binding, s.answered_on FROM bouncer_scope s "
    "JOIN item i ON i.id = s.item_id AND i.uuid = s.item_uuid AND i.revision = s.revision "
    "JOIN agent a ON a.id = s.agent_id AND a.revoked_at IS NULL "
    "WHERE NOT EXISTS (SELECT 1 FROM item_archive r WHERE r.item_id = s.item_id)";

struct EvaluationScope {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::int64_t item_id = 0;
  ProjectRef project;
  ActionKind action_kind = ActionKind::Read;
  std::int64_t revision = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> command_binding;
  std::string answered_on;
};

// The owner's confirmed classification of one item of an approval.
struct EvaluationConfirmation {
  std::vector<std::string> hosts;
  std::uint64_t item_id = 0;
  std::uint64_t revision = 0;
  agents::RiskLevel risk = agents::RiskLevel::High;
  agents::Environment environment = agents::Environment::Production;
};

Result<EvaluationScope> scope_row(const sql::Statement& row);
// Sorted, duplicate-free, normalised hosts; more than 64, an unusable one, or one with
// "*" is InvalidInput.
Result<std::vector<std::string>> checked_hosts(const std::vector<std::string>& hosts);
// Writes the confirmed environment and risk as the owner's, inside the caller's
// transaction, when they are not already so.
Status confirm_classification(sql::Connection& conn, const EvaluationConfirmation& confirmation);

}  // namespace tovrel::vault::bouncer_scopes
