/*
 * Stores and changes an item's always-ask flag, its declaration and the record of who set each
 * declared fact. In both the flag and the sources, a missing row stands for the ordinary state: no
 * always-ask, and all facts set by the owner. The Vault methods check the id and open the write,
 * while the policy functions work on the connection they are given, so a declaration, its history
 * entry and its sources can be written together. Changing the environment also re-derives the risk
 * and reversibility that are still defaults.
 */
#include "vault/declarations/policy.hpp"

#include <array>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace policy {
namespace {

// The position of each text is the number of its DeclarationSource, and both source_text and
// parse_source rely on that.
constexpr std::array<std::string_view, 4> kSources = {"owner", "signal", "usage", "default"};

// Reads a left-joined row of the item: NotFound when the item is missing.
Result<sql::Statement> item_row(sql::Connection& conn, std::string_view text, std::int64_t item_id) {
  auto statement = records::prepare(conn, text);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  // The queries start from the item and left-join the rest, so an item without a policy row still
  // yields a row of nulls. No row at all therefore means no item.
  if (!*row) return fail(VaultErrorKind::NotFound);
  // The statement is handed back standing on its row, so the caller reads columns at once and must
  // not step it first.
  return std::move(*statement);
}

// Reads four consecutive columns starting at index first, which the query must select in the order
// environment, risk, scope, reversibility.
Result<DeclarationSources> sources_from(sql::Statement& row, int first) {
  // Nulls come from the left join when the item has no source row, and that means all four are the
  // owner's. One null is enough for this answer.
  if (row.column_is_null(first) || row.column_is_null(first + 1) || row.column_is_null(first + 2) ||
      row.column_is_null(first + 3))
    return DeclarationSources{};
  DeclarationSources s;
  // The order of these pointers must match the column order, since column first + i is written
  // through parts[i].
  DeclarationSource* parts[] = {&s.environment, &s.risk, &s.scope, &s.reversibility};
  for (int i = 0; i < 4; ++i) {
    const auto parsed = parse_source(row.column_text(first + i));
    if (!parsed) return fail(VaultErrorKind::Storage);
    *parts[i] = *parsed;
  }
  return s;
}

}  // namespace

std::string_view source_text(DeclarationSource source) { return kSources[static_cast<std::size_t>(source)]; }

std::optional<DeclarationSource> parse_source(std::string_view text) {
  for (std::size_t i = 0; i < kSources.size(); ++i)
    if (kSources[i] == text) return static_cast<DeclarationSource>(i);
  return std::nullopt;
}

agents::Declaration DeclarationSources::judged(const agents::Declaration& declaration) const {
  using agents::Environment;
  // Works on a copy and writes nothing; storing the result is up to the caller.
  agents::Declaration out = declaration;
  const bool mild = declaration.environment == Environment::Local || declaration.environment == Environment::Development;
  // The easing needs both a mild environment and the owner's own word for it. An environment taken
  // from a signal or from usage leaves the declaration as it was.
  if (!mild || environment != DeclarationSource::Owner) return out;
  if (reversibility == DeclarationSource::Default) out.reversibility = agents::Reversibility::Reversible;
  // This is a cap, not an assignment: for a default risk, high becomes medium, but low stays low.
  // A risk with any other source is kept even when it is high.
  if (risk == DeclarationSource::Default && out.risk == agents::RiskLevel::High) out.risk = agents::RiskLevel::Medium;
  return out;
}

Result<std::optional<StoredDeclaration>> declaration_in(sql::Connection& conn, std::int64_t item_id) {
  auto read = records::prepare(
      conn, "SELECT project, environment, risk, scope, reversibility, provider FROM declaration WHERE item_id = ?1");
  if (!read) return std::unexpected(read.error());
  read->bind(1, item_id);
  auto row = records::step(*read);
  if (!row) return std::unexpected(row.error());
  // No declaration is a normal result, kept apart from a read error and from a row whose words
  // can't be parsed.
  if (!*row) return std::optional<StoredDeclaration>();
  const auto env = agents::parse<agents::Environment>(read->column_text(1));
  const auto risk = agents::parse<agents::RiskLevel>(read->column_text(2));
  const auto scope = agents::parse<agents::Scope>(read->column_text(3));
  const auto rev = agents::parse<agents::Reversibility>(read->column_text(4));
  if (!env || !risk || !scope || !rev) return fail(VaultErrorKind::Storage);
  return std::optional<StoredDeclaration>(
      StoredDeclaration{agents::Declaration{read->column_text(0), *env, *risk, *scope, *rev}, read->column_text(5)});
}

Result<DeclarationSources> sources_in(sql::Connection& conn, std::int64_t item_id) {
  auto statement = records::prepare(
      conn, "SELECT environment, risk, scope, reversibility FROM declaration_source WHERE item_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return DeclarationSources{};
  return sources_from(*statement, 0);
}

Status write_sources_in(sql::Connection& conn, std::int64_t item_id, const DeclarationSources& sources) {
  // All-owner is stored as the absence of a row, the same state the readers return when they find
  // none. Deleting a row that isn't there does no harm.
  if (sources.all_owner()) {
    auto remove = records::prepare(conn, "DELETE FROM declaration_source WHERE item_id = ?1");
    if (!remove) return std::unexpected(remove.error());
    remove->bind(1, item_id);
    return records::run(*remove);
  }
  auto upsert = records::prepare(conn,
                                 "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(item_id) DO UPDATE SET "
                                 "environment = excluded.environment, risk = excluded.risk, scope = excluded.scope, "
                                 "reversibility = excluded.reversibility");
  if (!upsert) return std::unexpected(upsert.error());
  upsert->bind(1, item_id)
      .bind(2, source_text(sources.environment))
      .bind(3, source_text(sources.risk))
      .bind(4, source_text(sources.scope))
      .bind(5, source_text(sources.reversibility));
  return records::run(*upsert);
}

Status write_declaration_in(sql::Connection& conn, std::int64_t item_id, const agents::Declaration& declaration,
                            std::string_view provider, Columns columns) {
  // The two statements take the same seven parameters, so one chain of binds serves both. They
  // differ only on conflict: the second leaves project and provider out of its update list, so
  // those two bound values count only when the row is new.
  auto write = records::prepare(conn, columns == Columns::All
                                          ? "INSERT INTO declaration (item_id, project, environment, risk, scope, "
                                            "reversibility, provider) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                            "ON CONFLICT(item_id) DO UPDATE SET project = excluded.project, "
                                            "environment = excluded.environment, risk = excluded.risk, "
                                            "scope = excluded.scope, reversibility = excluded.reversibility, "
                                            "provider = excluded.provider"
                                          : "INSERT INTO declaration (item_id, project, environment, risk, scope, "
                                            "reversibility, provider) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                            "ON CONFLICT(item_id) DO UPDATE SET "
                                            "environment = excluded.environment, risk = excluded.risk, "
                                            "scope = excluded.scope, reversibility = excluded.reversibility");
  if (!write) return std::unexpected(write.error());
  write->bind(1, item_id)
      .bind(2, declaration.project)
      .bind(3, agents::as_str(declaration.environment))
      .bind(4, agents::as_str(declaration.risk))
      .bind(5, agents::as_str(declaration.scope))
      .bind(6, agents::as_str(declaration.reversibility))
      .bind(7, provider);
  if (auto done = records::run(*write); !done) return done;
  // An empty provider is passed as none, so the history line leaves it out.
  const std::optional<std::string_view> shown = provider.empty() ? std::nullopt : std::optional(provider);
  // The history line names the provider passed in, even where an existing row keeps its own. A
  // caller that keeps the provider should therefore pass the stored one, as set_environment_in
  // does. The entry goes through the same connection as the row, so both belong to the caller's
  // transaction.
  return history::record(conn, item_id, ItemEventKind::Declaration, declaration.history_detail(shown));
}

}  // namespace policy

using policy::DeclarationSource;
using policy::DeclarationSources;

Result<bool> Vault::always_ask(std::int64_t item_id) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = policy::item_row(
      **conn, "SELECT p.always_ask FROM item i LEFT JOIN item_policy p ON p.item_id = i.id WHERE i.id = ?1", item_id);
  if (!row) return std::unexpected(row.error());
  // A null means the item has no policy row, which reads as false.
  return !row->column_is_null(0) && row->column_int(0) != 0;
}

Status Vault::set_always_ask(std::int64_t item_id, bool value) {
  // This read also rejects a bad id or an unknown item before any write is opened.
  auto current = always_ask(item_id);
  if (!current) return std::unexpected(current.error());
  // Setting the value already in force opens no write at all.
  if (*current == value) return {};
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    // The first read ran before this write began, so the item is looked up again here.
    if (auto item = agents::require_item(conn, item_id); !item) return item;
    // False is stored by removing the row, not by writing 0. Both statements use only ?1, so the
    // single bind below fits either.
    auto statement = records::prepare(
        conn, value ? "INSERT INTO item_policy (item_id, always_ask) VALUES (?1, 1) "
                        "ON CONFLICT(item_id) DO UPDATE SET always_ask = 1"
                      : "DELETE FROM item_policy WHERE item_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, item_id);
    if (auto done = records::run(*statement); !done) return done;
    return {};
  });
}

Result<DeclarationSources> Vault::declaration_sources(std::int64_t item_id) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = policy::item_row(**conn,
                              "SELECT s.environment, s.risk, s.scope, s.reversibility FROM item i "
                              "LEFT JOIN declaration_source s ON s.item_id = i.id WHERE i.id = ?1",
                              item_id);
  if (!row) return std::unexpected(row.error());
  return policy::sources_from(*row, 0);
}

Status Vault::set_declaration_sources(std::int64_t item_id, const DeclarationSources& sources) {
  auto current = declaration_sources(item_id);
  if (!current) return std::unexpected(current.error());
  // Equal sources are left alone. An item with no row compares equal to all-owner, so saving
  // all-owner for it writes nothing.
  if (*current == sources) return {};
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto item = agents::require_item(conn, item_id); !item) return item;
    if (auto written = policy::write_sources_in(conn, item_id, sources); !written) return written;
    return {};
  });
}

// Sets the environment as the owner's choice, then works out risk and reversibility again where
// their source is Default. The scope is never changed here, and an item without a declaration gets
// its first one.
Status policy::set_environment_in(sql::Connection& conn, std::int64_t item_id, agents::Environment environment) {
  using agents::Environment;
  if (auto item = agents::require_item(conn, item_id); !item) return item;

  agents::Declaration current;
  std::string provider;
  bool existed = false;
  bool same_environment = false;
  // These sources are for an item with no declaration yet: only the environment comes from the
  // owner. For a stored declaration they are replaced by what sources_in returns.
  DeclarationSources sources{DeclarationSource::Owner, DeclarationSource::Default, DeclarationSource::Default,
                             DeclarationSource::Default};
  auto stored = declaration_in(conn, item_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    existed = true;
    current = (*stored)->declaration;
    provider = (*stored)->provider;
    same_environment = current.environment == environment;
    auto read_sources = sources_in(conn, item_id);
    if (!read_sources) return std::unexpected(read_sources.error());
    sources = *read_sources;
  } else {
    // Without a declaration the strictest values are the starting point. For Development, judged
    // then eases them to medium and reversible, with scope still admin; for Production they stay
    // high, admin and irreversible.
    current.risk = agents::RiskLevel::High;
    current.scope = agents::Scope::Admin;
    current.reversibility = agents::Reversibility::Irreversible;
  }
  // Taken before the source is overwritten, because the check further down must know whether
  // ownership itself is changing.
  const bool env_was_owner = sources.environment == DeclarationSource::Owner;
  // This has to come before judged, which does nothing unless the environment's source is Owner.
  sources.environment = DeclarationSource::Owner;

  agents::Declaration next = current;
  next.environment = environment;
  if (environment == Environment::Local || environment == Environment::Development) {
    next = sources.judged(next);
  } else {
    // Undoes an earlier easing: a default risk lowered to medium under Development goes back to
    // high for Staging or Production. A risk set by the owner, a signal or usage stays.
    if (sources.risk == DeclarationSource::Default) next.risk = agents::RiskLevel::High;
    if (sources.reversibility == DeclarationSource::Default) next.reversibility = agents::Reversibility::Irreversible;
  }
  // Skipping needs an existing row, an environment already the owner's, and no change in the three
  // facts that can move. If the environment came from a signal, the same value is still written,
  // since its source becomes Owner.
  if (env_was_owner && existed && same_environment && next.risk == current.risk &&
      next.reversibility == current.reversibility)
    return {};  // nothing would change

  // The stored provider is passed so that the history line names it; the row keeps its own project
  // and provider.
  if (auto written = policy::write_declaration_in(conn, item_id, next, provider); !written) return written;
  return policy::write_sources_in(conn, item_id, sources);
}

Status Vault::set_declaration_environment(std::int64_t item_id, agents::Environment environment) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    // The read, the comparison and both writes happen inside this one write, so the decision rests
    // on the same state that is changed.
    if (auto changed = policy::set_environment_in(conn, item_id, environment); !changed) return changed;
    return {};
  });
}

}  // namespace tovrel::vault
