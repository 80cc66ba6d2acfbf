/*
 * Redeems codes and refresh tokens, issues access tokens and revokes both. Refresh tokens form
 * families: a code's request id becomes the family of the tokens that descend from it, and each
 * use replaces one token with the next. redeem_code and redeem_refresh work in one directory
 * transaction and return either Redeemed or Refused; grant then acts on that outcome, because
 * access tokens are kept in the team's own store. A refusal is a value and not an error, as the
 * code relies on tx keeping the writes made with it. Tokens are looked up by hash, and the plain
 * text goes only into the reply.
 */
#include "relay/oauth/tokens.hpp"

#include "relay/admin/rows.hpp"
#include "relay/oauth/clients.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::oauth {
namespace {

using admin::changed;
using admin::prepared;
using tovrel::sql::Connection;

// One text for every cause, so that the client can't learn whether a code was unknown, expired,
// reused or meant for someone else. The audit reason holds the difference.
constexpr std::string_view kBadCode = "The code is not valid.";
constexpr std::string_view kBadRefresh = "The refresh token is not valid.";

// The lengths are compared first, so constant_time_equal gets two texts of the same size; its time
// then does not show where they differ.
bool same(std::string_view a, std::string_view b) { return a.size() == b.size() && tovrel::constant_time_equal(a, b); }

// Writes on the caller's connection, so that the audit row belongs to the same transaction as the
// revocation it reports.
RelayStatus audit_family(const Flow& flow, Connection& conn, std::string_view client_id, std::string_view reason) {
  auto audited = flow.hub.directory().audit().write_on(conn, flow.now, "oauth", "oauth_family_revoked", std::nullopt,
                                                       Json{{"client_id", client_id}, {"reason", reason}});
  if (!audited) return std::unexpected(audited.error());
  return {};
}

// Revokes the family for misuse and refuses with the agent whose access goes with it.
RelayResult<Redemption> refuse_family(const Flow& flow, Connection& conn, std::string_view family,
                                      std::string_view client_id, std::string_view reason, std::string_view text) {
  // Revocation and audit row come before the refusal is built; if either fails, the error goes up
  // in place of the refusal and the transaction does not end as a success.
  auto drop = revoke_family(conn, family, flow.now);
  if (!drop) return std::unexpected(drop.error());
  if (auto audited = audit_family(flow, conn, client_id, reason); !audited) return std::unexpected(audited.error());
  // The second member tells grant whose access token to drop. It is empty if the family had no
  // unspent token left.
  return Redemption(Refused{Reply::bad_grant(text), *drop});
}

// For a code or token that proves no misuse: nothing is revoked and no agent is named.
RelayResult<Redemption> refuse(std::string_view text) { return Redemption(Refused{Reply::bad_grant(text), {}}); }

// A new refresh token of the family, and the client's use noted.
RelayResult<Redemption> issue_refresh(const Flow& flow, Connection& conn, std::string_view family,
                                      std::string_view client_id, AgentRef agent) {
  auto token = new_secret();
  if (!token) return std::unexpected(token.error());
  // The table gets only the hash; the plain token moves on in Redeemed and can't be read back
  // later.
  const auto hash = hash_of(token->view());
  // The lifetime starts afresh with each rotation: a token issued at 1000 with a refresh_ttl of
  // 500 expires at 1500, and its successor issued at 1400 at 1900. A family in regular use
  // therefore goes on.
  auto inserted = changed(conn,
                          "INSERT INTO oauth_refresh (token_hash, family, client_id, team_id, agent_id, created_at, "
                          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          std::span<const std::uint8_t>(hash), family, client_id, agent.first, agent.second, flow.now,
                          saturating_add_u64(flow.now, flow.settings.refresh_ttl));
  if (!inserted) return std::unexpected(inserted.error());
  auto used = changed(conn, "UPDATE oauth_client SET used_at = ?2 WHERE client_id = ?1", client_id, flow.now);
  if (!used) return std::unexpected(used.error());
  return Redemption(Redeemed{std::move(agent), std::move(*token)});
}

}  // namespace

// Marks every token of the family that is not yet revoked, and returns the agent only if one of
// them was still unspent. Callers take an empty result to mean that no access has to be dropped.
RelayResult<std::optional<AgentRef>> revoke_family(Connection& conn, std::string_view family, std::uint64_t now) {
  // One row is enough, since a rotation hands the agent on unchanged to the next token of the
  // family. An unknown family gives no row, and then no agent.
  auto stmt = prepared(conn, "SELECT team_id, agent_id FROM oauth_refresh WHERE family = ?1 LIMIT 1", family);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  std::optional<AgentRef> agent;
  if (*row) agent = AgentRef{stmt->column_text(0), unsigned_of(stmt->column_int(1))};
  // Unspent tokens go first, because their count decides the result. With A spent and B unspent
  // this changes one row; if the wider update below ran first, it would take B too and this count
  // would be 0.
  auto live = changed(conn,
                      "UPDATE oauth_refresh SET revoked_at = ?2 WHERE family = ?1 AND revoked_at IS NULL AND used_at IS "
                      "NULL",
                      family, now);
  if (!live) return std::unexpected(live.error());
  // Marks the spent tokens as well. redeem_refresh tests revoked before used, so replaying one of
  // them later is a plain refusal and not a second case of misuse.
  auto rest = changed(conn, "UPDATE oauth_refresh SET revoked_at = ?2 WHERE family = ?1 AND revoked_at IS NULL",
                      family, now);
  if (!rest) return std::unexpected(rest.error());
  // A family whose tokens were all spent already says nothing about the agent's newer ones.
  if (*live == 0) return std::optional<AgentRef>{};
  return agent;
}

// Finds the request by the hash of the code, marks it redeemed and only then checks the client,
// redirect URI, time and verifier. A wrong attempt thus costs the code.
RelayResult<Redemption> Flow::redeem_code(std::string_view code, std::string_view verifier,
                                          const std::optional<std::string>& redirect_uri,
                                          std::string_view client_id) const {
  const auto hash = hash_of(code);
  return hub.directory().store()->tx([&](Connection& conn) -> RelayResult<Redemption> {
    auto stmt = prepared(conn,
                         "SELECT id, client_id, redirect_uri, code_challenge, status, code_expires_at, team_id, "
                         "agent_id FROM connect_request WHERE code_hash = ?1",
                         std::span<const std::uint8_t>(hash));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return refuse(kBadCode);
    const std::string id = stmt->column_text(0);
    const std::string stored_client = stmt->column_text(1);
    const std::string stored_redirect = stmt->column_text(2);
    const std::string challenge = stmt->column_text(3);
    const std::string status = stmt->column_text(4);
    const auto code_expires = stmt->column_optional_int(5);
    const auto team = stmt->column_optional_text(6);
    const auto agent = stmt->column_optional_int(7);
    // A second use means that two parties hold the code, so the tokens already issued from it are
    // revoked too. The request id serves as the family, as it was given to issue_refresh below.
    if (status == "redeemed") return refuse_family(*this, conn, id, stored_client, "code_reused", kBadCode);
    // A code whose request is in any other state is refused without touching the family.
    if (status != "allowed") return refuse(kBadCode);

    // Spent before it is checked, so that no code is ever tried twice.
    auto spent = changed(conn, "UPDATE connect_request SET status = 'redeemed' WHERE id = ?1", id);
    if (!spent) return std::unexpected(spent.error());
    // redirect_uri may be left out, but must equal the stored one if given. The expiry is strict,
    // so a code that expires at 1000 is refused at 1000, and the test for a negative value has to
    // precede unsigned_of. Both agent columns must be set, as they are dereferenced below.
    const bool good = same(client_id, stored_client) && (!redirect_uri || *redirect_uri == stored_redirect) &&
                      code_expires && *code_expires >= 0 && unsigned_of(*code_expires) > now &&
                      verifier_ok(verifier) && same(s256(verifier), challenge) && team && agent;
    // No refresh token exists under this id yet, so nothing is revoked and no access is dropped.
    // What remains is the spent code and the audit row.
    if (!good) return refuse_family(*this, conn, id, stored_client, "code_mismatch", kBadCode);

    const AgentRef bound{*team, unsigned_of(*agent)};
    // A new connection replaces the agent's older ones: this covers every family and client of the
    // agent. It has to run before issue_refresh, or it would revoke the new token as well.
    auto older = changed(conn,
                         "UPDATE oauth_refresh SET revoked_at = ?3 WHERE team_id = ?1 AND agent_id = ?2 AND revoked_at "
                         "IS NULL",
                         bound.first, bound.second, now);
    if (!older) return std::unexpected(older.error());
    // Passing the request id as the family is what lets a reused code find and revoke these
    // tokens.
    auto issued = issue_refresh(*this, conn, id, stored_client, bound);
    if (!issued) return issued;
    auto audited = hub.directory().audit().write_on(
        conn, now, "oauth", "oauth_code_redeemed", std::nullopt,
        Json{{"client_id", stored_client}, {"team_id", bound.first}, {"agent_id", bound.second}});
    if (!audited) return std::unexpected(audited.error());
    return issued;
  });
}

// Exchanges an unspent token for a new one in the same family. The old row stays, marked as used,
// because that mark is how a replay is recognised.
RelayResult<Redemption> Flow::redeem_refresh(const Hash& token_hash, std::string_view client_id) const {
  return hub.directory().store()->tx([&](Connection& conn) -> RelayResult<Redemption> {
    auto stmt = prepared(conn,
                         "SELECT family, client_id, team_id, agent_id, expires_at, used_at, revoked_at FROM "
                         "oauth_refresh WHERE token_hash = ?1",
                         std::span<const std::uint8_t>(token_hash));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return refuse(kBadRefresh);
    const std::string family = stmt->column_text(0);
    const std::string stored_client = stmt->column_text(1);
    const AgentRef agent{stmt->column_text(2), unsigned_of(stmt->column_int(3))};
    // Read as signed, and refused below if negative, since unsigned_of is meant for values from 0
    // up.
    const std::int64_t expires = stmt->column_int(4);
    const bool used = !stmt->column_is_null(5);
    const bool revoked = !stmt->column_is_null(6);
    // Comes before the reuse test on purpose: a token of a family that is revoked already, or one
    // that has expired, is refused without another revocation and audit row.
    if (revoked || expires < 0 || unsigned_of(expires) <= now) return refuse(kBadRefresh);
    // A spent token came back, so a copy is in use somewhere. If A was exchanged for B and A is
    // shown again, B is revoked too, and whoever holds it has to connect anew.
    if (used) return refuse_family(*this, conn, family, stored_client, "refresh_reused", kBadRefresh);
    // A valid token shown by another client counts as misuse like a replay, so the rightful client
    // loses the family as well.
    if (!same(client_id, stored_client)) {
      return refuse_family(*this, conn, family, stored_client, "refresh_mismatch", kBadRefresh);
    }
    // Spending the old token and storing the new one share the transaction, so a failure between
    // them doesn't leave the client with neither.
    auto rotated = changed(conn, "UPDATE oauth_refresh SET used_at = ?2 WHERE token_hash = ?1",
                           std::span<const std::uint8_t>(token_hash), now);
    if (!rotated) return std::unexpected(rotated.error());
    return issue_refresh(*this, conn, family, stored_client, agent);
  });
}

// An agent row holds one token hash, so installing the new one ends the previous access token at
// once. The plain token is returned only after the transaction has succeeded.
RelayResult<tovrel::SecretText> issue_access(Core& team, std::uint64_t agent, std::uint64_t lifetime,
                                             std::uint64_t now) {
  auto token = secret::new_token(secret::TokenKind::agent, team.id());
  if (!token) return std::unexpected(token.error());
  const auto hash = secret::token_hash(token->view());
  const std::uint64_t expires = saturating_add_u64(now, lifetime);
  auto installed = team.store()->tx([&](Connection& conn) -> RelayStatus {
    // The update itself tests that neither the agent nor its member is revoked, which leaves no
    // gap between check and write.
    auto updated = changed(conn,
                           "UPDATE agent SET token_hash = ?2, expires_at = ?3 WHERE id = ?1 AND revoked_at IS NULL AND "
                           "EXISTS (SELECT 1 FROM member m WHERE m.id = agent.member_id AND m.revoked_at IS NULL)",
                           agent, std::span<const std::uint8_t>(hash), expires);
    if (!updated) return std::unexpected(updated.error());
    // No changed row means the agent is missing or revoked, or its member is. The code "not_found"
    // matters: grant takes it to mean the connection is dead, and any other code to mean a
    // failure.
    if (*updated == 0) return tovrel::fail("not_found", "No such agent.");
    auto audited = team.audit().write_on(conn, now, "oauth", "agent_token_issued", std::nullopt,
                                         Json{{"agent_id", agent}, {"expires_at", expires}, {"via", "oauth"}});
    if (!audited) return std::unexpected(audited.error());
    return {};
  });
  if (!installed) return std::unexpected(installed.error());
  return std::move(*token);
}

// Second half of the token request, to be called after the redemption's transaction has ended: it
// turns a refusal into its reply and a success into an access token.
RelayResult<Reply> Flow::grant(Redemption redemption) const {
  if (auto* refused = std::get_if<Refused>(&redemption)) {
    // Revoking refresh tokens leaves a running access token valid, so misuse has to end that one
    // here as well.
    if (refused->drop) drop_access_of(hub, refused->drop->first, refused->drop->second, "family_revoked", now);
    return std::move(refused->reply);
  }
  auto& redeemed = std::get<Redeemed>(redemption);
  const auto team_id = ids::TeamId::parse(redeemed.agent.first);
  const auto team = team_id ? hub.team(*team_id) : nullptr;
  // Starts as "not_found", so that an id that doesn't parse or a team that is not there takes the
  // same path as a missing agent.
  RelayResult<tovrel::SecretText> access = tovrel::fail("not_found", "No such team.");
  if (team) access = issue_access(*team, redeemed.agent.second, settings.access_ttl, now);
  if (!access) {
    // Only a missing agent or team is the client's concern; other errors go up and become a server
    // error.
    if (access.error().code != "not_found") return std::unexpected(access.error());
    // Redeemed carries no family, so it is looked up through the refresh token that was just
    // issued. That token must be revoked, or the client could go on refreshing for an agent that
    // is gone.
    const auto hash = hash_of(redeemed.refresh_token.view());
    auto revoked = hub.directory().store()->tx([&](Connection& conn) -> RelayStatus {
      auto stmt = prepared(conn, "SELECT family FROM oauth_refresh WHERE token_hash = ?1",
                           std::span<const std::uint8_t>(hash));
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return {};
      auto gone = revoke_family(conn, stmt->column_text(0), now);
      if (!gone) return std::unexpected(gone.error());
      return {};
    });
    if (!revoked) return std::unexpected(revoked.error());
    // Sent as a bad grant, so token counts it against the client like a wrong code.
    return Reply::bad_grant("The agent of this connection is gone.");
  }
  // expires_in is the lifetime and not a point in time: an access_ttl of 900 is sent as 900,
  // whatever now is. The refresh token is the new one and replaces the one the client sent.
  Json body{{"access_token", access->view()},
            {"token_type", "Bearer"},
            {"expires_in", settings.access_ttl},
            {"refresh_token", redeemed.refresh_token.view()},
            {"scope", "tovrel"}};
  return Reply::json(200, std::move(body));
}

// Accepts either kind of token. It is tried as a refresh token first and, if none matches, as an
// agent's access token. Unknown or foreign tokens end in success without a change.
RelayStatus Flow::revoke(std::string_view token) const {
  const auto hash = hash_of(token);
  auto& directory = hub.directory();
  // Both are set inside the transaction and read after it, since the access token may be dropped
  // only once the directory has finished.
  std::optional<AgentRef> drop;
  bool found = false;
  auto first = directory.store()->tx([&](Connection& conn) -> RelayStatus {
    auto stmt = prepared(conn, "SELECT family, client_id FROM oauth_refresh WHERE token_hash = ?1",
                         std::span<const std::uint8_t>(hash));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(store::db(row.error()));
    if (!*row) return {};
    const std::string family = stmt->column_text(0);
    const std::string client_id = stmt->column_text(1);
    // A token issued under another origin is treated like an unknown one: found stays false and
    // nothing is revoked.
    if (client_origin(client_id, origins) != origin) return {};
    found = true;
    auto revoked = revoke_family(conn, family, now);
    if (!revoked) return std::unexpected(revoked.error());
    drop = *revoked;
    return audit_family(*this, conn, client_id, "revoked_by_client");
  });
  if (!first) return first;
  // The token was a refresh token, so the search ends here even if the family held nothing unspent
  // and there is no access to drop.
  if (found) {
    if (drop) drop_access_of(hub, drop->first, drop->second, "revoked_by_client", now);
    return {};
  }

  const auto parsed = secret::parse_token(token);
  // Anything that does not parse as an agent token with a team can't be looked up, and counts as
  // already revoked.
  if (!parsed || parsed->kind != secret::TokenKind::agent || !parsed->team) return {};
  const auto team = hub.team(*parsed->team);
  if (!team) return {};
  // Must be the hash issue_access stores, which is secret::token_hash and not the hash_of used for
  // refresh tokens.
  const auto agent_hash = secret::token_hash(token);
  // Matches only the agent's current token. One that was replaced by a later issue is no longer
  // stored, so revoking it does nothing.
  auto agent = team->store()->with([&](Connection& conn) -> RelayResult<std::optional<std::int64_t>> {
    return admin::first_int(conn, "SELECT id FROM agent WHERE token_hash = ?1 AND revoked_at IS NULL",
                            std::span<const std::uint8_t>(agent_hash));
  });
  if (!agent) return std::unexpected(agent.error());
  if (!*agent) return {};
  const std::uint64_t agent_id = unsigned_of(**agent);
  auto where = agent_origin(hub, *team, agent_id);
  if (!where) return std::unexpected(where.error());
  // Refuses only a known origin that differs; if none is found, the update below decides.
  if (*where && **where != origin) return {};
  // Ends all the agent's refresh tokens whatever their family; otherwise the client could fetch a
  // new access token straight away.
  auto revoked = directory.store()->tx([&](Connection& conn) -> RelayResult<int> {
    return changed(conn,
                   "UPDATE oauth_refresh SET revoked_at = ?3 WHERE team_id = ?1 AND agent_id = ?2 AND revoked_at IS "
                   "NULL",
                   team->id().str(), agent_id, now);
  });
  if (!revoked) return std::unexpected(revoked.error());
  // A count above 0 shows that the agent still had an OAuth connection. With 0 its token is left
  // as it is, so an agent without one does not lose its token through this endpoint.
  if (*revoked > 0) return drop_access(*team, agent_id, "revoked_by_client", now);
  return {};
}

}  // namespace tovrel_relay::server::oauth
