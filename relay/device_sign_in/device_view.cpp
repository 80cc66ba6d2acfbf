/*
 * Reads one device with its member in a single joined query and turns the row into the record the
 * API shows. A revoked or missing device or member gives the same not_found answer.
 */
#include "relay/device_sign_in/device_view.hpp"

#include "relay/device/keys.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::devices {

error::RelayResult<api::DeviceView> view(tovrel::sql::Connection& conn, std::uint64_t device) {
  auto stmt = conn.prepare(
      "SELECT d.id, m.id, m.name, d.name, d.key_holder, d.created_at, d.last_seen_at, d.public_key FROM device d "
      "JOIN member m ON m.id = d.member_id WHERE d.id = ?1 AND d.revoked_at IS NULL AND m.revoked_at IS NULL");
  if (!stmt) return std::unexpected(store::db(stmt.error()));
  stmt->bind(1, clamp_i64(device));
  auto row = stmt->step();
  if (!row) return std::unexpected(store::db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such device.");
  // Stays empty for a device whose last_seen_at is NULL, so that it is not shown as seen at time
  // 0.
  std::optional<std::uint64_t> seen;
  if (auto at = stmt->column_optional_int(6)) seen = unsigned_of(*at);
  // Filled by position: the column indexes follow the SELECT list above, so change both together.
  return api::DeviceView{unsigned_of(stmt->column_int(0)),
                         unsigned_of(stmt->column_int(1)),
                         stmt->column_text(2),
                         stmt->column_text(3),
                         stmt->column_int(4) == 1,
                         unsigned_of(stmt->column_int(5)),
                         seen,
                         false,
                         device::encode_b64(stmt->column_blob(7))};
}

}  // namespace tovrel_relay::server::devices
