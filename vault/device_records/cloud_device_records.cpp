/*
 * Keeps cloud agents, their runs, the cloud node's settings and the random uids of items in
 * SQLite. A cloud agent is an `agent` row of kind 'cloud' plus a `cloud_agent` row that links it
 * to its relay id; insert_cloud_agent writes both. The link of a revoked agent can outlive the
 * revocation: pending_cloud_revocations lists it until forget_cloud_agent deletes it, while
 * reset_cloud_node and prepare_restored delete all links at once. A run is written by
 * record_cloud_run and completed by end_cloud_run. Ids and times that are out of range in the
 * database give a Storage error instead of reaching the caller.
 */
#include "vault/device_records/cloud_device_records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "common/codec.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using cloud::CloudAgent;
using detail::first_row;
using detail::storage;

// Written as hex, a uid has 32 characters.
constexpr std::size_t kUidBytes = 16;

// SQLite integers are signed 64-bit. A time above INT64_MAX would turn negative in the cast, so it
// is refused first.
Result<std::int64_t> as_time(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return storage();
  return static_cast<std::int64_t>(value);
}

// Takes fixed text that may hold several statements; nothing can be bound to it.
Status exec(sql::Connection& conn, const char* text) {
  if (!conn.exec(text)) return fail(VaultErrorKind::Storage);
  return {};
}

bool has_control(std::string_view text) { return tovrel::text::has_control(text); }

// 1 to `max` bytes without control characters.
bool valid_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && tovrel::text::is_valid_utf8(text) && !has_control(text);
}

// Keeps SQL NULL apart from an empty text: the first gives no value, the second an empty string.
std::optional<std::string> optional_text(const sql::Statement& row, int col) {
  if (row.column_type(col) == SQLITE_NULL) return std::nullopt;
  return row.column_text(col);
}

// NULL is a success that holds no port; a number outside 0 to 65535 is an error. Without the check
// the cast would wrap, turning 70000 into 4464.
Result<std::optional<std::uint16_t>> optional_port(const sql::Statement& row, int col) {
  const auto value = row.column_optional_int(col);
  if (!value) return Result<std::optional<std::uint16_t>>(std::in_place);
  if (*value < 0 || *value > 65535) return storage();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// The one statement of each node setting a caller may write.
std::string_view text_statement(cloud::NodeText column) {
  // The column name comes from fixed text chosen by the enum, not from a caller's string. A value
  // outside the enum leaves the switch and gives an empty statement, which write_node refuses.
  switch (column) {
    case cloud::NodeText::TeamId: return "UPDATE cloud_node SET team_id = ?1 WHERE id = 1";
    case cloud::NodeText::NodeOrigin: return "UPDATE cloud_node SET node_origin = ?1 WHERE id = 1";
  }
  return {};
}
std::string_view optional_int_statement(cloud::NodeOptionalInt column) {
  switch (column) {
    case cloud::NodeOptionalInt::TailnetPort: return "UPDATE cloud_node SET tailnet_port = ?1 WHERE id = 1";
  }
  return {};
}
// The two switches are stored as integers, and cloud_node_setting reads 1 alone as on.
std::string_view int_statement(cloud::NodeInt column) {
  switch (column) {
    case cloud::NodeInt::Port: return "UPDATE cloud_node SET port = ?1 WHERE id = 1";
    case cloud::NodeInt::RouteOn: return "UPDATE cloud_node SET route_on = ?1 WHERE id = 1";
    case cloud::NodeInt::TailnetOn: return "UPDATE cloud_node SET tailnet_on = ?1 WHERE id = 1";
  }
  return {};
}

// Shared path of the update_cloud_node overloads: refuses an empty statement, makes sure the
// settings row exists, then lets `bind` fill ?1 and runs the update.
template <class Bind>
Status write_node(Result<sql::Connection*> conn, std::string_view statement, Bind&& bind) {
  if (statement.empty()) return invalid();
  return store::write(conn, [&](sql::Connection& db) -> Status {
    // An UPDATE of a missing row succeeds and changes nothing, so the row with id 1 is made first.
    // OR IGNORE leaves a row that is already there with its settings.
    if (auto made = detail::run(db, "INSERT OR IGNORE INTO cloud_node (id, team_id, port, route_on) VALUES (1, NULL, NULL, 0)");
        !made) {
      return made;
    }
    auto st = detail::prepare(db, statement);
    if (!st) return std::unexpected(st.error());
    bind(*st);
    return detail::run(*st);
  });
}

// The items an agent sees are those in `visible` less those in `never`; id 0 is passed over
// without an error. With visible 0, 3, 5 and never 5, the result is 3.
Result<std::vector<std::int64_t>> visible_items(sql::Connection& conn, std::int64_t agent_id) {
  auto view = exceptions::view_in(conn, static_cast<std::uint64_t>(agent_id));
  if (!view) return std::unexpected(view.error());
  std::vector<std::int64_t> out;
  for (std::uint64_t id : view->visible) {
    if (id == 0 || view->never.contains(id)) continue;
    if (id > static_cast<std::uint64_t>(INT64_MAX)) return storage();
    out.push_back(static_cast<std::int64_t>(id));
  }
  return out;
}

}  // namespace

// Drops the links and runs that came with the restored data, and clears the team, both switches
// and the origin. Ports, the push gateway and the uids in cloud_item stay. Without a settings row
// the UPDATE does nothing.
Status cloud::prepare_restored(sql::Connection& conn) {
  return exec(conn,
              "DELETE FROM cloud_agent; DELETE FROM cloud_run; "
              "UPDATE cloud_node SET team_id = NULL, route_on = 0, tailnet_on = 0, node_origin = NULL WHERE id = 1");
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::int64_t> Vault::insert_cloud_agent(std::string_view name, std::span<const std::int64_t> item_ids,
                                               std::int64_t relay_agent_id, std::uint64_t token_expires_at,
                                               std::optional<std::string_view> client_id, bool with_token) {
  // The trimmed name is both checked and stored: " Ana " is saved as "Ana", and a name of spaces
  // alone is invalid.
  const std::string_view trimmed = tovrel::text::trim_white_space(name);
  if (!valid_text(trimmed, cloud::kMaxAgentNameBytes)) return invalid();
  if (item_ids.size() > cloud::kMaxAgentItems) return invalid();
  // Zero and repeated ids are refused before the database is touched. A negative id is caught in
  // the item loop of the write, so a relay id already in use is reported before it.
  std::set<std::int64_t> seen;
  for (std::int64_t id : item_ids) {
    if (id == 0 || !seen.insert(id).second) return invalid();
  }
  // The two ways to connect exclude each other: with a token there must be no client id, without
  // one a valid client id is required.
  if (with_token ? client_id.has_value() : !client_id || !valid_text(*client_id, cloud::kMaxClientIdBytes)) {
    return invalid();
  }
  if (relay_agent_id < 1) return invalid();
  auto expires = as_time(token_expires_at);
  if (!expires) return std::unexpected(expires.error());
  // Made before the write starts, so a failing random source leaves the database as it was. The
  // token is stored but not returned; the caller gets the agent's id.
  auto token = random_secret(32);
  if (!token) return fail(VaultErrorKind::Io);
  return store::write(connection(), [&](sql::Connection& db, std::int64_t now) -> Result<std::int64_t> {
    // One relay id belongs to at most one active agent. The link of a revoked agent does not
    // count, so its relay id can be linked again before the old link is forgotten.
    auto taken = first_row(db,
                           "SELECT 1 FROM cloud_agent c JOIN agent a ON a.id = c.agent_id"
                           " WHERE c.relay_agent_id = ?1 AND a.revoked_at IS NULL",
                           relay_agent_id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return fail(VaultErrorKind::AlreadyExists);
    // All items are looked up before the first INSERT, so an unknown one gives NotFound with no
    // row written yet.
    for (std::int64_t id : item_ids) {
      if (id < 1) return invalid();
      auto item = first_row(db, "SELECT id FROM item WHERE id = ?1", id);
      if (!item) return std::unexpected(item.error());
      if (!*item) return fail(VaultErrorKind::NotFound);
    }
    // ?3 fills both created_at and token_issued_at, which makes the first token as old as the
    // agent.
    auto st = detail::prepare(db,
                              "INSERT INTO agent (name, token, created_at, revoked_at, token_issued_at, see_all, kind)"
                              " VALUES (?1, ?2, ?3, NULL, ?3, 0, 'cloud')");
    if (!st) return std::unexpected(st.error());
    st->bind(1, trimmed).bind_blob(2, token->bytes()).bind(3, now);
    if (auto ran = detail::run(*st); !ran) return std::unexpected(ran.error());
    // Read straight after the agent's INSERT: the inserts below, on the same connection, would
    // replace this value.
    const std::int64_t agent_id = db.last_insert_rowid();
    if (agent_id < 1) return storage();
    if (auto restricted = exceptions::restrict_in(db, agent_id); !restricted) return std::unexpected(restricted.error());
    // Each chosen item gets an 'only' row. OR IGNORE passes over a row that breaks a uniqueness
    // rule, where a plain INSERT would fail.
    for (std::int64_t id : item_ids) {
      if (auto ran = detail::run(db,
                                 "INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at)"
                                 " VALUES (?1, ?2, 'only', ?3)",
                                 agent_id, id, now);
          !ran) {
        return std::unexpected(ran.error());
      }
    }
    auto link = detail::prepare(db,
                                "INSERT INTO cloud_agent (agent_id, relay_agent_id, token_expires_at, last_used_at,"
                                " client_id, connected_with) VALUES (?1, ?2, ?3, NULL, ?4, ?5)");
    if (!link) return std::unexpected(link.error());
    link->bind(1, agent_id).bind(2, relay_agent_id).bind(3, *expires);
    // By the check at the top, client_id is absent exactly when with_token is set: a 'token' link
    // holds NULL here and an 'oauth' link a non-empty text.
    if (client_id) {
      link->bind(4, *client_id);
    } else {
      link->bind_null(4);
    }
    // cloud_agent_link accepts just these two words and reports others as a Storage error, so a
    // new word has to be added there too.
    link->bind(5, std::string_view(with_token ? "token" : "oauth"));
    if (auto ran = detail::run(*link); !ran) return std::unexpected(ran.error());
    return agent_id;
  });
}

// Lists the active cloud agents by id in two passes: the walk collects the rows, then the items of
// each agent are looked up. One bad row or failed lookup fails the whole list.
Result<std::vector<CloudAgent>> Vault::cloud_agents() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto st = detail::prepare(**conn,
                            "SELECT a.id, a.name, a.created_at, c.relay_agent_id, c.token_expires_at, c.last_used_at"
                            " FROM agent a JOIN cloud_agent c ON c.agent_id = a.id"
                            " WHERE a.kind = 'cloud' AND a.revoked_at IS NULL ORDER BY a.id");
  if (!st) return std::unexpected(st.error());
  std::vector<CloudAgent> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
    CloudAgent agent{row.column_int(0), row.column_text(1), row.column_int(2), row.column_int(3),
                     row.column_int(4),  row.column_optional_int(5), {}};
    if (agent.id < 1 || agent.relay_agent_id < 1 || agent.created_at < 0 || agent.token_expires_at < 0 ||
        (agent.last_used_at && *agent.last_used_at < 0)) {
      return storage();
    }
    out.push_back(std::move(agent));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (CloudAgent& agent : out) {
    auto items = visible_items(**conn, agent.id);
    if (!items) return std::unexpected(items.error());
    agent.items = std::move(*items);
  }
  return out;
}

// Revoked agents are included, as are agents whose link is gone: the query reads `agent` alone and
// does not look at revoked_at. cloud_agents leaves both out.
Result<std::set<std::int64_t>> Vault::cloud_agent_ids() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto st = detail::prepare(**conn, "SELECT id FROM agent WHERE kind = 'cloud'");
  if (!st) return std::unexpected(st.error());
  std::set<std::int64_t> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
    if (row.column_int(0) < 1) return storage();
    out.insert(row.column_int(0));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// NotFound covers an unknown id, an agent of another kind, a revoked one and one without a link,
// since the query gives no row for any of them.
Result<agents::AgentSummary> Vault::cloud_agent_summary(std::int64_t agent_id) {
  if (agent_id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn,
                       "SELECT a.name, a.created_at, a.token_issued_at, c.token_expires_at"
                       " FROM agent a JOIN cloud_agent c ON c.agent_id = a.id"
                       " WHERE a.id = ?1 AND a.kind = 'cloud' AND a.revoked_at IS NULL",
                       agent_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(VaultErrorKind::NotFound);
  const sql::Statement& r = **row;
  // The times are cast to unsigned below, where -1 would become the largest 64-bit value; a
  // negative one is refused first.
  if (r.column_int(1) < 0 || r.column_int(2) < 0 || r.column_int(3) < 0) return storage();
  return agents::AgentSummary{static_cast<std::uint64_t>(agent_id), r.column_text(0),
                              static_cast<std::uint64_t>(r.column_int(1)), false,
                              static_cast<std::uint64_t>(r.column_int(2)), static_cast<std::uint64_t>(r.column_int(3))};
}

// Reads the link without asking whether the agent is active, so a revoked agent's link is still
// found until it is deleted. A missing link is a success without a value, not NotFound.
Result<std::optional<cloud::CloudAgentLink>> Vault::cloud_agent_link(std::int64_t agent_id) {
  if (agent_id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT client_id, connected_with FROM cloud_agent WHERE agent_id = ?1", agent_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<cloud::CloudAgentLink>();
  const std::string word = (*row)->column_text(1);
  if (word != "oauth" && word != "token") return storage();
  return std::optional<cloud::CloudAgentLink>(cloud::CloudAgentLink{
      optional_text(**row, 0), word == "oauth" ? cloud::ConnectedWith::Oauth : cloud::ConnectedWith::Token});
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::optional<std::int64_t>> Vault::cloud_agent_for_relay(std::int64_t relay_agent_id) {
  if (relay_agent_id < 1) return invalid();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // Revoked agents are filtered out, so a relay id that was linked again leads to its active
  // agent. insert_cloud_agent keeps that agent unique.
  auto row = first_row(**conn,
                       "SELECT a.id FROM agent a JOIN cloud_agent c ON c.agent_id = a.id"
                       " WHERE c.relay_agent_id = ?1 AND a.kind = 'cloud' AND a.revoked_at IS NULL",
                       relay_agent_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  if ((*row)->column_int(0) < 1) return storage();
  return std::optional<std::int64_t>((*row)->column_int(0));
}

// Sets the time to `at` even when the stored one is later. The number of changed rows is not asked
// for, so an agent without a link is no error here, unlike an unknown run in end_cloud_run.
Status Vault::touch_cloud_agent(std::int64_t agent_id, std::uint64_t at) {
  if (agent_id < 1) return invalid();
  auto when = as_time(at);
  if (!when) return std::unexpected(when.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return detail::run(**conn, "UPDATE cloud_agent SET last_used_at = ?2 WHERE agent_id = ?1", agent_id, *when);
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Status Vault::forget_cloud_agent(std::int64_t agent_id) {
  if (agent_id < 1) return invalid();
  return store::write(connection(), [&](sql::Connection& db) -> Status {
    // Gives a row just for an active agent; a revoked one and one that no longer exists both give
    // none and go on to the delete. The check runs in the same write as the delete.
    auto active = first_row(db, "SELECT id FROM agent WHERE id = ?1 AND revoked_at IS NULL", agent_id);
    if (!active) return std::unexpected(active.error());
    if (*active) return invalid();  // only a revoked or vanished agent is forgotten
    return detail::run(db, "DELETE FROM cloud_agent WHERE agent_id = ?1", agent_id);
  });
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> Vault::pending_cloud_revocations() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The LEFT JOIN keeps links whose agent row is gone, which an inner join would lose; `a.id IS
  // NULL` picks them. Pairs are the agent's id, then its relay id, and they come back on each call
  // until forget_cloud_agent removes the link.
  auto st = detail::prepare(**conn,
                            "SELECT c.agent_id, c.relay_agent_id FROM cloud_agent c LEFT JOIN agent a ON a.id = c.agent_id"
                            " WHERE a.id IS NULL OR a.revoked_at IS NOT NULL ORDER BY c.agent_id");
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
    if (row.column_int(0) < 1 || row.column_int(1) < 1) return storage();
    out.emplace_back(row.column_int(0), row.column_int(1));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::uint64_t> Vault::reset_cloud_node() {
  // Read once, so that all agents revoked by this reset carry the same time.
  auto clock = records::now_i64();
  if (!clock) return std::unexpected(clock.error());
  const std::int64_t now = *clock;
  return store::write(connection(), [&](sql::Connection& db) -> Result<std::uint64_t> {
    auto st = detail::prepare(db, "SELECT id FROM agent WHERE kind = 'cloud' AND revoked_at IS NULL");
    if (!st) return std::unexpected(st.error());
    // The ids are collected before the updates, because SQLite does not define whether a row
    // changed during a SELECT still shows up in it.
    std::vector<std::int64_t> ids;
    auto walked = detail::each_row(*st, [&](sql::Statement& row) -> Status {
      ids.push_back(row.column_int(0));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    for (std::int64_t id : ids) {
      // The agent's row stays and is marked as revoked, while its remembered patterns are deleted.
      if (auto ran = detail::run(db, "UPDATE agent SET revoked_at = ?1, see_all = 0 WHERE id = ?2", now, id); !ran) {
        return std::unexpected(ran.error());
      }
      if (auto ran = detail::run(db, "DELETE FROM remembered_pattern WHERE agent_id = ?1", id); !ran) {
        return std::unexpected(ran.error());
      }
    }
    // With the links gone, pending_cloud_revocations has nothing to report for these agents. A
    // settings row that exists loses its team and route switch but keeps its ports, tailnet switch
    // and origin; a missing one is made.
    if (auto ran = exec(db,
                        "DELETE FROM cloud_agent; DELETE FROM cloud_run; "
                        "INSERT INTO cloud_node (id, team_id, port, route_on) VALUES (1, NULL, NULL, 0) "
                        "ON CONFLICT(id) DO UPDATE SET team_id = NULL, route_on = 0");
        !ran) {
      return std::unexpected(ran.error());
    }
    // Counts the agents revoked by this call, not the links deleted: an already revoked agent is
    // not included.
    return static_cast<std::uint64_t>(ids.size());
  });
}

Result<cloud::CloudNodeSetting> Vault::cloud_node_setting() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn,
                       "SELECT team_id, port, route_on, tailnet_on, tailnet_port, node_origin, push_gateway"
                       " FROM cloud_node WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  cloud::CloudNodeSetting out;
  // Before the first setting is written there is no row, and the defaults of CloudNodeSetting are
  // the answer.
  if (!*row) return out;
  const sql::Statement& r = **row;
  auto port = optional_port(r, 1);
  auto tailnet_port = optional_port(r, 4);
  if (!port || !tailnet_port) return storage();
  out.team_id = optional_text(r, 0);
  out.port = *port;
  // Just the integer 1 turns a switch on: NULL, a text "1" or the number 2 all read as off.
  out.route_on = r.column_type(2) == SQLITE_INTEGER && r.column_int(2) == 1;
  out.tailnet_on = r.column_type(3) == SQLITE_INTEGER && r.column_int(3) == 1;
  out.tailnet_port = *tailnet_port;
  out.node_origin = optional_text(r, 5);
  out.push_gateway = optional_text(r, 6);
  return out;
}

// No value writes NULL and so clears the setting, while an empty text is stored as an empty text.
// The rules for a team id are applied by set_cloud_node_team before it comes here.
Status Vault::update_cloud_node(cloud::NodeText column, std::optional<std::string_view> value) {
  return write_node(connection(), text_statement(column), [&](sql::Statement& st) {
    if (value) {
      st.bind(1, *value);
    } else {
      st.bind_null(1);
    }
  });
}

Status Vault::update_cloud_node(cloud::NodeOptionalInt column, std::optional<std::int64_t> value) {
  return write_node(connection(), optional_int_statement(column), [&](sql::Statement& st) {
    if (value) {
      st.bind(1, *value);
    } else {
      st.bind_null(1);
    }
  });
}

// A caller setting Port has to keep it within 0 to 65535, because cloud_node_setting fails as a
// whole on any other number.
Status Vault::update_cloud_node(cloud::NodeInt column, std::int64_t value) {
  return write_node(connection(), int_statement(column), [&](sql::Statement& st) { st.bind(1, value); });
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Status Vault::set_cloud_node_team(std::optional<std::string_view> team_id) {
  // No value clears the team. A given id must be non-empty and made of ASCII letters, digits, "_"
  // and "-": "team_1-A" passes, "team 1" does not.
  if (team_id) {
    const bool ok = !team_id->empty() && team_id->size() <= cloud::kMaxTeamIdBytes &&
                    std::ranges::all_of(*team_id, [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
                    });
    if (!ok) return invalid();
  }
  return update_cloud_node(cloud::NodeText::TeamId, team_id);
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::vector<std::string>> Vault::cloud_item_uids(std::span<const std::int64_t> item_ids) {
  // One uid is drawn per position, also for items that turn out to have one, so that the random
  // source can fail only before the write. fresh[i] belongs to item_ids[i].
  std::vector<std::string> fresh;
  for (std::size_t i = 0; i < item_ids.size(); ++i) {
    auto bytes = random_bytes(kUidBytes);
    if (!bytes) return fail(VaultErrorKind::Io);
    fresh.push_back(codec::hex_encode(*bytes));
  }
  return store::write(connection(), [&](sql::Connection& db) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < item_ids.size(); ++i) {
      const std::int64_t id = item_ids[i];
      if (id < 1) return invalid();
      auto item = first_row(db, "SELECT id FROM item WHERE id = ?1", id);
      if (!item) return std::unexpected(item.error());
      if (!*item) return fail(VaultErrorKind::NotFound);
      auto known = first_row(db, "SELECT uid FROM cloud_item WHERE item_id = ?1", id);
      if (!known) return std::unexpected(known.error());
      // A uid once given is kept, so repeated calls agree. This also covers an id listed twice:
      // for 7, 7 the second round finds the row the first one inserted and returns the same uid.
      // The result has one entry per input, in input order.
      if (*known) {
        out.push_back((*known)->column_text(0));
        continue;
      }
      if (auto ran = detail::run(db, "INSERT INTO cloud_item (item_id, uid) VALUES (?1, ?2)", id, fresh[i]); !ran) {
        return std::unexpected(ran.error());
      }
      out.push_back(fresh[i]);
    }
    return out;
  });
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::optional<std::int64_t>> Vault::cloud_item_for_uid(std::string_view uid) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT item_id FROM cloud_item WHERE uid = ?1", uid);
  if (!row) return std::unexpected(row.error());
  // An unknown uid is a success without a value.
  if (!*row) return std::optional<std::int64_t>();
  if ((*row)->column_int(0) < 1) return storage();
  return std::optional<std::int64_t>((*row)->column_int(0));
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Status Vault::record_cloud_run(const cloud::NewCloudRun& run) {
  if (run.relay_run_id < 1 || (run.decision_log_id && *run.decision_log_id < 1) || run.agent_id < 1) return invalid();
  auto at = as_time(run.at);
  if (!at) return std::unexpected(at.error());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // The run starts open, with no end and zero counts. OR REPLACE deletes a row that clashes with
  // the new one, so recording a run again loses the end and counts it had.
  auto st = detail::prepare(**conn,
                            "INSERT OR REPLACE INTO cloud_run (relay_run_id, decision_log_id, agent_id, at, ended_at,"
                            " forwarded, refused, failed) VALUES (?1, ?2, ?3, ?4, NULL, 0, 0, 0)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, run.relay_run_id).bind(2, run.decision_log_id).bind(3, run.agent_id).bind(4, *at);
  return detail::run(*st);
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Status Vault::end_cloud_run(std::int64_t relay_run_id, std::uint64_t ended_at, std::uint64_t forwarded,
                            std::uint64_t refused, std::uint64_t failed) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (relay_run_id < 1) return invalid();
  auto end = as_time(ended_at);
  if (!end) return std::unexpected(end.error());
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The columns are signed, so larger counts are refused before the casts below. The counts are
  // totals: they replace the stored ones and are not added to them.
  if (forwarded > kMax || refused > kMax || failed > kMax) return invalid();
  auto changed = records::execute(**conn,
                                  "UPDATE cloud_run SET ended_at = ?2, forwarded = ?3, refused = ?4, failed = ?5"
                                  " WHERE relay_run_id = ?1",
                                  relay_run_id, *end, static_cast<std::int64_t>(forwarded),
                                  static_cast<std::int64_t>(refused), static_cast<std::int64_t>(failed));
  if (!changed) return std::unexpected(changed.error());
  // An UPDATE that matches no row is no SQL error, so the count is what reveals a run that was not
  // recorded.
  if (*changed == 0) return fail(VaultErrorKind::NotFound);
  return {};
}

// Reached by the cloud agents of the remote-access node, which are not built yet.
Result<std::optional<std::int64_t>> Vault::newest_decision_id(std::int64_t agent_id, std::uint64_t at) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (agent_id < 1) return invalid();
  auto since = as_time(at);
  if (!since) return std::unexpected(since.error());
  // Newest means the highest id among the agent's decisions from `at` on, that moment included.
  // With id 8 at time 100, id 9 at 90 and `at` 95, the result is 8.
  auto row = first_row(**conn, "SELECT MAX(id) FROM decision_log WHERE agent_id = ?1 AND at >= ?2", agent_id, *since);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  // MAX without GROUP BY gives one row even when nothing matches, and its value is then NULL; this
  // is the case of an agent with no such decision.
  const auto id = (*row)->column_optional_int(0);
  if (!id) return std::optional<std::int64_t>();
  if (*id < 1) return storage();
  return id;
}

}  // namespace tovrel::vault
