/*
 * Removes a device from its account. Within one directory transaction, revoke checks the target,
 * appends the signed list entry, retires the device's rows, queues its removals from the stores
 * and writes the audit entry. Only once that has succeeded does it clear the device from memory
 * and hand the queued removals to the hub.
 */
#include "relay/account_service/revoke.hpp"

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/vault_stores.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// The retirement statements of a revoked device, bound to the device id (?1) and, where
// they name it, the time (?2).
constexpr const char* kRetire[] = {
    "UPDATE account_join SET state = 'expired', decided_at = ?2 WHERE state = 'pending' "
    "AND link_id IN (SELECT id FROM account_link WHERE device_id = ?1)",
    "UPDATE account_link SET expires_at = min(expires_at, ?2) WHERE device_id = ?1 AND used_at IS NULL",
    "UPDATE account_peer_join SET state = 'expired', decided_at = ?2 WHERE state = 'pending' "
    "AND (device_id = ?1 OR link_id IN (SELECT id FROM account_peer_link WHERE device_id = ?1))",
    "UPDATE account_peer_link SET expires_at = min(expires_at, ?2) WHERE device_id = ?1",
    "DELETE FROM tunnel_grant WHERE node_id IN (SELECT id FROM tunnel_node WHERE device_id = ?1)",
    "DELETE FROM tunnel_node WHERE device_id = ?1",
    "UPDATE account_device SET revoked_at = ?2 WHERE id = ?1",
    "INSERT INTO brain_event (kind, subject, created_at, next_at) VALUES ('revoke', ?1, ?2, ?2)",
};

}  // namespace

// Opens no transaction of its own and stops at the first error, so the caller must run it inside
// one to undo the statements already done. Order matters in the list: grants are found through the
// device's tunnel nodes and must go before the nodes do.
RelayStatus retire_device(Connection& conn, std::string_view device_id, std::uint64_t now) {
  // Links are closed with the smaller of two times, so one that ran out earlier keeps its time:
  // expiry 100 and now 200 stays 100.
  for (const char* sql : kRetire) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, device_id);
    // Some statements have no ?2, and SQLite reports an error when a parameter that does not exist
    // is bound.
    if (std::string_view(sql).find("?2") != std::string_view::npos) stmt->bind(2, clamp_i64(now));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  }
  return {};
}

// Changes memory, which no rollback restores, so revoke calls it only after its transaction has
// succeeded.
void forget_device(Accounts& accounts, std::string_view device_id) {
  accounts.with_auth([&](AuthState& state) { state.drop_device(device_id); });
  accounts.device_removed(device_id);
}

RelayResult<api::AccountRevoked> revoke(Accounts& accounts, const AccountCaller& caller, std::string_view device_id,
                                        const Bytes& statement, std::uint64_t version, std::uint64_t now) {
  auto queued = accounts.directory().tx([&](Connection& conn) -> RelayResult<std::vector<hub::PendingRemoval>> {
    auto target = live_device(conn, device_id);
    if (!target) return std::unexpected(target.error());
    // A device of another account gets the same answer as an unknown one, so the caller does not
    // learn that it exists.
    if (!*target || (*target)->account_id != caller.account_id) return tovrel::fail("not_found", "No such device.");
    // Names the caller's key as the signer; when a device removes itself, both keys are the same.
    const DeviceEntry entry{api::ListOp::remove, (*target)->public_key, caller.public_key, statement, std::nullopt,
                            std::nullopt};
    if (auto ok = append_signed(conn, accounts.origin(), {caller.account_id, caller.public_key}, version, entry, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = retire_device(conn, device_id, now); !ok) return std::unexpected(ok.error());
    auto removals = queue_device_removals(conn, device_id, now);
    if (!removals) return std::unexpected(removals.error());
    // A failed audit write fails the whole removal.
    auto audited = accounts.audit().write_on(
        conn, now, "account:" + caller.account_id, "account_device_revoked", std::nullopt,
        tovrel::json::Json{{"device_id", device_id}, {"by", caller.device_id}, {"list_version", version}});
    if (!audited) return std::unexpected(audited.error());
    return removals;
  });
  if (!queued) return std::unexpected(queued.error());
  forget_device(accounts, device_id);
  // Without a hub the removal still succeeds, and the count returned is of removals queued, not
  // applied.
  if (auto hub = accounts.hub()) (*hub)->apply_removals(*queued, now);
  return api::AccountRevoked{std::string(device_id), queued->size()};
}

}  // namespace tovrel_relay::server::account
