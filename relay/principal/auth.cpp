/*
 * Turns a token into the member or agent it belongs to, and checks again later that this answer
 * still holds. Requests enter through the `http` function, which leads to `authenticate_core`;
 * there account tokens go through the device sign-in state and the others are looked up by hash,
 * with a memo in front of the store. Services call `require_member` inside their own transaction,
 * because rows may have changed since the request was authenticated. Database failures are passed
 * on as store errors, while a missing or revoked holder gets the general unauthenticated refusal.
 */
#include "relay/principal/auth.hpp"

#include <sqlite3.h>

#include "relay/principal/token_memo.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::auth {
namespace {

using error::RelayResult;
using secret::TokenKind;

// Finds an unrevoked member by token hash, but only while that member has no live device.
// Enrolling a device thus retires the member token without touching its hash, and a revoked device
// does not count. No row is an empty optional, so the caller can tell it from a database error.
RelayResult<std::optional<MemberAuth>> live_member_by_hash(Connection& conn, const secret::TokenHash& hash) {
  auto st = conn.prepare(
      "SELECT id, name, role FROM member WHERE token_hash = ?1 AND revoked_at IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM device d WHERE d.member_id = member.id AND d.revoked_at IS NULL)");
  if (!st) return tovrel::fail(store::db(st.error()));
  st->bind_blob(1, hash);
  auto row = st->step();
  if (!row) return tovrel::fail(store::db(row.error()));
  if (!*row) return std::optional<MemberAuth>{};
  return MemberAuth{unsigned_of(st->column_int(0)), st->column_text(1), parse_role(st->column_text(2)), std::nullopt};
}

// Checks only the agent and its member. The device binding and the expiry are left to
// `agent_by_id`, which the caller must run next on the same connection.
RelayResult<std::optional<std::uint64_t>> live_agent_by_hash(Connection& conn, const secret::TokenHash& hash) {
  auto st = conn.prepare(
      "SELECT a.id FROM agent a JOIN member m ON m.id = a.member_id "
      "WHERE a.token_hash = ?1 AND a.revoked_at IS NULL AND m.revoked_at IS NULL");
  if (!st) return tovrel::fail(store::db(st.error()));
  st->bind_blob(1, hash);
  auto row = st->step();
  if (!row) return tovrel::fail(store::db(row.error()));
  if (!*row) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(unsigned_of(st->column_int(0)));
}

bool same_device(const std::optional<DeviceAuth>& a, const std::optional<DeviceAuth>& b) { return a == b; }

// The team's member-token deadline; none when it has none.
RelayResult<std::optional<std::uint64_t>> member_tokens_until(Connection& conn) {
  auto st = conn.prepare("SELECT member_tokens_until FROM team WHERE id = 1");
  if (!st) return tovrel::fail(store::db(st.error()));
  auto row = st->step();
  if (!row) return tovrel::fail(store::db(row.error()));
  // A missing team row and a NULL deadline both mean that member tokens have no end.
  if (!*row || st->column_is_null(0)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(unsigned_of(st->column_int(0)));
}

// The deadline is the first refused second: with 1700000050, a request at 1700000049 passes and
// one at 1700000050 fails. SQLite is asked for the date only on refusal, and it formats the day in
// UTC.
error::RelayStatus deadline_open(Connection& conn, std::optional<std::uint64_t> until, std::uint64_t now) {
  if (!until || now < *until) return {};
  auto date = conn.prepare("SELECT date(?1, 'unixepoch')");
  if (!date) return tovrel::fail(store::db(date.error()));
  date->bind(1, clamp_i64(*until));
  auto dated = date->step();
  if (!dated) return tovrel::fail(store::db(dated.error()));
  return tovrel::fail("unauthenticated", "Member tokens ended on " + date->column_text(0) +
                                             ". Ask an owner for a new invite.");
}

// The principal of a parsed token whose hash is `hash`; `tokens_until` gets the team's
// member-token deadline when it was checked.
RelayResult<Principal> authenticate_parsed(Connection& conn, const secret::ParsedToken& parsed,
                                           const secret::TokenHash& hash, std::uint64_t now,
                                           std::optional<std::uint64_t>& tokens_until) {
  const bool member_token = parsed.kind == TokenKind::member;
  const bool agent_token = parsed.kind == TokenKind::agent;
  // An agent token that names no team falls under the member deadline as well; one that names its
  // team does not. The check comes before the lookup, so past the deadline even an unknown token
  // gets the deadline message.
  if (member_token || (agent_token && !parsed.team)) {
    auto until = member_tokens_until(conn);
    if (!until) return tovrel::fail(until.error());
    if (auto open = deadline_open(conn, *until, now); !open) return tovrel::fail(open.error());
    tokens_until = *until;
  }
  if (member_token) {
    auto member = live_member_by_hash(conn, hash);
    if (!member) return tovrel::fail(member.error());
    if (!*member) return tovrel::fail(unauthenticated());
    return Principal(std::move(**member));
  }
  if (agent_token) {
    auto agent = live_agent_by_hash(conn, hash);
    if (!agent) return tovrel::fail(agent.error());
    if (!*agent) return tovrel::fail(unauthenticated());
    // The second query reads the agent's full row and applies the checks on device and expiry that
    // the hash lookup leaves out.
    auto found = agent_by_id(conn, **agent, now);
    if (!found) return tovrel::fail(found.error());
    return Principal(std::move(*found));
  }
  // Other token kinds, such as invites, parse correctly but stand for no principal here.
  return tovrel::fail(unauthenticated());
}

}  // namespace

RelayResult<Principal> authenticate(Connection& conn, std::string_view token, std::uint64_t now) {
  const auto parsed = secret::parse_token(token);
  if (!parsed) return tovrel::fail(unauthenticated());
  std::optional<std::uint64_t> until;
  // The hash covers the whole token text, prefix and team included, not just its secret part. The
  // deadline in `until` matters only to the memo, so it is dropped here.
  return authenticate_parsed(conn, *parsed, secret::token_hash(token), now, until);
}

error::RelayStatus check_member_token_deadline(Connection& conn, std::uint64_t now) {
  auto until = member_tokens_until(conn);
  if (!until) return tovrel::fail(until.error());
  return deadline_open(conn, *until, now);
}

// Loads an agent with its member and optional device in one row. The LEFT JOIN keeps agents
// without a device, while the WHERE clause demands that a named device exists, is live and still
// belongs to the agent's own member. Since the role is read from the member row, a role change
// there reaches the agent at its next lookup.
RelayResult<AgentAuth> agent_by_id(Connection& conn, std::uint64_t agent, std::uint64_t now) {
  auto st = conn.prepare(
      "SELECT a.name, a.expires_at, m.id, m.name, m.role, a.device_id, d.key_holder FROM agent a "
      "JOIN member m ON m.id = a.member_id LEFT JOIN device d ON d.id = a.device_id "
      "WHERE a.id = ?1 AND a.revoked_at IS NULL AND m.revoked_at IS NULL AND (a.device_id IS NULL OR "
      "(d.id IS NOT NULL AND d.revoked_at IS NULL AND d.member_id = a.member_id))");
  if (!st) return tovrel::fail(store::db(st.error()));
  st->bind(1, clamp_i64(agent));
  auto row = st->step();
  if (!row) return tovrel::fail(store::db(row.error()));
  if (!*row) return tovrel::fail(unauthenticated());
  AgentAuth found{agent,
                  st->column_text(0),
                  unsigned_of(st->column_int(1)),
                  unsigned_of(st->column_int(2)),
                  st->column_text(3),
                  parse_role(st->column_text(4)),
                  std::nullopt};
  if (!st->column_is_null(5)) {
    // A flag that cannot be read counts as false.
    const bool key_holder = st->column_type(6) == SQLITE_INTEGER && st->column_int(6) == 1;
    found.device = DeviceAuth{unsigned_of(st->column_int(5)), key_holder};
  }
  // Expiry is judged after the row is found, so only an otherwise valid agent learns that its
  // token expired; a revoked one gets the general refusal. The expiry second itself is already too
  // late.
  if (now >= found.expires_at) {
    return tovrel::fail("token_expired", "The agent token expired. Ask its member for a new one.");
  }
  return found;
}

RelayResult<MemberAuth> device_member(Connection& conn, std::uint64_t device) {
  auto st = conn.prepare(
      "SELECT m.id, m.name, m.role, d.key_holder FROM device d JOIN member m ON m.id = d.member_id "
      "WHERE d.id = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS NULL");
  if (!st) return tovrel::fail(store::db(st.error()));
  st->bind(1, clamp_i64(device));
  auto row = st->step();
  if (!row) return tovrel::fail(store::db(row.error()));
  if (!*row) return tovrel::fail(unauthenticated());
  return MemberAuth{unsigned_of(st->column_int(0)), st->column_text(1), parse_role(st->column_text(2)),
                    DeviceAuth{device, st->column_int(3) == 1}};
}

// Reads the member again by the route it signed in with, compares the result with what the request
// holds, and only then judges the need. Run it in the same transaction as the change it guards, or
// a revocation could slip in between.
error::RelayStatus require_member(Connection& conn, const MemberAuth& member, Need need, std::uint64_t now) {
  MemberAuth fresh;
  if (!member.device) {
    if (auto open = check_member_token_deadline(conn, now); !open) return tovrel::fail(open.error());
    // The same conditions as the login by token, but by id, since the token is no longer at hand.
    // A member whose hash was removed, or who enrolled a device meanwhile, is refused.
    auto st = conn.prepare(
        "SELECT id, name, role FROM member WHERE id = ?1 AND revoked_at IS NULL AND token_hash IS NOT NULL AND "
        "NOT EXISTS (SELECT 1 FROM device d WHERE d.member_id = member.id AND d.revoked_at IS NULL)");
    if (!st) return tovrel::fail(store::db(st.error()));
    st->bind(1, clamp_i64(member.id));
    auto row = st->step();
    if (!row) return tovrel::fail(store::db(row.error()));
    if (!*row) return tovrel::fail(unauthenticated());
    fresh = MemberAuth{unsigned_of(st->column_int(0)), st->column_text(1), parse_role(st->column_text(2)), std::nullopt};
  } else {
    auto found = device_member(conn, member.device->id);
    if (!found) return tovrel::fail(found.error());
    fresh = std::move(*found);
  }
  // A changed role refuses the request even if the new role would meet the need. The name is not
  // compared, so a rename in between does no harm.
  if (fresh.id != member.id || fresh.role != member.role || !same_device(fresh.device, member.device)) {
    return tovrel::fail(unauthenticated());
  }
  return allow(need, Principal(std::move(fresh)));
}

}  // namespace tovrel_relay::server::auth

namespace tovrel_relay::server::auth {

RelayResult<Principal> authenticate_core(Core& core, std::string_view token, std::uint64_t now) {
  const auto parsed = secret::parse_token(token);
  if (!parsed) return tovrel::fail(unauthenticated());
  // A token without a team part passes this check and is settled by the hash lookup in this team's
  // store.
  if ((parsed->team && *parsed->team != core.id()) || core.stopping() || core.closed()) {
    return tovrel::fail(unauthenticated());
  }
  // A device's access token lives in the team's sign-in state, never in its store.
  if (parsed->kind == TokenKind::account) {
    // The sign-in state yields only a device id. The store is still asked whether that device and
    // its member are live.
    auto device = core.device_auth().resolve(token, now);
    if (!device) return tovrel::fail(device.error());
    return core.store()->read([&](Connection& conn) -> RelayResult<Principal> {
      auto member = device_member(conn, device->value);
      if (!member) return tovrel::fail(member.error());
      return Principal(std::move(*member));
    });
  }
  // One read transaction for the token's deadline and its holder: both read from the same
  // state, beside the writer when it is busy. What it found is kept until the store changes
  // a row, so a revocation, a new deadline or a role change is read at the next request.
  const auto hash = secret::token_hash(token);
  const auto& store = core.store();
  // The epoch is taken before the read. If a write lands in between, the answer is filed under the
  // older epoch and is not mistaken for a current one.
  const TokenMemo::Seen seen{store.get(), store->write_epoch()};
  if (auto known = token_memo().find(seen, hash, now)) return std::move(*known);
  std::optional<std::uint64_t> until;
  auto found = store->read([&](Connection& conn) -> RelayResult<Principal> {
    return authenticate_parsed(conn, *parsed, hash, now, until);
  });
  // Only successes are kept, so a refused token is looked up again each time. The deadline goes
  // along because time passing changes no row and so moves no epoch.
  if (found) token_memo().keep(seen, hash, *found, until);
  return found;
}

}  // namespace tovrel_relay::server::auth

namespace tovrel_relay::server::http {

error::RelayResult<std::optional<auth::Principal>> authenticate(Core& core, auth::Need need,
                                                                std::optional<std::string_view> token,
                                                                std::uint64_t now) {
  if (need == auth::Need::Public) return std::optional<auth::Principal>{};
  std::optional<auth::Principal> principal;
  if (token) {
    auto found = auth::authenticate_core(core, *token, now);
    if (!found) return tovrel::fail(found.error());
    principal = std::move(*found);
  }
  // A missing token is not refused earlier: `allow` receives the empty principal and decides, so
  // the refusal follows from the need.
  if (auto allowed = auth::allow(need, principal); !allowed) return tovrel::fail(allowed.error());
  return principal;
}

}  // namespace tovrel_relay::server::http
