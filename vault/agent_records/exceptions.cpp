/*
 * Works out which items an agent may see and maintains the rows that decide it. view_in gathers
 * the see_all flag, the exception rows and, for a restricted agent, the grants into one AgentView,
 * whose lookups then answer without the database. The Vault methods change those rows, and the
 * ones that add or switch something first require an active agent within the same store::write.
 * The marker row for item 0 links the two halves: restrict_in writes it, and view_in reads it as a
 * restriction that lists no item.
 */
#include "vault/agent_records/exceptions.hpp"

#include <array>

#include "vault/agent_records/agent_sql.hpp"

namespace tovrel::vault::exceptions {
namespace {

namespace sqlx = agents::detail;

// Indexed by the enumerator's value, so the order must follow ExceptionKind: Never 0, AlwaysAsk 1,
// Only 2. These words are also what the rows hold; changing one would make existing rows fail to
// parse.
constexpr std::array<std::string_view, 3> kKinds{"never", "always_ask", "only"};

// Adds the items of both grant tables to view.visible. An item found in both arrives twice through
// UNION ALL, and the set absorbs the repeat. On an error the view may be partly filled, so the
// caller has to drop it.
Status add_grant_items(sql::Connection& conn, std::int64_t agent_id, AgentView& view) {
  auto stmt = sqlx::prepare(conn,
                            "SELECT item_id FROM exec_grant WHERE agent_id = ?1 "
                            "UNION ALL SELECT item_id FROM grant_rule WHERE agent_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, agent_id);
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const std::int64_t item = stmt->column_int(0);
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (item < 0) return fail(VaultErrorKind::Storage);
    view.visible.insert(static_cast<std::uint64_t>(item));
  }
}

}  // namespace

std::string_view as_str(ExceptionKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The position of the matching word becomes the enumerator, so "always_ask" at index 1 gives
// AlwaysAsk. The match is exact, and callers treat no match as a damaged row.
std::optional<ExceptionKind> parse_exception_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == text) return static_cast<ExceptionKind>(i);
  }
  return std::nullopt;
}

// The order of the tests is the precedence: item 0 is the marker and is not visible to anyone, a
// "never" row beats both see_all and grants, and the visible set matters only for a restricted
// agent.
bool AgentView::is_visible(std::uint64_t item_id) const {
  if (item_id == 0 || never.contains(item_id)) return false;
  if (!restricted) return true;
  return visible.contains(item_id);
}

// Follows the same precedence as is_visible, so Never comes back exactly when that returns false;
// change the two together. An "always_ask" row counts only for an item that is visible anyway: it
// does not reveal one to a restricted agent, and it loses to "never" on the same item.
Standing AgentView::standing(std::uint64_t item_id) const {
  if (item_id == 0 || never.contains(item_id)) return Standing::Never;
  if (restricted && !visible.contains(item_id)) return Standing::Never;
  if (always_ask.contains(item_id)) return Standing::AlwaysAsk;
  return Standing::Normal;
}

Result<AgentView> view_in(sql::Connection& conn, std::uint64_t agent_id) {
  AgentView view;
  // A larger id would turn negative in the cast below. It is answered like an unknown agent, with
  // the default view: restricted and empty.
  if (agent_id > static_cast<std::uint64_t>(INT64_MAX)) return view;
  const auto id = static_cast<std::int64_t>(agent_id);
  auto agent = sqlx::prepare(conn, "SELECT see_all, revoked_at FROM agent WHERE id = ?1");
  if (!agent) return std::unexpected(agent.error());
  agent->bind(1, id);
  auto row = sqlx::step(*agent);
  if (!row) return std::unexpected(row.error());
  // The row test has to come first, since there is no column to read without a row. A revoked
  // agent stops here whatever its see_all flag or grants say.
  if (!*row || !agent->column_is_null(1)) return view;
  view.restricted = agent->column_int(0) != 1;

  auto rows = sqlx::prepare(conn, "SELECT item_id, kind FROM agent_exception WHERE agent_id = ?1");
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, id);
  while (true) {
    auto next = sqlx::step(*rows);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const std::int64_t item = rows->column_int(0);
    const auto kind = parse_exception_kind(rows->column_text(1));
    // One damaged row fails the whole view. Skipping it could lose a "never" and show an item that
    // was meant to stay hidden.
    if (item < 0 || !kind) return fail(VaultErrorKind::Storage);
    const auto item_id = static_cast<std::uint64_t>(item);
    switch (*kind) {
      case ExceptionKind::Only:
        // One "only" row restricts the agent even when see_all is 1. The marker does just that and
        // adds no item to the visible set.
        view.restricted = true;
        if (item_id != kMarkerItem) view.visible.insert(item_id);
        break;
      case ExceptionKind::AlwaysAsk:
        view.always_ask.insert(item_id);
        break;
      case ExceptionKind::Never:
        view.never.insert(item_id);
        break;
    }
  }
  // Has to follow the loop, because an "only" row may have switched the restriction on. An
  // unrestricted agent's visible set is not consulted, so its grants are not read.
  if (view.restricted) {
    if (auto added = add_grant_items(conn, id, view); !added) return std::unexpected(added.error());
  }
  return view;
}

Status restrict_in(sql::Connection& conn, std::int64_t agent_id) {
  auto now = sqlx::now_i64();
  if (!now) return std::unexpected(now.error());
  // OR IGNORE makes a repeated call harmless: a marker that already exists stays, with its first
  // created_at.
  return sqlx::run(conn,
                          "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                          "VALUES (?1, 0, 'only', ?2)",
                          agent_id, *now);
}

// Both steps are needed, because view_in restricts on either a cleared flag or an "only" row. Rows
// of kind "never" and "always_ask" stay and still apply.
Status see_all_in(sql::Connection& conn, std::int64_t agent_id) {
  auto update = sqlx::prepare(conn, "UPDATE agent SET see_all = 1 WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, agent_id);
  if (auto done = sqlx::run_changes(conn, *update); !done) return std::unexpected(done.error());
  return unrestrict_in(conn, agent_id);
}

// Deletes the listed items along with the marker, so a later restrict_in does not bring the old
// list back.
Status unrestrict_in(sql::Connection& conn, std::int64_t agent_id) {
  return sqlx::run(conn, "DELETE FROM agent_exception WHERE agent_id = ?1 AND kind = 'only'", agent_id);
}

}  // namespace tovrel::vault::exceptions

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/scoped_grants.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

namespace sqlx = agents::detail;
using exceptions::AgentException;
using exceptions::ExceptionKind;

}  // namespace

Status Vault::add_agent_exception(std::int64_t agent_id, std::int64_t item_id, ExceptionKind kind) {
  // Refusing item 0 keeps callers from adding the marker as if it were an ordinary item.
  if (agent_id <= 0 || item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto s = agents::require_active_agent(conn, agent_id); !s) return s;
    if (auto s = agents::require_item(conn, item_id); !s) return s;
    // Writes the marker together with the first listed item. Without it, removing the last "only"
    // row would give an agent with see_all set the sight of every item again.
    if (kind == ExceptionKind::Only) {
      if (auto s = exceptions::restrict_in(conn, agent_id); !s) return s;
    }
    auto now = sqlx::now_i64();
    if (!now) return std::unexpected(now.error());
    auto insert = sqlx::prepare(conn,
                                "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                                "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, agent_id).bind(2, item_id).bind(3, exceptions::as_str(kind)).bind(4, *now);
    // The number of changed rows is not looked at: an exception that already exists is ignored by
    // the insert and still counts as success.
    if (auto done = sqlx::run_changes(conn, *insert); !done) return std::unexpected(done.error());
    return {};
  });
}

// Gives false, not an error, when no row matched. The agent need not be active, and item 0 is
// refused, so the marker cannot be removed this way and outlives the listed items.
Result<bool> Vault::remove_agent_exception(std::int64_t agent_id, std::int64_t item_id, ExceptionKind kind) {
  if (agent_id <= 0 || item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto changed = sqlx::execute(**conn, "DELETE FROM agent_exception WHERE agent_id = ?1 AND item_id = ?2 AND kind = ?3",
                               agent_id, item_id, exceptions::as_str(kind));
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// The statement must take one integer parameter and select agent_id, item_id, kind and created_at
// in that order, since the columns are read by position.
Result<std::vector<AgentException>> Vault::query_exceptions(std::string_view statement, std::int64_t param) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = sqlx::prepare(**conn, statement);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, param);
  std::vector<AgentException> out;
  while (true) {
    auto row = sqlx::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    const std::int64_t agent = stmt->column_int(0);
    const std::int64_t item = stmt->column_int(1);
    const auto kind = exceptions::parse_exception_kind(stmt->column_text(2));
    const std::int64_t created = stmt->column_int(3);
    // Item 0 is let through because a marker row is valid data, while an agent id must be
    // positive. A single bad row drops the whole listing.
    if (agent <= 0 || item < 0 || created < 0 || !kind) return fail(VaultErrorKind::Storage);
    out.push_back(AgentException{agent, static_cast<std::uint64_t>(item), *kind, static_cast<std::uint64_t>(created)});
  }
}

Result<std::optional<std::set<std::uint64_t>>> Vault::visible_items_for_agent(std::int64_t agent_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto view = exceptions::view_in(**conn, static_cast<std::uint64_t>(agent_id));
  if (!view) return std::unexpected(view.error());
  // No set means no restriction, which callers must keep apart from an empty set, meaning nothing
  // is visible. A missing or revoked agent gets the empty set, not an error.
  if (!view->restricted) return std::nullopt;
  std::set<std::uint64_t> out;
  // The visible set can still hold items that also have a "never" row. With grants for 5 and 7 and
  // a "never" for 7, the result is {5}.
  for (const std::uint64_t item : view->visible) {
    if (view->is_visible(item)) out.insert(item);
  }
  return out;
}

// Reads the note of a revoked agent too, since only a missing row gives NotFound; set_agent_note
// is stricter.
Result<std::string> Vault::agent_note(std::int64_t agent_id) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt_row = sqlx::first_row(**conn, "SELECT note FROM agent WHERE id = ?1", agent_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return fail(VaultErrorKind::NotFound);
  sql::Statement& stmt = **stmt_row;
  return stmt.column_text(0);
}

Status Vault::set_agent_note(std::int64_t agent_id, std::string_view note) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  // Controls are replaced before trimming, so a note of tabs alone ends up empty. The limit then
  // applies to the bytes that remain, not to characters. `trimmed` points into `cleaned`, which
  // must therefore live until the write is done.
  const std::string cleaned = tovrel::text::replace_controls(note);
  const std::string_view trimmed = tovrel::text::trim_white_space(cleaned);
  if (trimmed.size() > exceptions::kMaxNoteBytes) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto s = agents::require_active_agent(conn, agent_id); !s) return s;
    auto update = sqlx::prepare(conn, "UPDATE agent SET note = ?2 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, agent_id).bind(2, trimmed);
    if (auto done = sqlx::run_changes(conn, *update); !done) return std::unexpected(done.error());
    return {};
  });
}

Status Vault::set_agent_sees_all(std::int64_t agent_id, bool on) {
  if (agent_id <= 0) return fail(VaultErrorKind::InvalidInput);
  // Taken before the write, so a clock failure leaves the agent as it was.
  auto now = sqlx::now_i64();
  if (!now) return std::unexpected(now.error());
  auto written = store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto s = agents::require_active_agent(conn, agent_id); !s) return s;
    if (on) return exceptions::see_all_in(conn, agent_id);
    auto update = sqlx::prepare(conn, "UPDATE agent SET see_all = 0 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, agent_id);
    if (auto done = sqlx::run_changes(conn, *update); !done) return std::unexpected(done.error());
    // Clearing the flag restricts the agent already; the marker records the restriction as a row
    // of its own, which holds until see_all_in or unrestrict_in deletes it.
    if (auto s = exceptions::restrict_in(conn, agent_id); !s) return s;
    // Closes the agent's open requests that have no row in access_request_v1. The others are left
    // to expire_scoped_requests below.
    auto deny = sqlx::prepare(conn,
                              "UPDATE access_request SET state = 'denied', decided_at = ?2 WHERE agent_id = ?1 "
                              "AND state = 'open' AND id NOT IN (SELECT id FROM access_request_v1)");
    if (!deny) return std::unexpected(deny.error());
    deny->bind(1, agent_id).bind(2, *now);
    if (auto done = sqlx::run_changes(conn, *deny); !done) return std::unexpected(done.error());
    return {};
  });
  if (!written) return written;
  // Called after the write has ended, because it takes the whole vault rather than the open
  // connection. If it fails, its error is returned although the agent is already restricted.
  if (!on) return agents::expire_scoped_requests(*this);
  return {};
}

}  // namespace tovrel::vault
