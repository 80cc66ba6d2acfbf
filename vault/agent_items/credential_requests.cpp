/*
 * Stores credential requests, reads them back and settles each one at most once. A request starts
 * as open and moves to saved or dismissed through an UPDATE that matches open rows only, so a
 * second decision ends in Conflict. Reads go through query_credential_requests and
 * request_from_row, which refuses malformed rows. Saving can also add an exception row that lets a
 * restricted agent see the new item, in the same write as the state change.
 */
#include <algorithm>

#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace agent_items {
namespace {

// request_from_row reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kRequestColumns =
    "SELECT id, agent_id, agent_name, project_key, project_label, name, purpose, where_to_get, folder_uuid, "
    "created_at, state, item_id, decided_at FROM credential_request ";

// The Open clause has no placeholder, while the other two use ?1; query_credential_requests binds
// its parameter accordingly.
std::string_view clause_text(RequestClause clause) {
  switch (clause) {
    case RequestClause::ById: return "WHERE id = ?1";
    case RequestClause::Open: return "WHERE state = 'open'";
    case RequestClause::ByAgent: return "WHERE agent_id = ?1";
  }
  return "WHERE id = ?1";
}

std::optional<CredentialRequestState> parse_state(std::string_view text) {
  if (text == "open") return CredentialRequestState::Open;
  if (text == "saved") return CredentialRequestState::Saved;
  if (text == "dismissed") return CredentialRequestState::Dismissed;
  return std::nullopt;
}

// Turns a row into a request and checks it on the way. An unknown state, an id below 1 or a
// negative time is reported as a Storage error instead of being passed on.
Result<CredentialRequest> request_from_row(const sql::Statement& row) {
  CredentialRequest r;
  r.id = row.column_int(0);
  r.agent_id = row.column_int(1);
  r.agent_name = row.column_text(2);
  r.project_key = row.column_text(3);
  r.project_label = row.column_text(4);
  r.name = row.column_text(5);
  r.purpose = row.column_text(6);
  r.where_to_get = row.column_text(7);
  r.folder_uuid = row.column_optional_text(8);
  r.created_at = row.column_int(9);
  const auto state = parse_state(row.column_text(10));
  r.item_id = row.column_optional_int(11);
  r.decided_at = row.column_optional_int(12);
  if (r.id < 1 || r.agent_id < 1 || r.created_at < 0 || !state || (r.item_id && *r.item_id < 1) ||
      (r.decided_at && *r.decided_at < 0))
    return fail(VaultErrorKind::Storage);
  r.state = *state;
  // The domain is not a stored column. It is worked out from where_to_get on each read, so a
  // change to the domain rules also applies to older requests.
  r.domain = registrable_domain(r.where_to_get);
  return r;
}

// The WHERE clause of the statement carries the expected state, so a count other than one means
// that the row is gone or already settled.
Status run_guarded_update(sql::Connection& conn, sql::Statement& statement) {
  if (auto done = records::run(statement); !done) return done;
  if (conn.changes() != 1) return fail(VaultErrorKind::Conflict);
  return {};
}

}  // namespace

// Settles the request on the caller's connection. Exception rows are inserted before the guarded
// update can report Conflict, so the caller must run this inside a write that is undone on
// failure. When dismiss is set, item_id and item_ids are ignored.
Status settle_in(sql::Connection& conn, const CredentialRequest& request, bool dismiss, std::int64_t item_id,
                 const std::vector<std::int64_t>& item_ids) {
  if (request.id < 1 || request.agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto now = records::now_i64();
  if (!now) return std::unexpected(now.error());
  if (dismiss) {
    auto update = records::prepare(
        conn, "UPDATE credential_request SET state = 'dismissed', decided_at = ?2 WHERE id = ?1 AND state = 'open'");
    if (!update) return std::unexpected(update.error());
    update->bind(1, request.id).bind(2, *now);
    return run_guarded_update(conn, *update);
  }
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  if (auto item = agents::require_item(conn, item_id); !item) return item;
  // The view is taken once, before the inserts, so visibility is judged by what the agent could
  // see before this decision.
  auto view = exceptions::view_in(conn, static_cast<std::uint64_t>(request.agent_id));
  if (!view) return std::unexpected(view.error());
  // A revoked agent gets no exception rows, but its request can still be marked as saved.
  auto active = records::prepare(conn, "SELECT COUNT(*) FROM agent WHERE id = ?1 AND revoked_at IS NULL");
  if (!active) return std::unexpected(active.error());
  active->bind(1, request.agent_id);
  auto active_rows = records::scalar(*active);
  if (!active_rows) return std::unexpected(active_rows.error());
  if (*active_rows > 0 && view->restricted && !item_ids.empty()) {
    auto insert = records::prepare(conn,
                                   "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                                   "VALUES (?1, ?2, 'only', ?3)");
    if (!insert) return std::unexpected(insert.error());
    for (std::int64_t id : item_ids) {
      // The id is tested before the cast, since a negative value would turn into a huge unsigned
      // one. An item that the agent already sees needs no row.
      if (id >= 1 && view->is_visible(static_cast<std::uint64_t>(id))) continue;
      if (id < 1) return fail(VaultErrorKind::InvalidInput);
      // The statement is prepared once and reused, so it has to be reset before new values are
      // bound.
      if (!insert->reset()) return fail(VaultErrorKind::Storage);
      insert->bind(1, request.agent_id).bind(2, id).bind(3, *now);
      if (auto done = records::run(*insert); !done) return done;
    }
  }
  auto update = records::prepare(conn,
                                 "UPDATE credential_request SET state = 'saved', item_id = ?2, decided_at = ?3 "
                                 "WHERE id = ?1 AND state = 'open'");
  if (!update) return std::unexpected(update.error());
  update->bind(1, request.id).bind(2, item_id).bind(3, *now);
  return run_guarded_update(conn, *update);
}

std::string question_detail(const CredentialRequest& request) {
  return "credential request \"" + request.name + "\"";
}

}  // namespace agent_items

using namespace agent_items;

namespace {

// Checks and inserts a request. The broker counts the agent's requests of the last hour
// under the vault lock that it holds across the insert.
Result<std::int64_t> insert_request(Vault& vault, const NewCredentialRequest& asked) {
  if (asked.agent_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto request = asked.normalized();
  if (!request) return std::unexpected(request.error());
  // An unknown folder is refused before the write starts, so the request is never stored with it.
  // A request without a folder skips the lookup.
  if (request->folder_uuid) {
    auto folder = vault.folder_path(std::string_view(*request->folder_uuid));
    if (!folder) return std::unexpected(folder.error());
  }
  auto conn = vault.connection();
  if (!conn) return std::unexpected(conn.error());
  return store::write(**conn, [&](sql::Connection&, std::int64_t now) -> Result<std::int64_t> {
    auto insert = records::prepare(**conn,
                                   "INSERT INTO credential_request (agent_id, agent_name, project_key, project_label, name, "
                                   "purpose, where_to_get, folder_uuid, created_at, state) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'open')");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, request->agent_id)
        .bind(2, request->agent_name)
        .bind(3, request->project_key)
        .bind(4, request->project_label)
        .bind(5, request->name)
        .bind(6, request->purpose)
        .bind(7, request->where_to_get)
        .bind(8, request->folder_uuid)
        .bind(9, now);
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    // The row id belongs to the connection's latest insert, so no other insert may come between
    // the run and this call.
    const std::int64_t id = (*conn)->last_insert_rowid();
    if (id < 1) return fail(VaultErrorKind::Storage);
    return id;
  });
}

}  // namespace

Result<std::int64_t> Vault::open_credential_request(const NewCredentialRequest& asked) {
  return insert_request(*this, asked);
}

// Param matters for ById and ByAgent and is ignored for Open. Rows come back in ascending id
// order, and no match gives an empty list, not an error.
Result<std::vector<CredentialRequest>> Vault::query_credential_requests(RequestClause clause, std::int64_t param) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  const std::string text = std::string(kRequestColumns) + std::string(clause_text(clause)) + " ORDER BY id";
  auto statement = records::prepare(**conn, text);
  if (!statement) return std::unexpected(statement.error());
  // The Open query has no ?1 to bind.
  if (clause != RequestClause::Open) statement->bind(1, param);
  return records::all_rows(*statement, request_from_row);
}

Result<CredentialRequest> Vault::credential_request(std::int64_t id) {
  if (id < 1) return fail(VaultErrorKind::InvalidInput);
  auto found = query_credential_requests(RequestClause::ById, id);
  if (!found) return std::unexpected(found.error());
  // Here an empty result becomes NotFound, since the caller asked for one particular request.
  if (found->empty()) return fail(VaultErrorKind::NotFound);
  return std::move(found->front());
}

// Reads the request, settles it in one write and then counts the interaction. Dismissing needs no
// item, so callers can pass 0 as item_id; saving requires an existing item.
Status Vault::settle_credential_request(std::int64_t id, bool dismiss, std::int64_t item_id) {
  auto request = credential_request(id);
  if (!request) return std::unexpected(request.error());
  // This gives an early answer for settled requests. The request was read outside the write, so
  // the state test inside the UPDATE still decides if another writer got there first.
  if (request->state != CredentialRequestState::Open) return fail(VaultErrorKind::Conflict);
  auto written = store::write(connection(), [&](sql::Connection& conn) -> Status {
    const std::vector<std::int64_t> shown = dismiss ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{item_id};
    if (auto settled = settle_in(conn, *request, dismiss, item_id, shown); !settled) return settled;
    return {};
  });
  if (!written) return written;
  // The request is settled and committed; a lost interaction count must not report it failed.
  (void)record_interaction(usage::InteractionKind::Question, question_detail(*request), {});
  return {};
}

}  // namespace tovrel::vault
