/*
 * Grants access tokens to devices in two steps: a challenge hands out a nonce, and a token request
 * brings it back signed. For an account team the nonce is checked against the key's digest and
 * spent inside the token transaction; for other teams it is kept in the sign-in state with its
 * device and spent first. Both paths verify the signature outside the token transaction, which
 * then reads the device again, compares its key, notes the sign-in in the audit table and
 * registers the token's hash. What was learnt of the audit table enters the shared state only
 * after that transaction succeeds.
 */
#include "relay/device_sign_in/sign_in.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/crypto.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::devices {
namespace {

using store::db;
using tovrel::json::Json;

// now + seconds, saturating at the largest time a store keeps.
std::uint64_t later(std::uint64_t now, std::uint64_t seconds) {
  return static_cast<std::uint64_t>(saturating_add(clamp_i64(now), clamp_i64(seconds)));
}

// The relay's one answer for "not now", which its clients retry after a moment.
tovrel::Error come_back() { return {"busy", "The relay is busy. Try again in a moment."}; }
// A team without the callback counts as not stopping.
bool stopping(const TeamSignIn& team) { return team.stopping && team.stopping(); }

std::string lowered_trimmed(std::string_view text) {
  // The cast matters: isspace and tolower are undefined for a negative char, which a byte above
  // 0x7f can be.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string_view> without_scheme(std::string_view origin) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (origin.starts_with(scheme)) return origin.substr(scheme.size());
  }
  return std::nullopt;
}

// The position of a word in kRoleWords is the value of its Role, so the table and the enum must
// keep the same order. An unknown word gives none rather than a default role.
std::optional<api::Role> role_of(std::string_view text) {
  const auto it = std::find(api::kRoleWords.begin(), api::kRoleWords.end(), text);
  if (it == api::kRoleWords.end()) return std::nullopt;
  return static_cast<api::Role>(it - api::kRoleWords.begin());
}

// The live device of a key: its row not revoked and its member not revoked.
RelayResult<std::optional<ids::DeviceId>> live_device_of(tovrel::sql::Connection& conn,
                                                         const std::vector<std::uint8_t>& key) {
  auto stmt = conn.prepare(
      "SELECT d.id FROM device d JOIN member m ON m.id = d.member_id "
      "WHERE d.public_key = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<ids::DeviceId>{};
  return std::optional<ids::DeviceId>(ids::DeviceId(unsigned_of(stmt->column_int(0))));
}

// Whether a join request or device link of the key is in one of the two states.
RelayResult<bool> waits_in(tovrel::sql::Connection& conn, const std::vector<std::uint8_t>& key, const char* a,
                           const char* b) {
  // Both halves share the numbered parameters, so each value is bound once. LIMIT 1 applies to the
  // whole union, as one match is enough.
  auto stmt = conn.prepare(
      "SELECT 1 FROM join_request WHERE public_key = ?1 AND state IN (?2, ?3) "
      "UNION ALL SELECT 1 FROM device_link WHERE public_key = ?1 AND state IN (?2, ?3) LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, key).bind(2, a).bind(3, b);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// Why a key without a live device gets no challenge.
tovrel::Error no_device_reason(tovrel::sql::Connection& conn, const std::vector<std::uint8_t>& key) {
  // Pending is asked first, so a key with an old refused request and a new waiting one is told to
  // wait. The state is passed twice because waits_in takes two. A failed read is returned as the
  // reason itself.
  auto pending = waits_in(conn, key, "pending", "pending");
  if (!pending) return pending.error();
  if (*pending) return {"join_pending", "The device waits for confirmation."};
  auto ended = waits_in(conn, key, "refused", "expired");
  if (!ended) return ended.error();
  if (*ended) return {"join_refused", "The device request was refused or expired."};
  return unauthenticated();
}

// Whether the request's key signed the statement for one accepted origin. It runs before
// the token transaction, which then requires that key to be the device's: the team store
// is not held through a signature check.
bool signed_for_an_origin(const TeamSignIn& team, const api::TokenRequest& request,
                          const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& signature) {
  // The client signed one origin, and the request does not say which, so each accepted one is
  // tried. The key goes into the message as the text the client sent; encoding it again could
  // change the signed bytes.
  for (const std::string& origin : team.config.sign_in_origins()) {
    const auto message = device::sign_in_message(origin, team.id.text(), request.public_key, request.nonce);
    if (device::verify(key, message, signature)) return true;
  }
  return false;
}

RelayResult<std::string> team_name(tovrel::sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT name FROM team WHERE id = 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // A store without its team row is a fault of the relay, not of the device, so it is not answered
  // as unauthenticated.
  if (!*row) return tovrel::fail("relay_error", "The team vault failed.");
  return stmt->column_text(0);
}

// The times are unsigned, so a plain subtraction would wrap for a small now. With 3600 seconds,
// now = 10000 gives 6400 and now = 1000 gives 0.
std::uint64_t audit_since(std::uint64_t now) { return now < kSignedInAuditSeconds ? 0 : now - kSignedInAuditSeconds; }

// A read of the audit table's "device_signed_in" rows, kept once its transaction commits.
struct AuditRead {
  SignedInRows rows;
  // The generation that came with the mark the read started from; it is handed back with the rows
  // when they are merged.
  std::uint64_t generation = 0;
};

// The latest time of each device's "device_signed_in" rows after `after` up to the newest
// row; the row id range keeps the read to the rows that no earlier sign-in has seen.
RelayResult<SignedInRows> signed_in_rows_after(tovrel::sql::Connection& conn, std::optional<std::int64_t> after) {
  // The upper end is fixed first and returned as `through`, so the next read can start exactly
  // after it.
  auto top = conn.prepare("SELECT max(id) FROM audit");
  if (!top) return std::unexpected(db(top.error()));
  auto row = top->step();
  if (!row) return std::unexpected(db(row.error()));
  SignedInRows read;
  // max() over an empty table still yields a row, holding NULL; the optional read keeps that apart
  // from a real id and ends the search early.
  read.through = *row ? top->column_optional_int(0) : std::nullopt;
  if (!read.through) return read;
  // The json_type test keeps out rows whose device_id is missing or not an integer, which could
  // not serve as a device key below. GROUP BY 1 leaves one row per device, with its latest time.
  auto rows = conn.prepare(
      "SELECT json_extract(detail, '$.device_id'), max(at) FROM audit "
      "WHERE id > ?1 AND id <= ?2 AND action = 'device_signed_in' AND json_type(detail, '$.device_id') = 'integer' "
      "GROUP BY 1");
  if (!rows) return std::unexpected(db(rows.error()));
  // With no earlier read the range starts at the smallest integer, so the first read covers the
  // whole table.
  rows->bind(1, after.value_or(std::numeric_limits<std::int64_t>::min())).bind(2, *read.through);
  for (;;) {
    auto next = rows->step();
    if (!next) return std::unexpected(db(next.error()));
    if (!*next) break;
    read.latest[ids::DeviceId(unsigned_of(rows->column_int(0)))] = unsigned_of(rows->column_int(1));
  }
  return read;
}

// Marks the device seen and writes its "device_signed_in" row unless one of the last hour
// exists. `read` is what this sign-in learnt of the audit table, to be kept once committed.
RelayStatus note_seen(tovrel::sql::Connection& conn, const TeamSignIn& team, ids::DeviceId device,
                      ids::MemberId member, std::uint64_t now, std::optional<AuditRead>& read) {
  // The seen time is updated at every sign-in, even when no audit row follows.
  auto seen = conn.prepare("UPDATE device SET last_seen_at = ?1 WHERE id = ?2");
  if (!seen) return std::unexpected(db(seen.error()));
  seen->bind(1, clamp_i64(now)).bind(2, clamp_i64(device.value));
  if (auto ok = seen->run(); !ok) return std::unexpected(db(ok.error()));

  const std::uint64_t since = audit_since(now);
  const SignedInMark mark = team.state.signed_in_mark(device);
  // The quick way out: a recent sign-in already known in memory needs no audit query, and `read`
  // stays empty. With since = 6400, a row at 6401 still counts, while one at 6400 makes a new row
  // due.
  if (mark.latest && *mark.latest > since) return {};
  auto rows = signed_in_rows_after(conn, mark.through);
  if (!rows) return std::unexpected(rows.error());
  // Set before the decision below, so the rows just read are kept even when no new row is written.
  read = AuditRead{std::move(*rows), mark.generation};
  const auto latest = read->rows.latest.find(device);
  // The table can hold a recent row that the shared state had not learnt of yet.
  if (latest != read->rows.latest.end() && latest->second > since) return {};

  auto written = team.audit.write_on(conn, now, "member:" + member.str(), "device_signed_in", std::nullopt,
                                     Json{{"device_id", device.value}});
  if (!written) return std::unexpected(written.error());
  const auto id = clamp_i64(written->value);
  // Counts the new row as read, so the next read starts after it. On an empty table `through` has
  // no value and becomes this id.
  read->rows.through = std::max(read->rows.through.value_or(id), id);
  // A device without an entry starts at 0 here, and max keeps a later time that the table already
  // held.
  auto& at = read->rows.latest[device];
  at = std::max(at, now);
  return {};
}

// For a `key` that signed the request's statement. `spend` spends an account team's store
// nonce inside the transaction; empty for others.
RelayResult<TokenGranted> token_transaction(const TeamSignIn& team, ids::DeviceId device,
                                            const std::vector<std::uint8_t>& key, std::uint64_t now,
                                            const std::function<RelayStatus()>& spend = {}) {
  // Lives outside the transaction because it is merged only after the transaction has succeeded;
  // merging earlier could make the state remember a row that was never committed, and the next
  // sign-in would then skip its own.
  std::optional<AuditRead> audited;
  auto result = team.store.tx([&](tovrel::sql::Connection& conn) -> RelayResult<TokenGranted> {
    // Read again inside the transaction, since the device or its member may have been revoked
    // after the challenge or the earlier lookup.
    auto who = device_member(conn, device);
    if (!who) return std::unexpected(who.error());
    // The signature only proved that the sender holds the request's key. This comparison ties that
    // key to the device; without it any key could sign for a device it does not belong to.
    if (who->public_key != key) return std::unexpected(unauthenticated());
    auto name = team_name(conn);
    if (!name) return std::unexpected(name.error());
    auto access = secret::new_token(secret::TokenKind::account, team.id);
    if (!access) return std::unexpected(access.error());
    if (auto seen = note_seen(conn, team, device, who->member_id, now, audited); !seen) {
      return std::unexpected(seen.error());
    }

    // Spent after the steps above, so a failure in one of them leaves the nonce usable for another
    // try.
    if (spend) {
      if (auto spent = spend(); !spent) return std::unexpected(spent.error());
    }
    const std::uint64_t expires_at = later(now, kAccessTokenSeconds);
    const api::AccessGrantedRef answer{access->view(), expires_at, team.id,        *name,           who->member_id,
                                       who->member_name, who->role, device,       who->key_holder, team.kind};
    // The plain token leaves only in the answer's body; the state is given its hash.
    TokenGranted granted{api::secret_answer_text(answer), device, secret::token_hash(access->view())};
    team.state.add_token(granted.hash, device, expires_at, now);
    return granted;
  });
  if (result && audited) team.state.merge_signed_in_rows(audited->rows, audited->generation);
  return result;
}

// An account team without the directory's question has no live device.
RelayStatus live_in_store(const TeamSignIn& team, ids::DeviceId device) {
  if (!team.account_device_live) return std::unexpected(unauthenticated());
  return team.account_device_live(device);
}

// Store nonces are issued, checked and granted with this digest, so the same key must be used in
// both steps.
KeyDigest digest_of(const std::vector<std::uint8_t>& key) { return tovrel::crypto::sha256(key); }

// The token of an account team: a stateless store nonce, and the device live in its vault
// store before the transaction and again once its token exists.
RelayResult<TokenGranted> account_token(const TeamSignIn& team, const api::TokenRequest& request, std::uint64_t now) {
  // The signature check below makes the curve check: a point off it fails there.
  const auto key = device::decode_public_key_form(request.public_key);
  // The nonce is checked before the store is read, so a request with a bad key or nonce costs no
  // query. This only checks it; spending waits for the transaction.
  std::optional<CheckedNonce> nonce;
  if (key) {
    nonce = team.state.with_store_nonces(
        [&](StoreNonces& nonces) { return nonces.check(team.id, request.nonce, digest_of(*key), now); });
  }
  std::optional<ids::DeviceId> device;
  if (nonce) {
    auto live = team.store.with([&](tovrel::sql::Connection& conn) { return live_device_of(conn, *key); });
    if (!live) return std::unexpected(live.error());
    device = *live;
  }
  // One answer for a bad nonce, an unknown device, a wrong team or a closed one, so the caller
  // does not learn which it was.
  if (!nonce || !device || request.team_id != team.id || !team.serving()) return std::unexpected(unauthenticated());
  if (auto live = live_in_store(team, *device); !live) return std::unexpected(live.error());
  const auto signature = device::decode_b64(request.signature);
  // The size limit comes before the verification, so an oversized signature is never passed to it.
  if (!signature || signature->size() > device::kMaxSignatureBytes ||
      !signed_for_an_origin(team, request, *key, *signature)) {
    return std::unexpected(unauthenticated());
  }
  // Called inside the token transaction, so the store's connection is taken before the state's
  // mutex, the order the header requires. The captured nonce and key are locals that outlive the
  // call.
  const auto spend = [&] {
    return team.state.with_store_nonces([&](StoreNonces& nonces) {
      return nonces.grant(*nonce, digest_of(*key), now, kSpentStoreNonces, kSpentPerKey);
    });
  };
  auto granted = token_transaction(team, *device, *key, now, spend);
  if (!granted) return granted;
  // The device may have left its store while the token was made: the token goes again.
  if (auto live = live_in_store(team, *device); !live) {
    team.state.drop_token(granted->hash);
    return std::unexpected(live.error());
  }
  return granted;
}

}  // namespace

std::string challenge_origin(const std::vector<std::string>& accepted, std::optional<std::string_view> host) {
  if (host) {
    const std::string wanted = lowered_trimmed(*host);
    for (const std::string& origin : accepted) {
      const auto rest = without_scheme(origin);
      if (rest && *rest == wanted) return origin;
    }
  }
  return accepted.empty() ? std::string() : accepted.front();
}

RelayResult<Json> challenge_for(const TeamSignIn& team, const api::ChallengeRequest& request,
                                std::optional<std::string_view> host, std::uint64_t now) {
  // Asked before serving(), which is also false while the relay stops; the other order would
  // refuse the device, and its client would take that as its removal.
  if (stopping(team)) return std::unexpected(come_back());
  if (request.team_id != team.id || !team.serving()) return std::unexpected(unauthenticated());
  const auto key = device::decode_public_key(request.public_key);
  if (!key) return std::unexpected(unauthenticated());

  auto device = team.store.with([&](tovrel::sql::Connection& conn) -> RelayResult<ids::DeviceId> {
    // Runs before the reason is looked up, so a request whose time has just passed is reported as
    // expired rather than as still waiting.
    if (auto expired = expire_waits(conn, now); !expired) return std::unexpected(expired.error());
    auto live = live_device_of(conn, *key);
    if (!live) return std::unexpected(live.error());
    if (!*live) return std::unexpected(no_device_reason(conn, *key));
    return **live;
  });
  if (!device) return std::unexpected(device.error());

  if (team.kind == api::TeamKind::account) {
    if (auto live = live_in_store(team, *device); !live) return std::unexpected(live.error());
    const std::uint64_t expires_at = later(now, kStoreNonceSeconds);
    auto nonce = team.state.with_store_nonces(
        [&](StoreNonces& nonces) { return nonces.issue(team.id, digest_of(*key), now); });
    if (!nonce) return std::unexpected(nonce.error());
    return api::to_value(api::Challenge{*nonce, expires_at, challenge_origin(team.config.sign_in_origins(), host)});
  }
  const std::uint64_t expires_at = later(now, kChallengeSeconds);
  auto nonce = device::new_nonce();
  if (!nonce) return tovrel::fail("relay_error", "The system has no random source.");
  // Stores the device under the nonce; the token request names no device and finds it again
  // through this entry.
  if (auto issued = team.state.issue_challenge(*nonce, *device, expires_at, now); !issued) {
    return std::unexpected(issued.error());
  }
  const api::Challenge answer{*nonce, expires_at, challenge_origin(team.config.sign_in_origins(), host)};
  return api::to_value(answer);
}

RelayResult<TokenGranted> token(const TeamSignIn& team, const api::TokenRequest& request, std::uint64_t now) {
  // Wrapped in a lambda so that the refusals of both kinds of team return to one place, where they
  // are recorded.
  auto result = [&]() -> RelayResult<TokenGranted> {
    if (team.kind == api::TeamKind::account) return account_token(team, request, now);
    if (stopping(team)) return std::unexpected(come_back());
    // Spent before anything else is checked, so each nonce allows one attempt: after a wrong
    // signature the device needs a new challenge. A challenge is already too old at the second it
    // expires.
    const auto challenge = team.state.spend_challenge(request.nonce);
    if (!challenge || now >= challenge->expires_at || request.team_id != team.id || !team.serving()) {
      return std::unexpected(unauthenticated());
    }
    // The curve check is the signature check's own, not paid for twice.
    const auto key = device::decode_public_key_form(request.public_key);
    const auto signature = device::decode_b64(request.signature);
    if (!key || !signature || signature->size() > device::kMaxSignatureBytes ||
        !signed_for_an_origin(team, request, *key, *signature)) {
      return std::unexpected(unauthenticated());
    }
    return token_transaction(team, challenge->device, *key, now);
  }();
  // Only refusals are recorded; a busy relay or a store error says nothing about the device.
  if (!result && result.error().code == "unauthenticated" && team.refused) team.refused(now);
  return result;
}

RelayStatus expire_waits(tovrel::sql::Connection& conn, std::uint64_t now) {
  // Every challenge asks, and mostly nothing is due: one read is cheaper than two writes
  // that change nothing.
  auto due = [&]() -> RelayResult<bool> {
    // Both conditions must match those of the updates below: a state missing here would leave its
    // overdue rows unexpired until something else was due.
    auto stmt = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM join_request WHERE state = 'pending' AND expires_at <= ?1) "
        "OR EXISTS (SELECT 1 FROM device_link WHERE state IN ('open', 'pending') AND expires_at <= ?1)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(now));
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    return !*row || stmt->column_int(0) != 0;
  }();
  if (!due) return std::unexpected(due.error());
  if (!*due) return {};
  // decided_at becomes the time of this run, not the time the wait ran out. A row is due from
  // expires_at itself: at now = 100, one with expires_at 100 expires.
  for (const char* sql : {"UPDATE join_request SET state = 'expired', decided_at = ?1 "
                          "WHERE state = 'pending' AND expires_at <= ?1",
                          "UPDATE device_link SET state = 'expired', decided_at = ?1 "
                          "WHERE state IN ('open', 'pending') AND expires_at <= ?1"}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, clamp_i64(now));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  }
  return {};
}

RelayResult<DeviceMember> device_member(tovrel::sql::Connection& conn, ids::DeviceId device) {
  auto stmt = conn.prepare(
      "SELECT m.id, m.name, m.role, d.key_holder, d.public_key FROM device d JOIN member m ON m.id = d.member_id "
      "WHERE d.id = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(device.value));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(unauthenticated());
  // A role word the relay does not know refuses the device instead of giving it some default role.
  const auto role = role_of(stmt->column_text(2));
  if (!role) return std::unexpected(unauthenticated());
  return DeviceMember{ids::MemberId(unsigned_of(stmt->column_int(0))), stmt->column_text(1), *role,
                      stmt->column_int(3) != 0, stmt->column_blob(4)};
}

}  // namespace tovrel_relay::server::devices
