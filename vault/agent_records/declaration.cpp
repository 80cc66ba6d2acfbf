/*
 * Turns the four graded properties of a declaration into words and back, and stores one
 * declaration per item. Small tables hold the words, and both directions use them: as_str and
 * display_name index by enum value, while parse searches by word. Vault::set_declaration checks
 * the project, then upserts the row and records a history event inside one store::write call.
 * Vault::declaration reads the row back and parses each word, so the words written and the words
 * accepted must stay the same.
 */
#include "vault/agent_records/declaration.hpp"

#include <array>
#include <utility>

namespace tovrel::vault::agents {
namespace {

// word is the form that is stored and parsed; display is used only by display_name.
struct Names {
  std::string_view word;
  std::string_view display;
};

// Row order must match the enumerator values counted from 0, here and in the tables below, because
// the index is the enum value. Changing a word makes rows already stored with the old one
// unreadable: declaration() then returns Storage.
constexpr std::array<Names, 4> kEnvironments{
    {{"local", "Local"}, {"development", "Development"}, {"staging", "Staging"}, {"production", "Production"}}};
constexpr std::array<Names, 3> kRisks{{{"low", "Low"}, {"medium", "Medium"}, {"high", "High"}}};
constexpr std::array<Names, 3> kScopes{{{"read-only", "ReadOnly"}, {"read-write", "ReadWrite"}, {"admin", "Admin"}}};
constexpr std::array<Names, 3> kReversibilities{
    {{"reversible", "Reversible"}, {"partial", "Partial"}, {"irreversible", "Irreversible"}}};

// Exact, case-sensitive search: "staging" is found at index 2 and becomes the Environment with
// value 2, while "Staging" finds nothing.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<Names, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].word == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The index is not range checked, so v must be one of the enumerators the table covers. The same
// holds for the other overloads.
std::string_view as_str(Environment v) { return kEnvironments[std::to_underlying(v)].word; }
std::string_view as_str(RiskLevel v) { return kRisks[std::to_underlying(v)].word; }
std::string_view as_str(Scope v) { return kScopes[std::to_underlying(v)].word; }
std::string_view as_str(Reversibility v) { return kReversibilities[std::to_underlying(v)].word; }

std::string_view display_name(Environment v) { return kEnvironments[std::to_underlying(v)].display; }
std::string_view display_name(RiskLevel v) { return kRisks[std::to_underlying(v)].display; }
std::string_view display_name(Scope v) { return kScopes[std::to_underlying(v)].display; }
std::string_view display_name(Reversibility v) { return kReversibilities[std::to_underlying(v)].display; }

template <>
std::optional<Environment> parse<Environment>(std::string_view text) {
  return find_word<Environment>(kEnvironments, text);
}
template <>
std::optional<RiskLevel> parse<RiskLevel>(std::string_view text) {
  return find_word<RiskLevel>(kRisks, text);
}
template <>
std::optional<Scope> parse<Scope>(std::string_view text) {
  return find_word<Scope>(kScopes, text);
}
template <>
std::optional<Reversibility> parse<Reversibility>(std::string_view text) {
  return find_word<Reversibility>(kReversibilities, text);
}

// Builds text such as "production, high risk, admin, irreversible, provider github". A missing and
// an empty provider both leave out the last part, and the project is not included.
std::string Declaration::history_detail(std::optional<std::string_view> provider) const {
  std::string out;
  out.append(as_str(environment)).append(", ");
  out.append(as_str(risk)).append(" risk, ");
  out.append(as_str(scope)).append(", ");
  out.append(as_str(reversibility));
  if (provider && !provider->empty()) out.append(", provider ").append(*provider);
  return out;
}

}  // namespace tovrel::vault::agents

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

Result<std::optional<agents::Declaration>> Vault::declaration(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt_row = agents::detail::first_row(
      **conn, "SELECT project, environment, risk, scope, reversibility FROM declaration WHERE item_id = ?1", item_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  // An item without a declaration is a normal, empty result, not an error.
  if (!*stmt_row) return std::nullopt;
  sql::Statement& stmt = **stmt_row;
  const auto environment = agents::parse<agents::Environment>(stmt.column_text(1));
  const auto risk = agents::parse<agents::RiskLevel>(stmt.column_text(2));
  const auto scope = agents::parse<agents::Scope>(stmt.column_text(3));
  const auto reversibility = agents::parse<agents::Reversibility>(stmt.column_text(4));
  // One unknown word fails the whole read; no default is put in its place, so a damaged row cannot
  // pass as a milder declaration.
  if (!environment || !risk || !scope || !reversibility) return fail(VaultErrorKind::Storage);
  return agents::Declaration{stmt.column_text(0), *environment, *risk, *scope, *reversibility};
}

Status Vault::set_declaration(std::int64_t item_id, const agents::Declaration& declaration) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  // The checks and the stored value both use the trimmed text, so a project of spaces alone counts
  // as empty and outer spaces do not use up the byte limit.
  const std::string_view project = tovrel::text::trim_white_space(declaration.project);
  if (project.empty() || project.size() > agents::Declaration::kMaxProjectBytes || tovrel::text::has_control(project)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    // Checked first, so a call for an unknown item ends before anything is written.
    if (auto s = agents::require_item(conn, item_id); !s) return s;
    // A second declaration for the same item replaces all five values in its row. SQLite accepts
    // this conflict target only if item_id is a primary key or has a unique index.
    auto upsert = agents::detail::prepare(
        conn,
        "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(item_id) DO UPDATE SET project = excluded.project, "
        "environment = excluded.environment, risk = excluded.risk, scope = excluded.scope, "
        "reversibility = excluded.reversibility");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->bind(1, item_id)
        .bind(2, project)
        .bind(3, agents::as_str(declaration.environment))
        .bind(4, agents::as_str(declaration.risk))
        .bind(5, agents::as_str(declaration.scope))
        .bind(6, agents::as_str(declaration.reversibility));
    if (auto done = agents::detail::run_changes(conn, *upsert); !done) return std::unexpected(done.error());
    // Runs only after the upsert succeeded. The old row is not compared, so saving the same
    // declaration again calls this again. A failure here is returned as the result of the whole
    // write.
    if (auto s = history::record(conn, item_id, ItemEventKind::Declaration, declaration.history_detail()); !s) {
      return s;
    }
    return {};
  });
}

}  // namespace tovrel::vault
