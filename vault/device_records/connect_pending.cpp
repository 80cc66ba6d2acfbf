#include "vault/device_records/connect_pending.hpp"

#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

// Reached by the relay team's creation for owner questions, which is not built yet.
Status Vault::keep_pending_connect(const connect::PendingConnect& pending) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto st = detail::prepare(**conn,
                            "INSERT INTO relay_connect_pending (id, relay_url, team_name, device_name, key_pkcs8) "
                            "VALUES (1, ?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, pending.relay_url).bind(2, pending.team_name).bind(3, pending.device_name);
  st->bind_blob(4, pending.key_pkcs8.bytes());
  // A row already there makes the insert fail: the earlier creation is resumed, not replaced.
  return detail::run(*st);
}

// Reached by the relay team's creation for owner questions, which is not built yet.
Result<std::optional<connect::PendingConnect>> Vault::pending_connect() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = detail::first_row(**conn,
                               "SELECT relay_url, team_name, device_name, key_pkcs8, team_id, device_id "
                               "FROM relay_connect_pending WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<connect::PendingConnect>();
  auto& r = **row;
  connect::PendingConnect out{r.column_text(0), r.column_text(1), r.column_text(2), r.column_secret(3), std::nullopt};
  const auto team = r.column_optional_text(4);
  const auto device = r.column_optional_int(5);
  if (team && device && *device >= 0) out.answer.emplace(*team, static_cast<std::uint64_t>(*device));
  return std::optional<connect::PendingConnect>(std::move(out));
}

// Reached by the relay team's creation for owner questions, which is not built yet.
Status Vault::keep_connect_result(const trusted_device::RelayMembership& membership) {
  if (membership.device_id < 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto st = detail::prepare(**conn,
                            "UPDATE relay_connect_pending SET team_id = ?1, device_id = ?2 "
                            "WHERE id = 1 AND relay_url = ?3 AND key_pkcs8 = ?4");
  if (!st) return std::unexpected(st.error());
  st->bind(1, membership.team_id).bind(2, membership.device_id).bind(3, membership.relay_url);
  st->bind_blob(4, membership.key_pkcs8.bytes());
  auto changed = records::run_changes(**conn, *st);
  if (!changed) return std::unexpected(changed.error());
  // Another relay or another key: the row is not the creation this answer belongs to.
  if (*changed != 1) return fail(VaultErrorKind::InvalidInput);
  return {};
}

}  // namespace tovrel::vault
