/*
 * Turns stored scope rows into checked values and writes the owner's confirmed classification of
 * an item. Reading goes from scope_row, which checks column types, to parse_scope, which checks
 * the values and holds the host list against the result of checked_hosts. Confirming reads the
 * declaration, decides from the stored sources whether anything is to be written, then writes both
 * tables and a history event. These are separate statements, so after a failure midway it is the
 * caller's transaction that has to undo the earlier ones.
 */
#include "vault/bouncer_scopes.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "vault/history.hpp"
#include "vault/policy.hpp"
#include "vault/record_sql.hpp"

namespace tovrel::vault::bouncer_scopes {
namespace {

using agents::Declaration;

// What is stored for the four values beside the declaration.
struct StoredSources {
  // Both fields hold source words such as "owner" or "default", not the scope and reversibility
  // themselves.
  std::string scope;
  std::string reversibility;
};

bool known_source(std::string_view text) { return policy::parse_source(text).has_value(); }

// `unchanged` is true only when a row exists and both its environment and its risk equal the
// confirmed ones.
struct Current {
  Declaration declaration;
  std::string provider;
  bool exists = false;
  bool unchanged = false;
};

// Environment and risk are left at their defaults in the result, because confirm_classification
// overwrites both.
Result<Current> read_declaration(sql::Connection& conn, const EvaluationConfirmation& c) {
  auto stmt = records::prepare(
      conn, "SELECT project, environment, risk, scope, reversibility, provider FROM declaration WHERE item_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, c.item_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  Current cur;
  if (!*row) {
    // A first classification starts from the most careful defaults.
    cur.declaration.scope = agents::Scope::Admin;
    cur.declaration.reversibility = agents::Reversibility::Irreversible;
    return cur;
  }
  cur.exists = true;
  // Compared as text without parsing, so an unknown stored word just counts as a change and gets
  // replaced. Scope and reversibility are carried on, which is why an unknown word there is
  // Storage.
  cur.unchanged = stmt->column_text(1) == agents::as_str(c.environment) && stmt->column_text(2) == agents::as_str(c.risk);
  const auto scope = agents::parse<agents::Scope>(stmt->column_text(3));
  const auto reversibility = agents::parse<agents::Reversibility>(stmt->column_text(4));
  if (!scope || !reversibility) return fail(VaultErrorKind::Storage);
  cur.declaration.project = stmt->column_text(0);
  cur.declaration.scope = *scope;
  cur.declaration.reversibility = *reversibility;
  cur.provider = stmt->column_text(5);
  return cur;
}

// The scope and reversibility sources to keep, or none when nothing is to be written.
Result<std::optional<StoredSources>> sources_to_write(sql::Connection& conn, std::int64_t item_id, const Current& cur) {
  auto stmt =
      records::prepare(conn, "SELECT environment, risk, scope, reversibility FROM declaration_source WHERE item_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id);
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    // A declaration without a source row counts as the owner's own, so confirming the same values
    // adds nothing.
    if (cur.exists && cur.unchanged) return std::optional<StoredSources>();
    // Scope and reversibility were not confirmed now. An existing declaration passes them on as
    // "owner"; a missing one has only the defaults of read_declaration, hence "default".
    const std::string carried(policy::source_text(cur.exists ? policy::DeclarationSource::Owner
                                                             : policy::DeclarationSource::Default));
    return std::optional<StoredSources>(StoredSources{carried, carried});
  }
  const std::string environment = stmt->column_text(0);
  const std::string risk = stmt->column_text(1);
  StoredSources kept{stmt->column_text(2), stmt->column_text(3)};
  if (!known_source(environment) || !known_source(risk) || !known_source(kept.scope) ||
      !known_source(kept.reversibility))
    return fail(VaultErrorKind::Storage);
  // Equal values are not enough: "staging" and "low" that came from a signal are still written, so
  // that the owner becomes their source.
  if (environment == "owner" && risk == "owner" && cur.unchanged) return std::optional<StoredSources>();
  return std::optional<StoredSources>(std::move(kept));
}

}  // namespace

Result<std::vector<std::string>> checked_hosts(const std::vector<std::string>& hosts) {
  // Counts the hosts as given, before duplicates are dropped: 65 copies of one host are refused.
  if (hosts.size() > kMaxHosts) return fail(VaultErrorKind::InvalidInput);
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const std::string& h : hosts) {
    auto normal = answers::normal_host(h);
    if (!normal || normal->find('*') != std::string::npos) return fail(VaultErrorKind::InvalidInput);
    out.push_back(std::move(*normal));
  }
  // std::unique drops only equal neighbours, so the sort has to come first. parse_scope also
  // relies on this single order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The column numbers follow the select list of kScopeQuery, and the two must change together.
// Types are checked before reading because SQLite converts on access: text without leading digits
// would come back from an integer column as 0.
Result<RawScope> scope_row(const sql::Statement& row) {
  for (int col : {0, 1, 2, 6})
    if (row.column_type(col) != SQLITE_INTEGER) return fail(VaultErrorKind::Storage);
  for (int col : {3, 4, 5, 7, 9})
    if (row.column_type(col) != SQLITE_TEXT) return fail(VaultErrorKind::Storage);
  // The command binding is the one column that may be NULL.
  if (!row.column_is_null(8) && row.column_type(8) != SQLITE_TEXT) return fail(VaultErrorKind::Storage);
  RawScope raw;
  raw.id = row.column_int(0);
  raw.agent_id = row.column_int(1);
  raw.item_id = row.column_int(2);
  raw.project_key = row.column_text(3);
  raw.project_label = row.column_text(4);
  raw.action_kind = row.column_text(5);
  raw.revision = row.column_int(6);
  raw.hosts = row.column_text(7);
  raw.command_binding = row.column_optional_text(8);
  raw.answered_on = row.column_text(9);
  return raw;
}

Result<EvaluationScope> parse_scope(const RawScope& raw) {
  auto hosts = answers::parse_hosts(raw.hosts);
  if (!hosts) return std::unexpected(hosts.error());
  auto checked = checked_hosts(*hosts);
  // A stored list must equal its own checked form: b.example.com before a.example.com sorts the
  // other way round and so differs. The InvalidInput of checked_hosts becomes Storage too, since
  // the fault lies in the row and not in a caller's input.
  if (!checked || *checked != *hosts) return fail(VaultErrorKind::Storage);
  const auto action = parse_action_kind(raw.action_kind);
  if (raw.id < 1 || raw.agent_id < 1 || raw.item_id < 1 || !action || raw.revision < 1)
    return fail(VaultErrorKind::Storage);
  // Filled by position, so the order must match the fields of EvaluationScope; the ids and the
  // revision share a type, and a swap would still compile.
  return EvaluationScope{raw.id,       raw.agent_id,     raw.item_id,         {raw.project_key, raw.project_label},
                         *action,      raw.revision,     std::move(*checked), raw.command_binding,
                         raw.answered_on};
}

// Uses only the item id, environment and risk of the confirmation; its revision and hosts are not
// looked at here.
Status confirm_classification(sql::Connection& conn, const EvaluationConfirmation& c) {
  if (c.item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto cur = read_declaration(conn, c);
  if (!cur) return std::unexpected(cur.error());
  auto sources = sources_to_write(conn, c.item_id, *cur);
  if (!sources) return std::unexpected(sources.error());
  if (!*sources) return {};
  Declaration next = cur->declaration;
  next.environment = c.environment;
  next.risk = c.risk;
  // On conflict only environment and risk are replaced; the stored project, scope, reversibility
  // and provider survive. Their bound values count only when the row is new.
  auto declaration = records::prepare(
      conn,
      "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(item_id) DO UPDATE SET environment = excluded.environment, "
      "risk = excluded.risk");
  if (!declaration) return std::unexpected(declaration.error());
  declaration->bind(1, c.item_id)
      .bind(2, next.project)
      .bind(3, agents::as_str(next.environment))
      .bind(4, agents::as_str(next.risk))
      .bind(5, agents::as_str(next.scope))
      .bind(6, agents::as_str(next.reversibility))
      .bind(7, cur->provider);
  if (auto done = records::run(*declaration); !done) return done;
  // Follows the same pattern: the kept sources of scope and reversibility are used only for a new
  // row.
  auto source = records::prepare(conn,
                                 "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility) "
                                 "VALUES (?1, 'owner', 'owner', ?2, ?3) ON CONFLICT(item_id) DO UPDATE SET "
                                 "environment = excluded.environment, risk = excluded.risk");
  if (!source) return std::unexpected(source.error());
  source->bind(1, c.item_id).bind(2, (*sources)->scope).bind(3, (*sources)->reversibility);
  if (auto done = records::run(*source); !done) return done;
  // A missing provider is stored as an empty string but handed to the history as absent, so the
  // detail then ends with the reversibility.
  const std::optional<std::string_view> provider =
      cur->provider.empty() ? std::nullopt : std::optional<std::string_view>(cur->provider);
  return history::record(conn, c.item_id, ItemEventKind::Declaration, next.history_detail(provider));
}

}  // namespace tovrel::vault::bouncer_scopes
