/*
 * Saves an owner's declaration and, on an item's first save, records how it differed from the
 * suggestion offered. The outcome rows are later read back as a list and summed into acceptance
 * counts. Lists of fields travel through the table as comma-separated text, written by join_fields
 * and read by split_fields. The last method gathers an item's texts and field values and asks the
 * provider catalog for a new suggestion.
 */
#include "vault/declarations/suggestions.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/detect/detected.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace suggestions {
namespace {

// The position of each name is the number of its DeclarationField. These names are stored in
// outcome rows, so changing one makes older rows fail to parse.
constexpr std::array<std::string_view, 5> kFields = {"provider", "environment", "risk", "scope", "reversibility"};
constexpr std::size_t kMaxProject = 64;

std::optional<DeclarationField> parse_field(std::string_view text) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == text) return static_cast<DeclarationField>(i);
  return std::nullopt;
}

// Reads columns by position, in the order suggestion_outcomes selects them. An unknown word or
// field name is a Storage error, not a skipped value.
Result<SuggestionOutcome> outcome_from(const sql::Statement& row) {
  SuggestionOutcome o;
  const std::int64_t item = row.column_int(0);
  const std::int64_t at = row.column_int(1);
  // Checked while still signed, because a negative number would turn into a huge one in the
  // unsigned casts below.
  if (item < 1 || at < 0) return fail(VaultErrorKind::Storage);
  o.item_id = static_cast<std::uint64_t>(item);
  o.at = static_cast<std::uint64_t>(at);
  // An empty text stands for no provider, matching how save_declaration writes it.
  if (std::string provider = row.column_text(2); !provider.empty()) o.suggestion.provider = std::move(provider);
  const auto env = agents::parse<agents::Environment>(row.column_text(3));
  const auto risk = agents::parse<agents::RiskLevel>(row.column_text(4));
  const auto scope = agents::parse<agents::Scope>(row.column_text(5));
  const auto rev = agents::parse<agents::Reversibility>(row.column_text(6));
  auto signals = split_fields(row.column_text(7));
  auto changed = split_fields(row.column_text(8));
  if (!env || !risk || !scope || !rev || !signals || !changed) return fail(VaultErrorKind::Storage);
  o.suggestion.environment = *env;
  o.suggestion.risk = *risk;
  o.suggestion.scope = *scope;
  o.suggestion.reversibility = *rev;
  o.suggestion.from_signals = std::move(*signals);
  o.changed = std::move(*changed);
  return o;
}

}  // namespace

std::vector<DeclarationField> SuggestedDeclaration::changed_fields(const agents::Declaration& saved,
                                                                   const std::optional<std::string>& saved_provider) const {
  std::vector<DeclarationField> out;
  // Both sides are optional, so having a provider on one side only counts as a change, and none on
  // both sides does not.
  if (provider != saved_provider) out.push_back(DeclarationField::Provider);
  if (environment != saved.environment) out.push_back(DeclarationField::Environment);
  if (risk != saved.risk) out.push_back(DeclarationField::Risk);
  if (scope != saved.scope) out.push_back(DeclarationField::Scope);
  if (reversibility != saved.reversibility) out.push_back(DeclarationField::Reversibility);
  return out;
}

std::string join_fields(const std::vector<DeclarationField>& fields) {
  std::string out;
  for (DeclarationField f : fields) {
    // The comma goes before each name but the first, so there is no trailing one: Provider and
    // Risk give "provider,risk", and an empty list gives an empty text.
    if (!out.empty()) out.push_back(',');
    out += kFields[static_cast<std::size_t>(f)];
  }
  return out;
}

Result<std::vector<DeclarationField>> split_fields(std::string_view text) {
  std::vector<DeclarationField> out;
  std::size_t start = 0;
  // For "risk,scope" (10 characters) the first piece ends at 4 and the next starts at 5. No
  // further comma is found, so the end is capped at 10 and start becomes 11, which stops the loop.
  // An empty text makes one pass with an empty piece and gives an empty list.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    if (!piece.empty()) {
      const auto f = parse_field(piece);
      if (!f) return fail(VaultErrorKind::Storage);
      out.push_back(*f);
    }
    start = comma + 1;
  }
  return out;
}

}  // namespace suggestions

using namespace suggestions;

Result<std::optional<SuggestionOutcome>> Vault::save_declaration(std::int64_t item_id,
                                                                 const agents::Declaration& declaration,
                                                                 const std::optional<std::string>& provider,
                                                                 const std::optional<SuggestedDeclaration>& suggestion) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  const std::string_view project = tovrel::text::trim_white_space(declaration.project);
  // The limit applies after trimming and counts bytes, so a project name in non-ASCII letters
  // reaches 64 sooner than its character count suggests.
  if (project.empty() || project.size() > kMaxProject || tovrel::text::has_control(project))
    return fail(VaultErrorKind::InvalidInput);
  // No provider is accepted, but a given one must be in the catalog; an empty string is looked up
  // like any other id.
  if (provider && providers::find(*provider) == nullptr) return fail(VaultErrorKind::InvalidInput);
  // Capped so that the unsigned clock value fits the signed column and can't turn negative, which
  // outcome_from would reject.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(access_once::now(), INT64_MAX));
  return store::write(connection(), [&](sql::Connection& conn) -> Result<std::optional<SuggestionOutcome>> {
    auto exists = records::prepare(
        conn, "SELECT EXISTS(SELECT 1 FROM item WHERE id = ?1), EXISTS(SELECT 1 FROM declaration WHERE item_id = ?1)");
    if (!exists) return std::unexpected(exists.error());
    exists->bind(1, item_id);
    auto row = records::step(*exists);
    if (!row) return std::unexpected(row.error());
    if (!*row || exists->column_int(0) == 0) return fail(VaultErrorKind::NotFound);
    // Must be read before the declaration is written, since that write creates the row being asked
    // about.
    const bool first_save = exists->column_int(1) == 0;

    agents::Declaration stored = declaration;
    // The trimmed project is what gets stored, not the text as typed.
    stored.project = std::string(project);
    // The owner saves the whole declaration here, so an existing row's project and provider are
    // replaced too.
    if (auto written = policy::write_declaration_in(conn, item_id, stored, provider.value_or(""),
                                                    policy::Columns::All);
        !written)
      return std::unexpected(written.error());

    std::optional<SuggestionOutcome> outcome;
    // Only the first save answers the suggestion. Later saves are ordinary edits and return no
    // outcome, even when a suggestion is passed.
    if (suggestion && first_save) {
      SuggestionOutcome o{static_cast<std::uint64_t>(item_id), static_cast<std::uint64_t>(now), *suggestion,
                          suggestion->changed_fields(stored, provider)};
      // An earlier outcome row with the same unique key is replaced instead of causing an error.
      // The last column, accepted, is true when no field was changed.
      auto write = records::prepare(conn,
                                    "INSERT OR REPLACE INTO suggestion_outcome (item_id, at, provider, environment, risk, "
                                    "scope, reversibility, from_signals, changed, accepted) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      if (!write) return std::unexpected(write.error());
      write->bind(1, item_id)
          .bind(2, now)
          .bind(3, suggestion->provider.value_or(""))
          .bind(4, agents::as_str(suggestion->environment))
          .bind(5, agents::as_str(suggestion->risk))
          .bind(6, agents::as_str(suggestion->scope))
          .bind(7, agents::as_str(suggestion->reversibility))
          .bind(8, join_fields(suggestion->from_signals))
          .bind(9, join_fields(o.changed))
          .bind(10, o.changed.empty());
      if (auto done = records::run(*write); !done) return std::unexpected(done.error());
      // Moved only now, because the binds above still read o.changed.
      outcome = std::move(o);
    }
    return outcome;
  });
}

Result<std::vector<SuggestionOutcome>> Vault::suggestion_outcomes() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The column order must match the positions outcome_from reads. Ordering by item_id as well
  // keeps outcomes with the same time in a steady order.
  auto statement = records::prepare(**conn,
                                    "SELECT item_id, at, provider, environment, risk, scope, reversibility, from_signals, "
                                    "changed FROM suggestion_outcome ORDER BY at, item_id");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SuggestionOutcome> out;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto o = outcome_from(*statement);
    // One unreadable row fails the whole list, and with it the statistics, so a partial result is
    // never returned.
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

Result<SuggestionStats> Vault::suggestion_stats() {
  auto outcomes = suggestion_outcomes();
  if (!outcomes) return std::unexpected(outcomes.error());
  if (outcomes->size() > std::numeric_limits<std::uint32_t>::max()) return fail(VaultErrorKind::Storage);
  SuggestionStats stats;
  // Slot i belongs to the field numbered i, so a field that was never changed still appears with a
  // count of 0.
  for (std::size_t i = 0; i < stats.changed.size(); ++i) stats.changed[i] = {static_cast<DeclarationField>(i), 0};
  for (const auto& o : *outcomes) {
    // An outcome counts at most once per field. One that changed risk and scope adds 1 to each of
    // those two slots, 1 to the total and nothing to accepted.
    for (std::size_t i = 0; i < stats.changed.size(); ++i)
      if (std::find(o.changed.begin(), o.changed.end(), static_cast<DeclarationField>(i)) != o.changed.end())
        ++stats.changed[i].second;
    ++stats.total;
    stats.accepted += o.changed.empty();
  }
  return stats;
}

Result<std::optional<std::string>> Vault::declaration_provider(std::int64_t item_id) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto statement = records::prepare(**conn, "SELECT provider FROM declaration WHERE item_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, item_id);
  auto row = records::step(*statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  std::string provider = statement->column_text(0);
  // A missing declaration and one with an empty provider give the same answer: none.
  if (provider.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(provider));
}

Result<providers::Suggestion> Vault::suggest_declaration(std::uint64_t item_id) {
  // A larger number would become negative in the signed cast. No stored id can be that large, so
  // the item is reported as not found.
  if (item_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(VaultErrorKind::NotFound);
  }
  const auto id = static_cast<std::int64_t>(item_id);
  auto details_read = details(id);
  if (!details_read) return std::unexpected(details_read.error());
  auto binding = env_binding(id);
  if (!binding) return std::unexpected(binding.error());
  providers::ItemFacts facts;
  // These moves take only the title, notes and tags; the field list is still needed by the loop
  // below.
  facts.title = std::move(details_read->title);
  facts.notes = std::move(details_read->notes);
  facts.labels = std::move(details_read->tags);
  if (*binding) facts.variable = std::move((*binding)->env_name);
  for (const FieldSummary& f : details_read->fields) {
    // The facts receive the revealed value of each field, secret ones included, with the secret
    // flag beside it. One field that can't be revealed ends the call with its error.
    auto value = reveal(id, f.name);
    if (!value) return std::unexpected(value.error());
    facts.fields.push_back(providers::FactField{f.name, std::move(*value), f.secret});
  }
  const auto& catalog = providers::builtin();
  // Without a catalog the result is an empty suggestion, not an error.
  if (!catalog) return providers::Suggestion{};
  return catalog->suggest(facts);
}

}  // namespace tovrel::vault
