/*
 * Stores, finds, lists and deletes owner answers, one row per item, project key, action kind and
 * scope. Storing checks the texts first, then merges the hosts of the earlier row for the same key
 * and upserts inside one store::write call. Every read of whole answers goes through read_answers,
 * which decodes each row with answer_row and parse_answer, so a damaged row surfaces as an error
 * and not as a partial answer.
 */
#include "common/json.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/learning_store/owner_answers.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace answers {
namespace {

// Upper bounds in bytes, which `checked` applies after trimming.
inline constexpr std::size_t kProjectKeyBytes = 4096;
inline constexpr std::size_t kProjectLabelBytes = 256;
inline constexpr std::size_t kAnsweredOnBytes = 64;

// The text is part of the row's key, and parse_answer accepts just these two spellings, so a
// change here must be made there too and would orphan stored rows.
std::string_view scope_text(bool production) { return production ? "production" : "project"; }

// Steps the statement to its end. One row that fails to decode fails the whole call, and the
// answers already read are dropped.
Result<std::vector<OwnerAnswer>> read_answers(sql::Statement& stmt) {
  std::vector<OwnerAnswer> out;
  for (;;) {
    auto row = records::step(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto raw = answer_row(stmt);
    if (!raw) return std::unexpected(raw.error());
    auto answer = parse_answer(*raw);
    if (!answer) return std::unexpected(answer.error());
    out.push_back(std::move(*answer));
  }
  return out;
}

// The hosts an earlier answer for the key contributes: none once either answer covered
// one-time codes, because a code approval is bound to the hosts of that one run.
Result<std::vector<std::string>> kept_hosts(sql::Connection& conn, std::int64_t item_id, std::string_view key,
                                            ActionKind action, bool production, bool includes_codes) {
  auto stmt = records::prepare(conn,
                               "SELECT hosts, includes_codes FROM owner_answer WHERE item_id = ?1 AND project_key = ?2 "
                               "AND action_kind = ?3 AND scope = ?4");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id).bind(2, key).bind(3, action_kind_text(action)).bind(4, scope_text(production));
  auto row = records::step(*stmt);
  if (!row) return std::unexpected(row.error());
  // The order matters: column 1 may be read only once a row is known to exist. A first answer, a
  // new answer with codes and an old answer with codes all start from an empty list, so the new
  // hosts replace the old ones.
  if (includes_codes || !*row || stmt->column_int(1) != 0) return std::vector<std::string>();
  return parse_hosts(stmt->column_text(0));
}

}  // namespace
}  // namespace answers

using answers::OwnerAnswer;

// The key is compared as given, without the trimming that store_answer applies, so a caller
// holding " app" must trim it to find the row stored as "app". No matching row is a success
// holding an empty optional, not an error.
Result<std::optional<OwnerAnswer>> Vault::answer_for(std::int64_t item_id, std::string_view project_key,
                                                     ActionKind action, bool production) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(**conn, fmt::format("SELECT {} FROM owner_answer WHERE item_id = ?1 AND project_key = ?2 "
                                                   "AND action_kind = ?3 AND scope = ?4",
                                                   answers::kAnswerColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id).bind(2, project_key).bind(3, action_kind_text(action)).bind(4, answers::scope_text(production));
  auto found = answers::read_answers(*stmt);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<OwnerAnswer>();
  return std::optional<OwnerAnswer>(std::move(found->front()));
}

Result<std::int64_t> Vault::store_answer(std::int64_t item_id, const ProjectRef& project, ActionKind action,
                                         bool production, std::string_view answered_on,
                                         const std::vector<std::string>& hosts, bool includes_codes,
                                         bool includes_values) {
  using namespace answers;
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  // From here on the trimmed copies are used, in the merge, the upsert and the id lookup alike;
  // mixing in the raw key would miss the stored row.
  auto key = checked(project.key, kProjectKeyBytes);
  if (!key) return std::unexpected(key.error());
  auto label = checked(project.label, kProjectLabelBytes);
  if (!label) return std::unexpected(label.error());
  auto where = checked(answered_on, kAnsweredOnBytes);
  if (!where) return std::unexpected(where.error());
  auto now = records::now_i64();
  if (!now) return std::unexpected(now.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  sql::Connection& c = **conn;
  return store::write(c, [&](sql::Connection&) -> Result<std::int64_t> {
    // An unknown item ends the call here, before anything is written.
    if (auto item = agents::require_item(c, item_id); !item) return std::unexpected(item.error());
    // Only the row as it stands now counts. Storing host a with codes, then b without, then c
    // without leaves b, and then b and c: the second call drops a and clears the flag, so the
    // third can merge again. An unreadable stored host list fails the store and leaves the row as
    // it was.
    auto merged = kept_hosts(c, item_id, *key, action, production, includes_codes);
    if (!merged) return std::unexpected(merged.error());
    merged->insert(merged->end(), hosts.begin(), hosts.end());
    // The cap applies to the merged, sorted list, so a new host that sorts late can be the one
    // cut, while an older one that sorts earlier stays.
    const std::string hosts_text = json::dump_line(json::Json(normal_hosts(*merged)));
    // On a conflict, created_at and answered_on are left out of the update, so they keep the
    // values of the first answer. The label and both flags take the latest call's values, which
    // means a flag set earlier can be cleared again.
    auto upsert = records::prepare(
        c,
        "INSERT INTO owner_answer (item_id, project_key, project_label, action_kind, scope, created_at, answered_on, "
        "hosts, includes_codes, includes_values) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(item_id, project_key, action_kind, scope) DO UPDATE SET project_label = excluded.project_label, "
        "hosts = excluded.hosts, includes_codes = excluded.includes_codes, includes_values = excluded.includes_values");
    if (!upsert) return std::unexpected(upsert.error());
    upsert->bind(1, item_id)
        .bind(2, *key)
        .bind(3, *label)
        .bind(4, action_kind_text(action))
        .bind(5, scope_text(production))
        .bind(6, *now)
        .bind(7, *where)
        .bind(8, hosts_text)
        .bind(9, includes_codes)
        .bind(10, includes_values);
    if (auto done = records::run(*upsert); !done) return std::unexpected(done.error());
    // The id is looked up by key because SQLite's last insert rowid does not change when the
    // upsert takes the update path.
    auto id_stmt = records::prepare(c,
                                    "SELECT id FROM owner_answer WHERE item_id = ?1 AND project_key = ?2 AND "
                                    "action_kind = ?3 AND scope = ?4");
    if (!id_stmt) return std::unexpected(id_stmt.error());
    id_stmt->bind(1, item_id).bind(2, *key).bind(3, action_kind_text(action)).bind(4, scope_text(production));
    auto id = records::scalar(*id_stmt);
    if (!id) return std::unexpected(id.error());
    if (*id < 1) return fail(VaultErrorKind::Storage);
    return *id;
  });
}

Result<std::vector<OwnerAnswer>> Vault::answers_for_item(std::int64_t item_id) {
  if (item_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // An update keeps the row's id, so answering again does not move an old answer to the front of
  // the list.
  auto stmt = records::prepare(
      **conn, fmt::format("SELECT {} FROM owner_answer WHERE item_id = ?1 ORDER BY id DESC", answers::kAnswerColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, item_id);
  return answers::read_answers(*stmt);
}

Result<bool> Vault::delete_answer(std::int64_t answer_id) {
  if (answer_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto changed = records::execute(**conn, "DELETE FROM owner_answer WHERE id = ?1", answer_id);
  if (!changed) return std::unexpected(changed.error());
  // False means that no row had this id, for example on a second delete; it is not an error.
  return *changed > 0;
}

}  // namespace tovrel::vault
