/*
 * Cleans up, looks up and ends the access that OAuth clients hold to agents. Two stores are
 * involved: clients, connect requests and refresh tokens are in the directory store, agents in the
 * store of their team. No transaction here spans both, so drop_access cuts the agent's token in
 * the team and forget_agent separately closes requests and refresh tokens in the directory. The
 * lookups go from an agent to its newest refresh token and from there to the client. prune and
 * allowed_once work on the connection they are given and open no transaction.
 */
#include "relay/oauth/connections.hpp"

#include <algorithm>

#include "relay/admin/rows.hpp"
#include "relay/oauth/clients.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using admin::changed;
using admin::first_int;
using admin::prepared;
using tovrel::json::Json;

constexpr std::uint64_t kWeek = 604800;
constexpr std::uint64_t kHour = 3600;

// Unsigned subtraction would wrap round for a small clock value; a cutoff of 0 makes "created_at <
// 0" match nothing instead.
std::uint64_t before(std::uint64_t now, std::uint64_t seconds) { return now > seconds ? now - seconds : 0; }

// The query has to yield one integer; no row or a null counts as false.
RelayResult<bool> exists(Connection& conn, std::string_view sql, std::string_view text) {
  auto value = first_int(conn, sql, text);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0) != 0;
}

}  // namespace

// The order matters. Old requests and expired tokens go first, because their rows are what keeps a
// client in use; a client that loses its last one can then go in the same run. The requests of
// unused clients go before the clients, since they are found through the client rows. The last
// step removes clients idle for a week, even ones once allowed, unless an unspent, unrevoked token
// or an open request remains.
RelayStatus prune(Connection& conn, std::uint64_t now) {
  const std::string hour_old_unused =
      "SELECT client_id FROM oauth_client WHERE created_at < ?1 AND NOT " + std::string(kClientInUse);
  const std::string steps[] = {
      "DELETE FROM connect_request WHERE created_at < ?1",
      "DELETE FROM oauth_refresh WHERE expires_at <= ?1",
      "DELETE FROM connect_request WHERE client_id IN (" + hour_old_unused + ")",
      "DELETE FROM oauth_client WHERE created_at < ?1 AND NOT " + std::string(kClientInUse),
      "DELETE FROM oauth_client WHERE coalesce(used_at, created_at) < ?1 AND client_id NOT IN (SELECT client_id "
      "FROM oauth_refresh WHERE used_at IS NULL AND revoked_at IS NULL) AND client_id NOT IN (SELECT client_id FROM "
      "connect_request WHERE status IN ('pending', 'allowed'))"};
  // Each cutoff belongs to the step at the same index. With now = 1000000 they are 395200,
  // 1000000, 996400, 996400 and 395200.
  const std::uint64_t cut[] = {before(now, kWeek), now, before(now, kHour), before(now, kHour), before(now, kWeek)};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (auto done = changed(conn, steps[i], cut[i]); !done) return std::unexpected(done.error());
  }
  return {};
}

// An unknown client gives false. The answer rests on rows that prune deletes, so it can turn false
// again later.
RelayResult<bool> allowed_once(Connection& conn, std::string_view client_id) {
  return exists(conn, "SELECT EXISTS(SELECT 1 FROM oauth_client WHERE client_id = ?1 AND " +
                          std::string(kClientInUse) + ")",
                client_id);
}

// Only revocation counts here: an agent whose token drop_access replaced is still live. An unknown
// agent is not.
RelayResult<bool> agent_is_live(store::Store& team, std::uint64_t agent) {
  return team.with([&](Connection& conn) -> RelayResult<bool> {
    auto value = first_int(conn, "SELECT EXISTS(SELECT 1 FROM agent WHERE id = ?1 AND revoked_at IS NULL)", agent);
    if (!value) return std::unexpected(value.error());
    return value->value_or(0) != 0;
  });
}

// The agent row stays and is not marked revoked. Its token hash is overwritten with that of a
// fresh token which is discarded at once, so the old token no longer matches.
RelayStatus drop_access(Core& team, std::uint64_t agent, std::string_view reason, std::uint64_t now) {
  auto token = secret::new_token(secret::TokenKind::agent, team.id());
  if (!token) return std::unexpected(token.error());
  const auto hash = secret::token_hash(token->view());
  token = {};  // nobody ever holds the replacement
  return team.store()->tx([&](Connection& conn) -> RelayStatus {
    // min() can only shorten the life: at now = 3000 an expiry of 5000 becomes 3000, and one of
    // 2000 stays.
    auto updated = changed(conn, "UPDATE agent SET token_hash = ?2, expires_at = min(expires_at, ?3) WHERE id = ?1",
                           agent, std::span<const std::uint8_t>(hash), now);
    if (!updated) return std::unexpected(updated.error());
    if (*updated == 0) return tovrel::fail("not_found", "No such agent.");
    auto audited = team.audit().write_on(conn, now, "oauth", "agent_token_dropped", std::nullopt,
                                         Json{{"agent_id", agent}, {"reason", reason}});
    if (!audited) return std::unexpected(audited.error());
    return {};
  });
}

// Best effort: a team id that does not parse or a team the hub does not return ends the call
// silently.
void drop_access_of(hub::Hub& hub, std::string_view team, std::uint64_t agent, std::string_view reason,
                    std::uint64_t now) {
  const auto id = ids::TeamId::parse(team);
  if (!id) return;
  const auto core = hub.team(*id);
  if (!core) return;
  // The caller's answer stands whatever happens to the old token.
  (void)drop_access(*core, agent, reason, now);
}

RelayStatus forget_agent(directory::Directory& directory, std::string_view team, std::uint64_t agent,
                         std::uint64_t now) {
  return directory.store()->tx([&](Connection& conn) -> RelayStatus {
    // Pending requests are found through their client, not through a team and agent of their own:
    // a client with any refresh token or request under this agent loses all its pending requests.
    auto denied = changed(conn,
                          "UPDATE connect_request SET status = 'denied', decided_at = ?3 WHERE status = 'pending' AND "
                          "client_id IN ( SELECT client_id FROM oauth_refresh WHERE team_id = ?1 AND agent_id = ?2 "
                          "UNION SELECT client_id FROM connect_request WHERE team_id = ?1 AND agent_id = ?2)",
                          team, agent, now);
    if (!denied) return std::unexpected(denied.error());
    // An allowed request names its agent itself, so only this agent's are denied. decided_at keeps
    // its earlier value.
    auto allowed = changed(
        conn, "UPDATE connect_request SET status = 'denied' WHERE status = 'allowed' AND team_id = ?1 AND agent_id = ?2",
        team, agent);
    if (!allowed) return std::unexpected(allowed.error());
    // Tokens already revoked keep their first revocation time and are not counted, so a repeated
    // call finds 0 and writes no second audit entry. The denials above still take effect then.
    auto revoked = changed(conn,
                           "UPDATE oauth_refresh SET revoked_at = ?3 WHERE team_id = ?1 AND agent_id = ?2 AND "
                           "revoked_at IS NULL",
                           team, agent, now);
    if (!revoked) return std::unexpected(revoked.error());
    if (*revoked == 0) return {};
    auto audited = directory.audit().write_on(
        conn, now, "oauth", "oauth_family_revoked", std::nullopt,
        Json{{"team_id", team}, {"agent_id", agent}, {"reason", "agent_revoked"}});
    if (!audited) return std::unexpected(audited.error());
    return {};
  });
}

RelayResult<std::optional<std::string>> agent_origin(hub::Hub& hub, const Core& team, std::uint64_t agent) {
  const auto origins = hub.config().public_origins();
  // With at most one public origin there is nothing to tell apart, so the directory is not asked.
  if (origins.size() <= 1) return std::optional<std::string>{};
  return hub.directory().store()->with([&](Connection& conn) -> RelayResult<std::optional<std::string>> {
    // Spent, expired and revoked tokens count too, as only the client id is wanted. rowid settles
    // the order of tokens created in the same second.
    auto stmt = prepared(conn,
                         "SELECT client_id FROM oauth_refresh WHERE team_id = ?1 AND agent_id = ?2 "
                         "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                         team.id().str(), agent);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(client_origin(stmt->column_text(0), origins));
  });
}

RelayResult<AgentConnection> connection_of(store::Store& directory, std::string_view team, std::uint64_t agent,
                                           std::uint64_t now) {
  return directory.with([&](Connection& conn) -> RelayResult<AgentConnection> {
    auto stmt = prepared(conn,
                         "SELECT family, client_id, expires_at FROM oauth_refresh WHERE team_id = ?1 AND agent_id = ?2 "
                         "AND used_at IS NULL AND revoked_at IS NULL AND expires_at > ?3 ORDER BY created_at DESC "
                         "LIMIT 1",
                         team, agent, now);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    // No usable token is a normal answer, an empty AgentConnection, and not an error.
    if (!*row) return AgentConnection{};
    const std::string family = stmt->column_text(0);
    AgentConnection found{std::nullopt, std::max<std::int64_t>(0, stmt->column_int(2)), stmt->column_text(1)};
    // The start is taken over the whole family, spent tokens included: with tokens created at 100,
    // 200 and 300 the connection started at 100, although the row found above is the one from 300.
    auto start = first_int(conn, "SELECT min(created_at) FROM oauth_refresh WHERE family = ?1", family);
    if (!start) return std::unexpected(start.error());
    found.started_at = std::max<std::int64_t>(0, start->value_or(0));
    return found;
  });
}

}  // namespace tovrel_relay::server::oauth
