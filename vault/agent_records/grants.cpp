#include "vault/agent_records/grants.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/scoped_grants.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agents {

bool valid_operation(std::string_view operation) {
  if (operation.empty() || operation.size() > kMaxOperationBytes) return false;
  return std::ranges::all_of(
      operation, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

}  // namespace agents

namespace {

namespace sqlx = agents::detail;
using agents::ExecGrant;
using agents::ExecRule;
using agents::GrantPlace;
using agents::GrantSummary;

constexpr std::string_view kDetailSeparator = " \u00b7 ";

Result<std::string> detail_with_agent(sql::Connection& conn, std::int64_t agent_id, std::string_view tail) {
  auto name = history::agent_name(conn, agent_id);
  if (!name) return std::unexpected(name.error());
  if (tail.empty()) return std::move(*name);
  return *name + std::string(kDetailSeparator) + std::string(tail);
}

// The trimmed absolute folder of a grant, or InvalidInput.
Result<std::string> checked_place(std::string_view place) {
  const std::string_view trimmed = tovrel::text::trim_white_space(place);
  if (trimmed.empty() || trimmed.size() > agents::kMaxProjectDirBytes || tovrel::text::has_control(trimmed) ||
      !trimmed.starts_with('/')) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return std::string(trimmed);
}

Status check_item_list(const std::vector<std::uint64_t>& item_ids) {
  if (item_ids.empty() || item_ids.size() > agents::kMaxGrantItems) return fail(VaultErrorKind::InvalidInput);
  std::set<std::uint64_t> seen;
  for (const std::uint64_t id : item_ids) {
    if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !seen.insert(id).second) {
      return fail(VaultErrorKind::InvalidInput);
    }
  }
  return {};
}

// One item of a grant: the item exists and has a binding a process can use; the grant is
// written (keeping an earlier grant's rule and creation time), the agent's open access
// requests for it are answered, and the change is recorded.
Status grant_one(sql::Connection& conn, std::int64_t agent_id, std::int64_t item_id, const std::string& folder,
                 bool allow, std::int64_t now, std::string_view detail) {
  if (auto s = agents::require_item(conn, item_id); !s) return s;
  auto binding = agents::process_binding_in(conn, item_id);
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return fail(VaultErrorKind::InvalidInput);
  auto upsert = sqlx::prepare(conn,
                              "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at, any_folder) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(agent_id, item_id) DO UPDATE SET "
                              "project_dir = excluded.project_dir, mode = excluded.mode, "
                              "any_folder = excluded.any_folder");
  if (!upsert) return std::unexpected(upsert.error());
  upsert->bind(1, agent_id)
      .bind(2, item_id)
      .bind(3, folder)
      .bind(4, allow ? "allow" : "ask")
      .bind(5, now)
      .bind(6, folder.empty());
  if (auto done = sqlx::run_changes(conn, *upsert); !done) return std::unexpected(done.error());
  if (auto s = sqlx::run(conn,
                                "UPDATE access_request SET state = 'granted', decided_at = ?3 "
                                "WHERE agent_id = ?1 AND item_id = ?2 AND state = 'open'",
                                agent_id, item_id, now);
      !s) {
    return s;
  }
  return history::record(conn, item_id, ItemEventKind::AccessGiven, detail);
}

Status require_open_request(sql::Connection& conn, std::int64_t request_id, std::int64_t agent_id,
                            std::int64_t item_id) {
  auto open = sqlx::exists(conn,
                           "SELECT 1 FROM access_request WHERE id = ?1 AND agent_id = ?2 AND item_id = ?3 "
                           "AND state = 'open'",
                           request_id, agent_id, item_id);
  if (!open) return std::unexpected(open.error());
  if (!*open) return fail(VaultErrorKind::Conflict);
  return {};
}

}  // namespace

Status Vault::set_grant(std::int64_t agent_id, std::int64_t item_id, std::string_view operation, bool allow) {
  if (agent_id <= 0 || item_id <= 0 || !agents::valid_operation(operation)) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Status {

    Result<int> changed = 0;
    if (allow) {
      if (auto s = agents::require_active_agent(conn, agent_id); !s) return s;
      if (auto s = agents::require_item(conn, item_id); !s) return s;
      auto insert = sqlx::prepare(conn,
                                  "INSERT OR IGNORE INTO grant_rule (agent_id, item_id, operation, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4)");
      if (!insert) return std::unexpected(insert.error());
      insert->bind(1, agent_id).bind(2, item_id).bind(3, operation).bind(4, now);
      changed = sqlx::run_changes(conn, *insert);
    } else {
      auto del = sqlx::prepare(conn, "DELETE FROM grant_rule WHERE agent_id = ?1 AND item_id = ?2 AND operation = ?3");
      if (!del) return std::unexpected(del.error());
      del->bind(1, agent_id).bind(2, item_id).bind(3, operation);
      changed = sqlx::run_changes(conn, *del);
    }
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) {
      auto detail = detail_with_agent(conn, agent_id, operation);
      if (!detail) return std::unexpected(detail.error());
      const auto kind = allow ? ItemEventKind::OperationAllowed : ItemEventKind::OperationRemoved;
      if (auto s = history::record(conn, item_id, kind, *detail); !s) return s;
    }
    return {};
  });
}

Result<bool> Vault::has_grant(std::int64_t agent_id, std::int64_t item_id, std::string_view operation) {
  if (agent_id <= 0 || item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return sqlx::exists(**conn,
                      "SELECT 1 FROM grant_rule g JOIN agent a ON a.id = g.agent_id "
                      "WHERE g.agent_id = ?1 AND g.item_id = ?2 AND g.operation = ?3 AND a.revoked_at IS NULL",
                      agent_id, item_id, operation);
}

Result<std::vector<GrantSummary>> Vault::grants_for_agent(std::int64_t agent_id) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(
      **conn, "SELECT item_id, operation FROM grant_rule WHERE agent_id = ?1 ORDER BY item_id, operation");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  std::vector<GrantSummary> out;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    const std::int64_t item = stmt->column_int(0);
    if (item <= 0) return fail(VaultErrorKind::Storage);
    out.push_back(GrantSummary{agent_id, static_cast<std::uint64_t>(item), stmt->column_text(1)});
  }
}

Result<std::vector<ExecGrant>> Vault::exec_grants_for_agent(std::int64_t agent_id) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn,
                            "SELECT e.item_id, e.project_dir, e.mode, e.rule, e.any_folder FROM exec_grant e "
                            "JOIN agent a ON a.id = e.agent_id WHERE e.agent_id = ?1 AND a.revoked_at IS NULL "
                            "ORDER BY e.item_id");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  std::vector<ExecGrant> out;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    const std::int64_t item = stmt->column_int(0);
    const std::string mode = stmt->column_text(2);
    auto rule = ExecRule::from_json(stmt->column_text(3));
    if (item <= 0 || (mode != "allow" && mode != "ask") || !rule) return fail(VaultErrorKind::Storage);
    ExecGrant grant;
    grant.agent_id = agent_id;
    grant.item_id = static_cast<std::uint64_t>(item);
    grant.place = stmt->column_int(4) == 1 ? GrantPlace::any_folder() : GrantPlace::project_dir(stmt->column_text(1));
    grant.allow = mode == "allow";
    grant.rule = std::move(*rule);
    out.push_back(std::move(grant));
  }
}

Status Vault::set_exec_grants_for_request(std::int64_t agent_id, const std::vector<std::uint64_t>& item_ids,
                                          std::optional<std::string_view> place, bool allow,
                                          std::optional<std::int64_t> request_id) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  if (auto s = check_item_list(item_ids); !s) return s;
  std::string folder;
  if (place) {
    auto checked = checked_place(*place);
    if (!checked) return std::unexpected(checked.error());
    folder = std::move(*checked);
  }
  auto receipts = agents::scoped_grant_receipts(*this, agent_id, item_ids);
  if (!receipts) return std::unexpected(receipts.error());

  return store::write(connection(), [&](sql::Connection& conn, std::int64_t now) -> Status {
    if (request_id) {
      if (item_ids.size() != 1 || *request_id <= 0) return fail(VaultErrorKind::InvalidInput);
      const auto item = static_cast<std::int64_t>(item_ids.front());
      if (auto s = require_open_request(conn, *request_id, agent_id, item); !s) return s;
    }
    if (auto s = agents::require_active_agent(conn, agent_id); !s) return s;
    auto detail = detail_with_agent(conn, agent_id, folder.empty() ? std::string_view("any folder") : folder);
    if (!detail) return std::unexpected(detail.error());
    for (const std::uint64_t item : item_ids) {
      if (auto s = grant_one(conn, agent_id, static_cast<std::int64_t>(item), folder, allow, now, *detail); !s) {
        return s;
      }
    }
    if (auto s = agents::store_grant_receipts(conn, *receipts); !s) return s;
    return {};
  });
}

Status Vault::set_exec_rule(std::int64_t agent_id, std::int64_t item_id, const ExecRule& rule) {
  if (agent_id < 1 || item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto normalized = rule.normalized();
  if (!normalized) return std::unexpected(normalized.error());
  const std::string text = normalized->to_json();
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto update = sqlx::prepare(conn, "UPDATE exec_grant SET rule = ?3 WHERE agent_id = ?1 AND item_id = ?2");
    if (!update) return std::unexpected(update.error());
    update->bind(1, agent_id).bind(2, item_id).bind(3, text);
    auto changed = sqlx::run_changes(conn, *update);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return fail(VaultErrorKind::NotFound);
    auto detail = detail_with_agent(conn, agent_id, "");
    if (!detail) return std::unexpected(detail.error());
    if (auto s = history::record(conn, item_id, ItemEventKind::RuleChanged, *detail); !s) return s;
    return {};
  });
}

Status Vault::remove_exec_grant(std::int64_t agent_id, std::int64_t item_id) {
  if (agent_id <= 0 || item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto changed =
        sqlx::execute(conn, "DELETE FROM exec_grant WHERE agent_id = ?1 AND item_id = ?2", agent_id, item_id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) {
      auto detail = detail_with_agent(conn, agent_id, "");
      if (!detail) return std::unexpected(detail.error());
      if (auto s = history::record(conn, item_id, ItemEventKind::AccessRemoved, *detail); !s) return s;
    }
    return {};
  });
}

}  // namespace tovrel::vault
