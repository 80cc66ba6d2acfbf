/*
 * Keeps proposed corrections to an item's declared environment or project and carries out the
 * decision on them. A proposal is stored as an open row; settling it reads the row, works out the
 * change to the declaration, and writes that change together with the new state in one
 * transaction. The state leaves open once, because the final update matches just an open row. A
 * separate check, meant to be asked before settling, tells whether the decision would weaken the
 * item's declaration.
 */
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agent_items {
namespace {

// These words are stored in the kind column and compared in correction_from_row, so both places
// must change together.
std::string_view kind_word(CorrectionKind kind) { return kind == CorrectionKind::Environment ? "environment" : "project"; }

// The stored form of the state, also used at the end of the interaction detail;
// correction_from_row must know the same words.
std::string_view state_word(CorrectionState state) {
  switch (state) {
    case CorrectionState::Open: return "open";
    case CorrectionState::Accepted: return "accepted";
    case CorrectionState::Ignored: return "ignored";
  }
  return "open";
}

// Reads columns by position, so the order must match both SELECT texts in query_corrections. An
// unknown word, facts that do not parse or a number out of range make the row a storage error
// instead of falling back to a default.
Result<Correction> correction_from_row(const sql::Statement& row) {
  Correction c;
  c.id = row.column_int(0);
  c.item_id = row.column_int(1);
  const std::string kind = row.column_text(2);
  c.proposed = row.column_text(3);
  auto facts = json::parse_strict(row.column_text(4));
  c.created_at = row.column_int(5);
  const std::string state = row.column_text(6);
  c.decided_at = row.column_optional_int(7);
  if (c.id < 1 || c.item_id < 1 || !facts || c.created_at < 0 || (c.decided_at && *c.decided_at < 0))
    return fail(VaultErrorKind::Storage);
  if (kind == "environment") {
    c.kind = CorrectionKind::Environment;
  } else if (kind == "project") {
    c.kind = CorrectionKind::Project;
  } else {
    return fail(VaultErrorKind::Storage);
  }
  if (state == "open") {
    c.state = CorrectionState::Open;
  } else if (state == "accepted") {
    c.state = CorrectionState::Accepted;
  } else if (state == "ignored") {
    c.state = CorrectionState::Ignored;
  } else {
    return fail(VaultErrorKind::Storage);
  }
  c.facts = std::move(*facts);
  return c;
}

// Tells three cases apart: no "raised_from" gives none, a string gives its text, and a value of
// another type gives an empty text. The last one lets callers see that a raise was recorded
// although its origin cannot be read.
std::optional<std::string> raised_from(const nlohmann::json& facts) {
  if (!facts.is_object()) return std::nullopt;
  auto it = facts.find("raised_from");
  if (it == facts.end()) return std::nullopt;
  return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::optional<std::string>("");
}

// The project part of an accepted correction, inside the caller's transaction: the same
// check and history event as an owner's declaration save.
Status store_project_in(sql::Connection& conn, std::int64_t item_id, const agents::Declaration& declaration) {
  // Trimmed first, so that the length limit and the control check apply to the text that is
  // stored.
  const std::string_view project = tovrel::text::trim_white_space(declaration.project);
  if (project.empty() || project.size() > agents::Declaration::kMaxProjectBytes || tovrel::text::has_control(project))
    return fail(VaultErrorKind::InvalidInput);
  auto update = records::prepare(conn, "UPDATE declaration SET project = ?2 WHERE item_id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, item_id).bind(2, project);
  if (auto done = records::run(*update); !done) return done;
  // The statement updates and does not insert, so an item without a declaration changes no row and
  // ends here.
  if (conn.changes() != 1) return fail(VaultErrorKind::NotFound);
  // The history detail is built from a copy with the trimmed project, so that the event matches
  // the stored row.
  agents::Declaration stored = declaration;
  stored.project = std::string(project);
  return history::record(conn, item_id, ItemEventKind::Declaration, stored.history_detail());
}

}  // namespace
}  // namespace agent_items

using namespace agent_items;

// Returns the id of the new correction, or an empty value when the same proposal is already
// stored, even if it was settled long ago. An ignored proposal thus does not come back.
Result<std::optional<std::int64_t>> Vault::propose_correction(std::int64_t item_id, CorrectionKind kind,
                                                              std::string_view proposed, const nlohmann::json& facts) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  // The cleaned text is what gets stored and compared: "  production " and "production" are one
  // proposal.
  auto text = checked_line(proposed, kMaxProposed, false);
  if (!text) return std::unexpected(text.error());
  // nlohmann objects keep their keys sorted, so the dump is the compact, ordered form.
  const std::string facts_text = json::dump_line(facts);
  auto written = store::write(connection(), [&](sql::Connection& conn) -> Result<std::pair<bool, std::int64_t>> {
    // Checked inside the write, so that the item cannot disappear between this check and the
    // insert.
    if (auto item = agents::require_item(conn, item_id); !item) return std::unexpected(item.error());
    auto now = records::now_i64();
    if (!now) return std::unexpected(now.error());
    auto insert = records::prepare(conn,
                                   "INSERT OR IGNORE INTO correction (item_id, kind, proposed, facts, created_at, state) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, 'open')");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, item_id).bind(2, kind_word(kind)).bind(3, *text).bind(4, facts_text).bind(5, *now);
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    // After an ignored insert the last row id still belongs to some earlier insert, so the id
    // means something just when one row changed.
    return std::pair{conn.changes() == 1, conn.last_insert_rowid()};
  });
  if (!written) return std::unexpected(written.error());
  const auto [inserted, id] = *written;
  if (!inserted) return std::optional<std::int64_t>();
  if (id < 1) return fail(VaultErrorKind::Storage);
  return std::optional<std::int64_t>(id);
}

// The clause picks one of two fixed statements, so no caller text reaches the SQL. `param` is the
// correction's id for ById and is not used for Open.
Result<std::vector<Correction>> Vault::query_corrections(CorrectionClause clause, std::int64_t param) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Both statements list the same eight columns in the order that correction_from_row expects.
  static constexpr std::string_view kById =
      "SELECT id, item_id, kind, proposed, facts, created_at, state, decided_at FROM correction WHERE id = ?1 "
      "ORDER BY id";
  static constexpr std::string_view kOpen =
      "SELECT id, item_id, kind, proposed, facts, created_at, state, decided_at FROM correction "
      "WHERE state = 'open' ORDER BY id";
  auto statement = records::prepare(**conn, clause == CorrectionClause::ById ? kById : kOpen);
  if (!statement) return std::unexpected(statement.error());
  // The statement for open corrections has no parameter to bind.
  if (clause == CorrectionClause::ById) statement->bind(1, param);
  return records::all_rows(*statement, correction_from_row);
}

// Prepares the change before the transaction starts: at most one of `environment` and
// `project_change` is set, and when neither is, just the state changes.
Status Vault::settle_correction(std::int64_t id, bool ignore) {
  if (id < 1) return fail(VaultErrorKind::InvalidInput);
  auto found = query_corrections(CorrectionClause::ById, id);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return fail(VaultErrorKind::NotFound);
  const Correction c = found->front();
  // An early answer for the plain case; the condition in the UPDATE below decides when two calls
  // compete.
  if (c.state != CorrectionState::Open) return fail(VaultErrorKind::Conflict);

  // Every write below (the declaration change and the state change) runs in one
  // transaction, so a lost race or a failure leaves the declaration as it was.
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  std::optional<agents::Environment> environment;
  std::optional<agents::Declaration> project_change;
  if (ignore) {
    // Ignoring can change the declaration too: with {"raised_from":"staging"} the item is set to
    // staging. If the key is missing or names no known environment, the declaration stays as it
    // is.
    if (const auto from = raised_from(c.facts)) environment = agents::parse<agents::Environment>(*from);
  } else if (c.kind == CorrectionKind::Project) {
    auto declared = declaration(c.item_id);
    if (!declared) return std::unexpected(declared.error());
    if (!*declared) return fail(VaultErrorKind::NotFound);
    // The whole declaration is carried along because the history detail is made from it, although
    // just the project column is updated.
    project_change = **declared;
    project_change->project = c.proposed;
  } else {
    // Proposals are not checked against the known environments when stored, so an unknown word
    // such as "prod" is caught here and the correction stays open.
    environment = agents::parse<agents::Environment>(c.proposed);
    if (!environment) return fail(VaultErrorKind::InvalidInput);
  }

  const CorrectionState next = ignore ? CorrectionState::Ignored : CorrectionState::Accepted;
  auto written = store::write(**conn, [&](sql::Connection& db) -> Status {
    if (environment) {
      if (auto changed = policy::set_environment_in(db, c.item_id, *environment); !changed) return changed;
    }
    if (project_change) {
      if (auto changed = store_project_in(db, c.item_id, *project_change); !changed) return changed;
    }
    auto now = records::now_i64();
    if (!now) return std::unexpected(now.error());
    auto update = records::prepare(db,
                                   "UPDATE correction SET state = ?2, decided_at = ?3 WHERE id = ?1 AND state = 'open'");
    if (!update) return std::unexpected(update.error());
    update->bind(1, id).bind(2, state_word(next)).bind(3, *now);
    if (auto done = records::run(*update); !done) return done;
    // No row changed means that another call settled the correction first; failing here also
    // undoes the declaration change made above.
    if (db.changes() != 1) return fail(VaultErrorKind::Conflict);
    return {};
  });
  if (!written) return written;
  // For example "project shop accepted".
  const std::string detail = std::string(kind_word(c.kind)) + " " + c.proposed + " " + std::string(state_word(next));
  // The decision is committed; a lost interaction count must not report it failed.
  (void)record_interaction(usage::InteractionKind::Correction, detail, {});
  return {};
}

// Answers true whenever it cannot tell: a bad id, a failed read, a missing correction or an
// unknown environment word. Project corrections do not affect the environment and need no check.
bool Vault::needs_owner_check_for_correction(std::int64_t id, bool ignore) {
  if (id < 1) return true;
  auto found = query_corrections(CorrectionClause::ById, id);
  if (!found || found->empty()) return true;
  const Correction& c = found->front();
  if (c.kind == CorrectionKind::Project) return false;
  auto declared = declaration(c.item_id);
  if (!declared) return true;
  // An item without a declaration counts as production, so a change to anything milder asks for
  // the owner.
  const agents::Environment current = *declared ? (*declared)->environment : agents::Environment::Production;
  // The environment the decision would lead to. The comparison below relies on Environment listing
  // its values from mildest to strictest.
  std::optional<agents::Environment> target;
  if (ignore) {
    const auto from = raised_from(c.facts);
    // Without a recorded raise, ignoring leaves the environment alone, so there is nothing to
    // check.
    if (!from) return false;
    target = agents::parse<agents::Environment>(*from);
  } else {
    target = agents::parse<agents::Environment>(c.proposed);
  }
  // A decision that would leave the item milder than it is now needs the owner.
  return !target || *target < current;
}

}  // namespace tovrel::vault
