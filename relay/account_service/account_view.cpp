/*
 * Shows an account, deletes it, and replaces its recovery key, for a caller already tied to an
 * account and a device. Database work runs on the connection that the accounts directory lends to
 * a lambda, and changes that must hold together share one tx, their audit entry included. Deletion
 * goes further: it has the hub delete the owned stores before its transaction, and updates the
 * sign-in state and the hub after it. Rotation checks the signature first, then compares keys once
 * outside and once inside its transaction.
 */
#include "relay/account_service/account_view.hpp"

#include "common/secret.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// Given when the stored key has an unexpected length, or is neither the request's previous key nor
// its new one.
tovrel::Error key_changed() {
  return conflict("The recovery key of this account changed. Read the account again and sign the new key.");
}

// Runs one statement of the kForget lists, where ?1 is the account id and ?2, if present, the
// time.
RelayStatus run_for(Connection& conn, const char* sql, std::string_view account_id, std::uint64_t now) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  // Only the brain_event insert names ?2; the deletes have no second parameter to bind.
  if (std::string_view(sql).find("?2") != std::string_view::npos) stmt->bind(2, clamp_i64(now));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// What goes with the account besides the cascading rows, in this order.
constexpr const char* kForgetTunnels[] = {
    "DELETE FROM tunnel_grant WHERE account_id = ?1 OR node_id IN (SELECT id FROM tunnel_node WHERE account_id = ?1)",
    "DELETE FROM tunnel_node WHERE account_id = ?1",
};
// The event's created_at and next_at both get the deletion time. Being in the deletion's
// transaction, the event is stored together with the account's removal.
constexpr const char* kForgetAccount[] = {
    "DELETE FROM account_share_void WHERE account_id = ?1 OR peer_account = ?1",
    "DELETE FROM account WHERE id = ?1",
    "INSERT INTO brain_event (kind, subject, created_at, next_at) VALUES ('forget', ?1, ?2, ?2)",
};

// The current recovery key and the time it was set.
struct CurrentKey {
  // The column's bytes as stored; their length is not checked on reading.
  Bytes key;
  std::uint64_t since = 0;
};
// The time is the first one present of rotation, recovery and creation: created at 100, recovered
// at 200 and never rotated gives 200. An account without a row gives unauthenticated.
RelayResult<CurrentKey> current_key(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare(
      "SELECT recovery_key, coalesce(recovery_rotated_at, recovered_at, created_at) FROM account WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(unauthenticated());
  return CurrentKey{stmt->column_blob(0), unsigned_of(stmt->column_int(1))};
}

// Both lengths are checked first, so two empty keys do not count as the same.
bool same_key(const Bytes& a, const Bytes& b) {
  return a.size() == device::kRecoveryKeyBytes && b.size() == device::kRecoveryKeyBytes &&
         tovrel::constant_time_equal(a, b);
}

}  // namespace

RelayResult<api::AccountView> view(Accounts& accounts, const AccountCaller& caller) {
  // group_of takes the directory itself, not a connection, so it runs before the lambda below
  // borrows one.
  auto group = accounts.groups()->group_of(accounts.directory(), caller.account_id);
  if (!group) return std::unexpected(group.error());
  return accounts.directory().with([&](Connection& conn) -> RelayResult<api::AccountView> {
    auto row = conn.prepare(
        "SELECT name, created_at, recovery_key, recovery_rotated_at, recovery_rotated_by FROM account WHERE id = ?1");
    if (!row) return std::unexpected(db(row.error()));
    row->bind(1, caller.account_id);
    auto found = row->step();
    if (!found) return std::unexpected(db(found.error()));
    // A missing row is reported as a database error here, where current_key answers
    // unauthenticated.
    if (!*found) return std::unexpected(db(tovrel::sql::DbError{1, "no account row"}));
    api::AccountView out;
    out.account_id = caller.account_id;
    out.name = row->column_text(0);
    out.created_at = unsigned_of(row->column_int(1));
    out.recovery_key = device::encode_b64(row->column_blob(2));
    // Stays unset for an account whose key was never rotated.
    if (auto at = row->column_optional_int(3)) out.recovery_rotated_at = unsigned_of(*at);
    out.recovery_rotated_by = row->column_optional_text(4);
    out.group = std::move(*group);

    auto ids = conn.prepare(
        "SELECT id FROM account_device WHERE account_id = ?1 AND revoked_at IS NULL ORDER BY created_at, id");
    if (!ids) return std::unexpected(db(ids.error()));
    ids->bind(1, caller.account_id);
    // The ids are read to the end before device_view uses the same connection. The devices keep
    // this order: oldest first, equal times by id.
    std::vector<std::string> device_ids;
    for (;;) {
      auto next = ids->step();
      if (!next) return std::unexpected(db(next.error()));
      if (!*next) break;
      device_ids.push_back(ids->column_text(0));
    }
    for (const auto& id : device_ids) {
      auto device = device_view(conn, id);
      if (!device) return std::unexpected(device.error());
      out.devices.push_back(std::move(*device));
    }
    auto entries = entries_of(conn, "account_list", caller.account_id);
    if (!entries) return std::unexpected(entries.error());
    out.device_list = std::move(*entries);
    return out;
  });
}

// Gives the number of stores deleted. The first failure ends the loop with its error, and stores
// already deleted by then are not restored here.
RelayResult<std::uint64_t> delete_stores_of(Accounts& accounts, std::string_view account_id, std::uint64_t now) {
  auto stores = accounts.directory().with([&](Connection& conn) { return owned_stores(conn, account_id); });
  if (!stores) return std::unexpected(stores.error());
  // Without owned stores the hub is not asked for, so an unavailable hub does not block such an
  // account's deletion.
  if (stores->empty()) return 0;
  auto hub = accounts.hub();
  if (!hub) return std::unexpected(hub.error());
  std::uint64_t deleted = 0;
  for (const auto& store : *stores) {
    if (auto ok = (*hub)->delete_vault_store(store, "account:" + std::string(account_id), now); !ok) {
      return std::unexpected(ok.error());
    }
    ++deleted;
  }
  return deleted;
}

RelayResult<api::AccountDeleted> delete_account(Accounts& accounts, const AccountCaller& caller, std::uint64_t now) {
  const auto groups = accounts.groups();
  // Comes before anything is deleted, so an account refused because of its members keeps its
  // stores.
  auto blocked = groups->blocks_deletion(accounts.directory(), caller.account_id);
  if (!blocked) return std::unexpected(blocked.error());
  if (*blocked) return std::unexpected(conflict("Remove the members of your family or team before you delete the account."));
  // An error from the hub returns here, before any account row is touched.
  auto deleted = delete_stores_of(accounts, caller.account_id, now);
  if (!deleted) return std::unexpected(deleted.error());

  // Gives the removals queued by leave_other_stores, which the hub is to apply once the
  // transaction has succeeded.
  auto removals = accounts.directory().tx([&](Connection& conn) -> RelayResult<std::vector<hub::PendingRemoval>> {
    auto queued = leave_other_stores(conn, caller.account_id, now);
    if (!queued) return std::unexpected(queued.error());
    // The grant delete looks up the account's nodes in tunnel_node, so it must run before the
    // delete of those nodes.
    for (const char* sql : kForgetTunnels) {
      if (auto ok = run_for(conn, sql, caller.account_id, now); !ok) return std::unexpected(ok.error());
    }
    // The group's records are dealt with while the account row still exists; the next loop deletes
    // that row.
    if (auto ok = groups->forget_account(conn, caller.account_id); !ok) return std::unexpected(ok.error());
    for (const char* sql : kForgetAccount) {
      if (auto ok = run_for(conn, sql, caller.account_id, now); !ok) return std::unexpected(ok.error());
    }
    // The devices figure is the number of queued removals, and deleted_stores the count from
    // before the transaction.
    auto audited = accounts.audit().write_on(conn, now, "account:" + caller.account_id, "account_deleted",
                                             std::nullopt,
                                             tovrel::json::Json{{"account_id", caller.account_id},
                                                                {"deleted_stores", *deleted},
                                                                {"devices", queued->size()}});
    if (!audited) return std::unexpected(audited.error());
    return queued;
  });
  if (!removals) return std::unexpected(removals.error());
  // Reached only after the transaction succeeded, so a failed deletion leaves the sign-in state as
  // it was.
  accounts.with_auth([&](AuthState& state) { state.drop_account(caller.account_id); });
  // The rows are gone by now, so a hub that cannot be had skips this step and the answer still
  // reports the deletion.
  if (auto hub = accounts.hub()) (*hub)->apply_removals(*removals, now);
  accounts.account_deleted(caller.account_id);
  return api::AccountDeleted{caller.account_id, *deleted};
}

RelayResult<api::AccountRecoveryRotated> recovery_rotate(Accounts& accounts, const AccountCaller& caller,
                                                         const api::AccountRecoveryRotate& request, std::uint64_t now) {
  auto previous = device::decode_recovery_key(request.previous);
  if (!previous) return tovrel::fail("invalid_request", "The previous recovery key is b64u of 32 bytes.");
  auto next = device::decode_recovery_key(request.recovery_key);
  if (!next) return tovrel::fail("invalid_request", "The recovery key is b64u of 32 bytes.");
  auto signature = signature_of(request.signature);
  if (!signature) return std::unexpected(signature.error());
  // The signed message holds this relay's origin, the account, the device's public key and both
  // recovery keys. The keys go in as the request wrote them, so the device must sign exactly the
  // texts it sends.
  const auto message = device::account_recovery_rotate_message(
      accounts.origin(), caller.account_id, device::encode_b64(caller.public_key), request.previous,
      request.recovery_key);
  if (!device::verify(caller.public_key, message, *signature)) {
    return tovrel::fail("invalid_request",
                        "The signature is not one of this device over the recovery-rotate message of this Connect.");
  }
  // Repeats the request's new key, so it may be used only where the stored key equals that key.
  const auto answer = [&](std::uint64_t at) {
    return api::AccountRecoveryRotated{caller.account_id, at, request.recovery_key};
  };
  auto current = accounts.directory().with([&](Connection& conn) { return current_key(conn, caller.account_id); });
  if (!current) return std::unexpected(current.error());
  // Makes a repeated request harmless: if a rotation to key B was stored at 500, sending it again
  // at 900 answers 500, with no write and no second audit entry.
  if (same_key(current->key, *next)) return answer(current->since);

  auto rotated = accounts.directory().tx([&](Connection& conn) -> RelayResult<std::uint64_t> {
    // Read again, since another rotation may have been stored after the first read.
    auto now_key = current_key(conn, caller.account_id);
    if (!now_key) return std::unexpected(now_key.error());
    if (now_key->key.size() != device::kRecoveryKeyBytes) return std::unexpected(key_changed());
    // Must come before the comparison with previous: if the same rotation was stored in between,
    // previous no longer matches, and the request would be refused instead of answered with the
    // stored time.
    if (same_key(now_key->key, *next)) return now_key->since;
    // Only the holder of the current key's text can replace it; a request built on an older key is
    // told to read the account again.
    if (!same_key(now_key->key, *previous)) return std::unexpected(key_changed());
    // The device may have been revoked since the caller was established, so it must still be live
    // and belong to this account at the moment of writing.
    auto live = live_device(conn, caller.device_id);
    if (!live) return std::unexpected(live.error());
    if (!*live || (*live)->account_id != caller.account_id) return std::unexpected(unauthenticated());
    auto update = conn.prepare(
        "UPDATE account SET recovery_key = ?2, recovery_rotated_at = ?3, recovery_rotated_by = ?4 WHERE id = ?1");
    if (!update) return std::unexpected(db(update.error()));
    update->bind(1, caller.account_id).bind_blob(2, *next).bind(3, clamp_i64(now)).bind(4, caller.device_id);
    if (auto ok = update->run(); !ok) return std::unexpected(db(ok.error()));
    auto audited = accounts.audit().write_on(
        conn, now, "account:" + caller.account_id, "recovery_key_rotated", std::nullopt,
        tovrel::json::Json{{"account_id", caller.account_id}, {"device_id", caller.device_id}});
    if (!audited) return std::unexpected(audited.error());
    return now;
  });
  if (!rotated) return std::unexpected(rotated.error());
  return answer(*rotated);
}

}  // namespace tovrel_relay::server::account
