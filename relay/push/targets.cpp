/*
 * Keeps one gateway handle per device and decides which devices can be pushed for a question.
 * token_targets and handle_targets load the usable rows into targets; current_targets and
 * current_handles later run each target against the store again and keep those whose question,
 * device and stored value still fit. The mark functions set failed_at, which hides a row from
 * these four queries until the column is null again, as handle_put makes it. Errors from the store
 * pass through db() and end a call at once, without a partial list.
 */
#include "relay/push/targets.hpp"

#include "common/codec.hpp"
#include "relay/records_api/codec.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::push {
namespace {

using store::db;

// The routing rule of a question for a target device, with ?1 the device, ?2 the qid and ?3 now.
constexpr const char* kStillRouted =
    "FROM question q JOIN device asker ON asker.id = q.device_id JOIN member am ON am.id = asker.member_id JOIN "
    "device d ON d.id = ?1 JOIN member m ON m.id = d.member_id ";
// Kept apart from the joins so that a query can put its own JOIN before it and its own AND after
// it; the trailing spaces hold the pieces together. The asking device is left out, while its
// member's other devices are in. If device 5 of member 1 asks, device 6 of member 1 qualifies, and
// device 9 of a manager only when to_approvers is 1. A question with expires_at 100 is already out
// at now 100.
constexpr const char* kRoutedWhere =
    "WHERE q.qid = ?2 AND q.state = 'open' AND q.expires_at > ?3 AND NOT EXISTS (SELECT 1 FROM question_answer a "
    "WHERE a.qid = q.qid) AND asker.revoked_at IS NULL AND am.revoked_at IS NULL AND d.revoked_at IS NULL AND "
    "m.revoked_at IS NULL AND d.id <> q.device_id AND (m.id = q.member_id OR (q.to_approvers = 1 AND m.role IN "
    "('owner','manager'))) ";

// Only the device id goes into the detail, so neither the handle nor the secret reaches the audit
// row.
RelayStatus audit_row(Connection& conn, const audit::Audit& audit, const sync::Caller& caller, std::uint64_t now,
                      std::string_view action) {
  auto written = audit.write_on(conn, now, caller.actor(), action, std::nullopt, Json{{"device_id", caller.device_id}});
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

RelayResult<std::vector<PushTarget>> token_targets(Connection& conn, const std::vector<std::uint64_t>& devices) {
  std::vector<PushTarget> out;
  for (const auto device : devices) {
    auto st = conn.prepare("SELECT token, environment FROM push_token WHERE device_id = ?1 AND failed_at IS NULL");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(device));
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    // No row means no token, or one marked failed; neither is an error, so the result can be
    // shorter than `devices`.
    if (!*step) continue;
    const auto token = st->column_blob(0);
    out.push_back(PushTarget{std::string(token.begin(), token.end()), st->column_text(1), device});
  }
  return out;
}

RelayResult<std::vector<HandleTarget>> handle_targets(Connection& conn, const std::vector<std::uint64_t>& devices) {
  std::vector<HandleTarget> out;
  for (const auto device : devices) {
    auto st = conn.prepare("SELECT gateway, handle, secret FROM push_handle WHERE device_id = ?1 AND failed_at IS NULL");
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(device));
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (!*step) continue;
    // The stored bytes travel as base64url text; handle_bytes turns them back before a comparison
    // with the column.
    out.push_back(HandleTarget{st->column_text(0), tovrel::codec::base64url_encode(st->column_blob(1)),
                               st->column_secret(2), device});
  }
  return out;
}

std::vector<std::uint8_t> handle_bytes(std::string_view text) {
  // Bounds the decoding work. The limit is 1024 * 4 / 3 + 3 = 1368 characters, and unpadded text
  // of that length decodes to 1026 bytes, so the decoded size needs its own check below.
  if (text.size() > kMaxHandleText) return {};
  auto bytes = tovrel::codec::base64url_decode_strict(text);
  if (!bytes || bytes->size() > kMaxHandleBytes) return {};
  return std::move(*bytes);
}

// Filters without replacing: if a job holds handle A and the device has since registered B, A
// matches no row and is dropped, and B is not sent in its place. Survivors keep their order.
RelayResult<std::vector<HandleTarget>> current_handles(Connection& conn, std::string_view qid,
                                                       const std::vector<HandleTarget>& targets, std::uint64_t now) {
  std::vector<HandleTarget> out;
  const std::string sql = std::string("SELECT EXISTS(SELECT 1 ") + kStillRouted +
                          "JOIN push_handle h ON h.device_id = d.id " + kRoutedWhere +
                          "AND h.failed_at IS NULL AND h.handle = ?4 AND h.gateway = ?5)";
  for (const auto& target : targets) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(db(st.error()));
    const auto bytes = handle_bytes(target.handle);
    // The numbers 1 to 3 are fixed by the shared routing text; 4 and 5 belong to this query's own
    // conditions.
    st->bind(1, clamp_i64(target.device_id)).bind(2, qid).bind(3, clamp_i64(now)).bind_blob(4, bytes).bind(5, target.gateway);
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (*step && st->column_int(0) == 1) out.push_back(target.copy());
  }
  return out;
}

// Works like current_handles, but the token is compared as its raw bytes, with no decoding. A
// token stored again under another environment no longer matches.
RelayResult<std::vector<PushTarget>> current_targets(Connection& conn, std::string_view qid,
                                                     const std::vector<PushTarget>& targets, std::uint64_t now) {
  std::vector<PushTarget> out;
  const std::string sql = std::string("SELECT EXISTS(SELECT 1 ") + kStillRouted +
                          "JOIN push_token p ON p.device_id = d.id " + kRoutedWhere +
                          "AND p.failed_at IS NULL AND p.token = ?4 AND p.environment = ?5)";
  for (const auto& target : targets) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(db(st.error()));
    st->bind(1, clamp_i64(target.device_id)).bind(2, qid).bind(3, clamp_i64(now))
        .bind_blob(4, tovrel::codec::as_bytes(target.token)).bind(5, target.environment);
    auto step = st->step();
    if (!step) return std::unexpected(db(step.error()));
    if (*step && st->column_int(0) == 1) out.push_back(target);
  }
  return out;
}

// Matching the token keeps a late report about an old token from disabling its replacement. The
// failed_at condition keeps the first time: marked at 100 and again at 200, the row still says
// 100. Updating no row counts as success.
RelayStatus mark_failed(Connection& conn, std::uint64_t device, std::string_view token, std::uint64_t now) {
  auto st = conn.prepare("UPDATE push_token SET failed_at = ?3 WHERE device_id = ?1 AND token = ?2 AND failed_at IS NULL");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device)).bind_blob(2, tovrel::codec::as_bytes(token)).bind(3, clamp_i64(now));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Takes the decoded bytes, so the text in a HandleTarget has to go through handle_bytes first.
RelayStatus mark_handle_failed(Connection& conn, std::uint64_t device, std::span<const std::uint8_t> handle,
                               std::uint64_t now) {
  auto st = conn.prepare("UPDATE push_handle SET failed_at = ?3 WHERE device_id = ?1 AND handle = ?2 AND failed_at IS NULL");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(device)).bind_blob(2, handle).bind(3, clamp_i64(now));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

RelayResult<Json> handle_put(Connection& conn, const audit::Audit& audit, const sync::Caller& caller, std::uint64_t now,
                             std::string_view gateway, std::span<const std::uint8_t> handle,
                             std::span<const std::uint8_t> secret) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  // Has to run before the upsert, after which the row would always equal the input and no change
  // would be audited.
  auto same = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM push_handle WHERE device_id = ?1 AND gateway = ?2 AND handle = ?3 AND secret = ?4)");
  if (!same) return std::unexpected(db(same.error()));
  same->bind(1, clamp_i64(caller.device_id)).bind(2, gateway).bind_blob(3, handle).bind_blob(4, secret);
  auto known = same->step();
  if (!known) return std::unexpected(db(known.error()));
  const bool unchanged = *known && same->column_int(0) == 1;
  // Runs even for an unchanged handle, since it also refreshes updated_at and clears failed_at;
  // registering the same dead handle again makes it usable.
  auto st = conn.prepare(
      "INSERT INTO push_handle (device_id, gateway, handle, secret, updated_at, failed_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "NULL) ON CONFLICT(device_id) DO UPDATE SET gateway = excluded.gateway, handle = excluded.handle, secret = "
      "excluded.secret, updated_at = excluded.updated_at, failed_at = NULL");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(caller.device_id)).bind(2, gateway).bind_blob(3, handle).bind_blob(4, secret).bind(5, clamp_i64(now));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  // The row is already written here, so on an audit error the caller must roll back its
  // transaction to keep both together.
  if (!unchanged) {
    if (auto ok = audit_row(conn, audit, caller, now, "push_handle_set"); !ok) return std::unexpected(ok.error());
  }
  return Json{{"device_id", caller.device_id}, {"updated_at", now}};
}

RelayResult<Json> handle_delete(Connection& conn, const audit::Audit& audit, const sync::Caller& caller,
                                std::uint64_t now) {
  if (auto ok = caller.still(conn, false, now); !ok) return std::unexpected(ok.error());
  auto st = conn.prepare("DELETE FROM push_handle WHERE device_id = ?1");
  if (!st) return std::unexpected(db(st.error()));
  st->bind(1, clamp_i64(caller.device_id));
  if (auto ok = st->run(); !ok) return std::unexpected(db(ok.error()));
  // The count belongs to the latest write on the connection, so it is read before the audit
  // insert. Deleting an absent handle succeeds without an audit row.
  if (conn.changes() > 0) {
    if (auto ok = audit_row(conn, audit, caller, now, "push_handle_removed"); !ok) return std::unexpected(ok.error());
  }
  return Json{{"device_id", caller.device_id}};
}

}  // namespace tovrel_relay::server::push

namespace tovrel_relay::api {
TOVREL_RELAY_BODY(server::push::PushHandlePut)
}  // namespace tovrel_relay::api
