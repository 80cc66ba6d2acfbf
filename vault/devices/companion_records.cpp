/*
 * Reads and clears the companion's rows in the vault database. The reading Vault methods get the
 * open connection, run one statement and turn the result into values, keeping a missing row (an
 * empty optional) apart from a failure (an error). The functions in the companion namespace take a
 * connection instead, so several of their statements can share one transaction. Stored numbers are
 * checked while still signed and wide, before they are narrowed to the types of the header.
 */
#include "vault/devices/companion_records.hpp"

#include <sqlite3.h>

#include "vault/items/item_sql.hpp"
#include "vault/store/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using companion::CompanionDevice;
using detail::first_row;
using detail::storage;

// device_from_row reads these columns by position, so their order here and the indexes there must
// change together.
constexpr std::string_view kDeviceColumns = "device_id, name, paired_at, last_seen_at";

}  // namespace

namespace companion {

Result<CompanionDevice> device_from_row(const sql::Statement& row) {
  CompanionDevice device{row.column_text(0), row.column_text(1), 0, std::nullopt};
  // The sign is checked before the cast to unsigned: a stored -1 would otherwise turn into
  // 18446744073709551615. A NULL last_seen_at is valid and leaves the optional empty.
  const std::int64_t paired = row.column_int(2);
  const auto seen = row.column_optional_int(3);
  if (paired < 0 || (seen && *seen < 0)) return storage();
  device.paired_at = static_cast<std::uint64_t>(paired);
  if (seen) device.last_seen_at = static_cast<std::uint64_t>(*seen);
  return device;
}

Status forget_all(sql::Connection& conn) {
  // A failed first delete returns at once and leaves the certificate in place, so the caller's
  // transaction has to be rolled back on error.
  if (auto ran = detail::run(conn, "DELETE FROM companion_device"); !ran) return ran;
  return detail::run(conn, "DELETE FROM companion_certificate");
}

Status prepare_adopted(sql::Connection& conn) {
  if (auto forgot = forget_all(conn); !forgot) return forgot;
  // REPLACE writes the whole row, so this also works when row 1 is missing, and whatever port the
  // copy brought along is overwritten.
  return detail::run(conn, "INSERT OR REPLACE INTO companion_setting (id, enabled, port) VALUES (1, 0, ?1)",
                     static_cast<std::int64_t>(kDefaultPort));
}

Status prepare_restored(sql::Connection& conn) {
  if (auto forgot = forget_all(conn); !forgot) return forgot;
  // UPDATE touches the one column, which is how the port survives. Without a setting row it
  // changes nothing and still succeeds.
  return detail::run(conn, "UPDATE companion_setting SET enabled = 0");
}

}  // namespace companion

// ---- Vault operations ----

Result<companion::CompanionSetting> Vault::companion_setting() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT enabled, port FROM companion_setting WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  // The setting row must exist; its absence is an error and is not answered with default values.
  if (!*row) return storage();
  const std::int64_t port = (*row)->column_int(1);
  // The range is checked before narrowing to 16 bits, where 70000 would wrap to 4464.
  if (port < 0 || port > 65535) return storage();
  // Only a stored 1 turns the listener on; any other value is off.
  const bool enabled = (*row)->column_type(0) == SQLITE_INTEGER && (*row)->column_int(0) == 1;
  return companion::CompanionSetting{enabled, static_cast<std::uint16_t>(port)};
}

Result<std::vector<CompanionDevice>> Vault::companion_devices() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // device_id breaks ties between equal pairing times, so the order is the same on each read.
  auto stmt = detail::prepare(**conn, fmt::format("SELECT {} FROM companion_device ORDER BY paired_at, device_id",
                                                  kDeviceColumns));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CompanionDevice> out;
  auto walked = detail::each_row(*stmt, [&](sql::Statement& row) -> Status {
    auto device = companion::device_from_row(row);
    // One row that fails the check fails the whole list; the devices gathered so far are dropped.
    if (!device) return std::unexpected(device.error());
    out.push_back(std::move(*device));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::optional<CompanionDevice>> Vault::companion_device(std::string_view device_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, fmt::format("SELECT {} FROM companion_device WHERE device_id = ?1", kDeviceColumns),
                       device_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CompanionDevice>();
  auto device = companion::device_from_row(**row);
  if (!device) return std::unexpected(device.error());
  return std::optional<CompanionDevice>(std::move(*device));
}

Result<std::optional<companion::DeviceKeys>> Vault::companion_device_keys(std::string_view device_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT request_key, approval_key FROM companion_device WHERE device_id = ?1",
                       device_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<companion::DeviceKeys>();
  // The blobs are handed out as stored; their length is not checked here.
  return std::optional<companion::DeviceKeys>(companion::DeviceKeys{(*row)->column_blob(0), (*row)->column_blob(1)});
}

Result<bool> Vault::remove_companion_device(std::string_view device_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (auto ran = detail::run(**conn, "DELETE FROM companion_device WHERE device_id = ?1", device_id); !ran) {
    return std::unexpected(ran.error());
  }
  // changes() reports on the latest statement that modified rows, so it must be read straight
  // after the delete. Zero rows means the id was unknown, which gives false and no error.
  return (*conn)->changes() > 0;
}

Result<std::optional<companion::CompanionCertificate>> Vault::companion_certificate() {
  using Certificate = companion::CompanionCertificate;
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT cert_der, key_pkcs8 FROM companion_certificate WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Certificate>();
  // The certificate is public and goes into a plain vector, while the private key goes directly
  // into SecretBytes.
  return std::optional<Certificate>(Certificate{(*row)->column_blob(0), (*row)->column_secret(1)});
}

Status Vault::reset_companion_pairing() {
  // Both deletes run inside one store::write call, and a failure is passed back to it through the
  // returned Status. The setting row is not touched.
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto forgot = companion::forget_all(conn); !forgot) return forgot;
    return {};
  });
}

}  // namespace tovrel::vault
