/*
 * Stores the owner's permission for an agent to use given items for one kind of action in one
 * project, and lists those permissions per item. Granting is one write: the agent and every item
 * are checked against what the owner saw, the confirmed classification is recorded, and then a
 * scope row per item replaces its predecessor. The order is essential, since recording a
 * classification may change an item's revision and the scope must carry the revision that holds
 * afterwards. Host lists are normalized beforehand, so bad input is refused before the write
 * begins.
 */
#include "vault/learning_store/bouncer_scopes.hpp"

#include <set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/items_store/history.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace bouncer_scopes {
namespace {

// The limit is in bytes, not characters. Empty text fails, so optional values must be tested for
// presence before calling this.
bool text_ok(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && !tovrel::text::has_control(text);
}

}  // namespace

// Reads columns by position, so it depends on the column order of kScopeQuery; a change to that
// query must be matched here. An unknown action kind or an unreadable host list makes the row a
// Storage error.
Result<EvaluationScope> scope_row(const sql::Statement& row) {
  EvaluationScope s;
  s.id = row.column_int(0);
  s.agent_id = row.column_int(1);
  s.item_id = row.column_int(2);
  s.project = {row.column_text(3), row.column_text(4)};
  const auto kind = parse_action_kind(row.column_text(5));
  s.revision = row.column_int(6);
  auto hosts = answers::parse_hosts(row.column_text(7));
  s.command_binding = row.column_optional_text(8);
  s.answered_on = row.column_text(9);
  if (!kind || !hosts) return fail(VaultErrorKind::Storage);
  s.action_kind = *kind;
  s.hosts = std::move(*hosts);
  return s;
}

// Returns the hosts sorted and without duplicates, because they pass through a set, so the same
// hosts given in another order are stored as the same JSON. An empty list is accepted and stays
// empty.
Result<std::vector<std::string>> checked_hosts(const std::vector<std::string>& hosts) {
  // Counts the entries as given, before duplicates are merged.
  if (hosts.size() > kMaxHosts) return fail(VaultErrorKind::InvalidInput);
  std::set<std::string> out;
  for (const auto& h : hosts) {
    auto normal = answers::normal_host(h);
    // Checked after normalizing; a scope names exact hosts, so a wildcard is refused.
    if (!normal || normal->find('*') != std::string::npos) return fail(VaultErrorKind::InvalidInput);
    out.insert(std::move(*normal));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Records the environment and risk the owner confirmed, and marks both as coming from the owner.
// Expects to run inside the caller's write, and relies on the caller for the upper bound of the
// item id.
Status confirm_classification(sql::Connection& conn, const EvaluationConfirmation& c) {
  if (c.item_id < 1) return fail(VaultErrorKind::InvalidInput);
  const auto item_id = static_cast<std::int64_t>(c.item_id);
  auto stored = policy::declaration_in(conn, item_id);
  if (!stored) return std::unexpected(stored.error());
  // Starting point for an item with no stored declaration: the other two values are not among
  // those confirmed, so the widest scope and an irreversible effect are assumed.
  agents::Declaration d;
  d.scope = agents::Scope::Admin;
  d.reversibility = agents::Reversibility::Irreversible;
  std::string provider;
  bool same = false;
  if (*stored) {
    // With a stored declaration, its remaining values and provider are carried over, so the write
    // below changes nothing beyond the two confirmed fields.
    d = (*stored)->declaration;
    provider = (*stored)->provider;
    same = d.environment == c.environment && d.risk == c.risk;
  }
  auto sources = policy::sources_in(conn, item_id);
  if (!sources) return std::unexpected(sources.error());
  // Skips the write only if the values match and both already come from the owner. Equal values
  // from another source still need writing, or the owner's confirmation would be lost.
  if (same && sources->environment == policy::DeclarationSource::Owner &&
      sources->risk == policy::DeclarationSource::Owner)
    return {};
  d.environment = c.environment;
  d.risk = c.risk;
  if (auto written = policy::write_declaration_in(conn, item_id, d, provider); !written) return written;
  // Starts from the stored sources so that the origin of scope and reversibility is kept when a
  // declaration already existed.
  policy::DeclarationSources next = *sources;
  next.environment = policy::DeclarationSource::Owner;
  next.risk = policy::DeclarationSource::Owner;
  if (!*stored) {
    // A first classification comes with the careful defaults for the other two values.
    next.scope = policy::DeclarationSource::Default;
    next.reversibility = policy::DeclarationSource::Default;
  }
  return policy::write_sources_in(conn, item_id, next);
}

}  // namespace bouncer_scopes

using namespace bouncer_scopes;

// Newest scopes come first. The condition is appended with AND, so kScopeQuery has to end inside a
// WHERE clause. One unreadable row is an error from scope_row.
Result<std::vector<EvaluationScope>> Vault::evaluation_scopes(std::uint64_t item_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (item_id == 0 || item_id > static_cast<std::uint64_t>(INT64_MAX)) return fail(VaultErrorKind::InvalidInput);
  auto statement = records::prepare(**conn, std::string(kScopeQuery) + " AND s.item_id = ?1 ORDER BY s.id DESC");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, static_cast<std::int64_t>(item_id));
  return records::all_rows(*statement, scope_row);
}

// Grants one scope per confirmation, all for the same agent, project and action. Input that can be
// judged without the database is refused first; the state of the agent and items is checked inside
// the write, where the rows it depends on are also changed.
Status Vault::authorize_evaluation(std::uint64_t agent_id, const ProjectRef& project, ActionKind action,
                                   const std::vector<EvaluationConfirmation>& confirmations,
                                   std::optional<std::string_view> command_binding, std::string_view answered_on) {
  if (confirmations.empty()) return fail(VaultErrorKind::InvalidInput);
  if (!text_ok(project.key, kMaxProjectKey) || !text_ok(project.label, kMaxProjectLabel) ||
      !text_ok(answered_on, kMaxAnsweredOn) || (command_binding && !text_ok(*command_binding, kMaxCommandBinding)))
    return fail(VaultErrorKind::InvalidInput);
  if (agent_id < 1 || agent_id > static_cast<std::uint64_t>(INT64_MAX)) return fail(VaultErrorKind::InvalidInput);
  std::set<std::uint64_t> seen;
  // Filled in the order of confirmations; the insert loop below pairs the entries by index.
  std::vector<std::string> hosts_json;
  for (const auto& c : confirmations) {
    // The same item twice would make the second scope replace the first within one call, so
    // duplicates are refused.
    if (!seen.insert(c.item_id).second) return fail(VaultErrorKind::InvalidInput);
    auto hosts = checked_hosts(c.hosts);
    if (!hosts) return std::unexpected(hosts.error());
    hosts_json.push_back(json::dump_line(json::Json(*hosts)));
  }
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    const auto agent = static_cast<std::int64_t>(agent_id);
    if (auto active = agents::require_active_agent(conn, agent); !active) return active;

    struct Current {
      std::string uuid;
      std::int64_t revision;
    };
    // Also parallel to confirmations, so the second read loop must add one entry per item or stop
    // with an error.
    std::vector<Current> items;
    // Archived items and items without a uuid yield no row, and are therefore reported as
    // NotFound. The statement is used in both loops below.
    auto read = records::prepare(conn,
                                 "SELECT uuid, revision FROM item WHERE id = ?1 AND uuid IS NOT NULL AND NOT EXISTS "
                                 "(SELECT 1 FROM item_archive WHERE item_id = ?1)");
    if (!read) return std::unexpected(read.error());
    for (const auto& c : confirmations) {
      // Must come before the cast: a larger id would turn negative, and 0 is no valid item.
      if (c.item_id < 1 || c.item_id > static_cast<std::uint64_t>(INT64_MAX)) return fail(VaultErrorKind::InvalidInput);
      if (!read->reset()) return fail(VaultErrorKind::Storage);
      read->bind(1, static_cast<std::int64_t>(c.item_id));
      auto row = records::step(*read);
      if (!row) return std::unexpected(row.error());
      if (!*row) return fail(VaultErrorKind::NotFound);
      const std::int64_t revision = read->column_int(1);
      if (revision < 1) return fail(VaultErrorKind::Storage);
      // The owner confirmed a particular revision. If revision 4 was shown and the item is now at
      // 5, the call stops with Conflict and grants nothing for content the owner did not see.
      if (static_cast<std::uint64_t>(revision) != c.revision) return fail(VaultErrorKind::Conflict);
    }
    // Starts only after every item has passed the check above; otherwise a classification written
    // for one item could come before a refusal of the next.
    for (const auto& c : confirmations)
      if (auto confirmed = confirm_classification(conn, c); !confirmed) return confirmed;
    // The classification may have touched the items; their current uuid and revision are
    // what the scope binds to.
    for (const auto& c : confirmations) {
      // The revision is not compared with the confirmed one again, since this call's own
      // classification may have moved it.
      if (!read->reset()) return fail(VaultErrorKind::Storage);
      read->bind(1, static_cast<std::int64_t>(c.item_id));
      auto row = records::step(*read);
      if (!row) return std::unexpected(row.error());
      if (!*row) return fail(VaultErrorKind::NotFound);
      items.push_back({read->column_text(0), read->column_int(1)});
    }
    // The scope for the same agent, item, project key and action is removed first, so hosts,
    // command binding and revision are replaced as a whole and not merged with older ones.
    auto remove = records::prepare(conn,
                                   "DELETE FROM bouncer_scope WHERE agent_id = ?1 AND item_id = ?2 AND project_key = ?3 "
                                   "AND action_kind = ?4");
    auto insert = records::prepare(conn,
                                   "INSERT INTO bouncer_scope (agent_id, item_id, item_uuid, project_key, project_label, "
                                   "action_kind, revision, hosts, command_binding, answered_on) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!remove || !insert) return fail(VaultErrorKind::Storage);
    for (std::size_t i = 0; i < confirmations.size(); ++i) {
      const auto item = static_cast<std::int64_t>(confirmations[i].item_id);
      // Both statements are reused for each item and need a reset before new values are bound.
      if (!remove->reset() || !insert->reset()) return fail(VaultErrorKind::Storage);
      remove->bind(1, agent).bind(2, item).bind(3, project.key).bind(4, action_kind_text(action));
      if (auto done = records::run(*remove); !done) return done;
      // Binds the uuid and revision from the second read; the revision in the confirmation may
      // already be out of date here.
      insert->bind(1, agent)
          .bind(2, item)
          .bind(3, items[i].uuid)
          .bind(4, project.key)
          .bind(5, project.label)
          .bind(6, action_kind_text(action))
          .bind(7, items[i].revision)
          .bind(8, hosts_json[i]);
      if (command_binding) {
        insert->bind(9, *command_binding);
      } else {
        // NULL records that the scope has no command binding, which scope_row reads back as an
        // absent value and not as empty text.
        insert->bind_null(9);
      }
      insert->bind(10, answered_on);
      if (auto done = records::run(*insert); !done) return done;
    }
    return {};
  });
}

}  // namespace tovrel::vault
