/*
 * Stores the paired companion devices, the companion's certificate and its on/off setting, and
 * checks what goes into them. Pairing runs from the owner's consent through format checks to one
 * write that tests for duplicates and the device limit before it inserts. The certificate is made
 * on first demand and read from the table afterwards. Two helpers run inside a caller's
 * transaction to strip pairings from an adopted or restored vault, while the Vault methods fetch
 * the connection themselves and pass on its error. Most database and range failures surface as a
 * plain storage error, and absence is usually an empty optional or false.
 */
#include "vault/device_records/companion_records.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "common/x509.hpp"

#include "vault/items_store/item_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using companion::CompanionDevice;
using detail::first_row;
using detail::storage;

// device_from_row reads these columns by position, 0 to 3, so a change of order here must be made
// there too.
constexpr std::string_view kDeviceColumns = "device_id, name, paired_at, last_seen_at";

}  // namespace

namespace companion {

// Every text ends by saying that nothing was done or paired, which holds because
// add_companion_device reports an error only when its insert did not go through. Of the vault
// errors only Locked gets its own words, since the user can act on it.
std::string AddDeviceError::message() const {
  switch (kind_) {
    case Kind::OtherAction: return "The owner check was for another action. Tovrel did nothing.";
    case Kind::SessionChanged: return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    case Kind::TooOld: return "The owner check is too old. Confirm again. Tovrel did nothing.";
    case Kind::Invalid: return "The device data is not valid. Nothing was paired.";
    case Kind::AlreadyPaired: return "This iPhone is already paired. Nothing was paired.";
    case Kind::TooMany:
      return fmt::format("Tovrel pairs at most {} devices. Remove one first. Nothing was paired.", kMaxDevices);
    case Kind::Vault:
      if (vault_ == VaultErrorKind::Locked) return "The vault is locked. Nothing was paired.";
      return "The vault did not store the device. Nothing was paired.";
  }
  return "The vault did not store the device. Nothing was paired.";
}

// Only lower-case hex digits pass, so an id has a single spelling and the exact text comparison in
// the SQL lookups is enough to find it.
bool valid_device_id(std::string_view text) {
  return text.size() == kDeviceIdLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts a name of 1 to kMaxDeviceNameChars code points without control characters and without
// white space at either end; spaces inside are fine. "My phone" gives a count of 8 with 'M' and
// 'e' at the ends and passes these tests if the limit allows 8, while " a" fails on its first
// character. The UTF-8 check must come first, as the loop decodes without looking for malformed
// bytes.
bool valid_device_name(std::string_view text) {
  if (!tovrel::text::is_valid_utf8(text)) return false;
  std::size_t count = 0;
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = tovrel::text::decode_utf8(text, pos);
    if (tovrel::text::is_control(decoded.code_point)) return false;
    if (count == 0) first = decoded.code_point;
    last = decoded.code_point;
    ++count;
    // Steps by the bytes of the character just decoded: "é" as one code point moves pos by 2 but
    // count by 1, so the limit is on characters and not on bytes.
    pos += decoded.length;
  }
  return count >= 1 && count <= kMaxDeviceNameChars && !tovrel::text::is_white_space(first) &&
         !tovrel::text::is_white_space(last);
}

// Makes a new P-256 key and a certificate signed with that same key, and returns both without
// storing them; ensure_companion_certificate does that. A failure at any step is reported as a
// storage error.
Result<CompanionCertificate> generate_certificate() {
  using namespace std::chrono;
  auto key = x509::KeyPair::generate_p256();
  if (!key) return storage();
  // Not before: one calendar day back at the same time of day, so a phone whose clock
  // runs behind still accepts it; not after: 7,300 days on.
  const auto now = system_clock::now();
  const auto not_before = now - hours(24);
  // 7,300 × 86,400 seconds = 630,720,000.
  const auto not_after = now + seconds(630'720'000);
  auto cert = x509::self_signed_server(*key, {"Tovrel companion", "Tovrel", std::string(kCertificateDnsName),
                                               x509::Validity{not_before, not_after}, {}});
  if (!cert) return storage();
  auto pkcs8 = key->pkcs8_der();
  if (!pkcs8) return storage();
  return CompanionCertificate{std::move(cert->der), std::move(*pkcs8)};
}

// The row must have been selected with kDeviceColumns. Times are signed in the table and unsigned
// in CompanionDevice, so a negative one is refused before the cast: -1 would otherwise turn into
// 18,446,744,073,709,551,615. An absent last_seen_at stays empty.
Result<CompanionDevice> device_from_row(const sql::Statement& row) {
  CompanionDevice device{row.column_text(0), row.column_text(1), 0, std::nullopt};
  const std::int64_t paired = row.column_int(2);
  const auto seen = row.column_optional_int(3);
  if (paired < 0 || (seen && *seen < 0)) return storage();
  device.paired_at = static_cast<std::uint64_t>(paired);
  if (seen) device.last_seen_at = static_cast<std::uint64_t>(*seen);
  return device;
}

// Two separate deletes with no transaction of their own. The caller has to provide one, as
// reset_companion_pairing does, or a failure of the second would leave the devices gone and the
// certificate in place.
Status forget_all(sql::Connection& conn) {
  if (auto ran = detail::run(conn, "DELETE FROM companion_device"); !ran) return ran;
  return detail::run(conn, "DELETE FROM companion_certificate");
}

// Replaces the whole settings row, so afterwards row 1 exists, is off and has the default port,
// whatever was there before.
Status prepare_adopted(sql::Connection& conn) {
  if (auto forgot = forget_all(conn); !forgot) return forgot;
  return detail::run(conn, "INSERT OR REPLACE INTO companion_setting (id, enabled, port) VALUES (1, 0, ?1)",
                     static_cast<std::int64_t>(kDefaultPort));
}

// Unlike prepare_adopted this only switches the companion off, and the stored port is kept.
Status prepare_restored(sql::Connection& conn) {
  if (auto forgot = forget_all(conn); !forgot) return forgot;
  return detail::run(conn, "UPDATE companion_setting SET enabled = 0");
}

}  // namespace companion

// ---- Vault operations ----

Result<companion::CompanionSetting> Vault::companion_setting() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT enabled, port FROM companion_setting WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  // The settings row is expected to exist, so its absence is an error here and not a default.
  if (!*row) return storage();
  const std::int64_t port = (*row)->column_int(1);
  // Checked before the cast to 16 bits, where 65,536 would silently become 0.
  if (port < 0 || port > 65535) return storage();
  // Only a stored 1 turns the listener on; any other value is off.
  const bool enabled = (*row)->column_type(0) == SQLITE_INTEGER && (*row)->column_int(0) == 1;
  return companion::CompanionSetting{enabled, static_cast<std::uint16_t>(port)};
}

// Oldest pairing first, with the device id breaking ties so that the order is stable. One
// unreadable row fails the whole list; it is not skipped.
Result<std::vector<CompanionDevice>> Vault::companion_devices() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = detail::prepare(**conn, fmt::format("SELECT {} FROM companion_device ORDER BY paired_at, device_id",
                                                  kDeviceColumns));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CompanionDevice> out;
  auto walked = detail::each_row(*stmt, [&](sql::Statement& row) -> Status {
    auto device = companion::device_from_row(row);
    if (!device) return std::unexpected(device.error());
    out.push_back(std::move(*device));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// An unknown id is a success with an empty optional, so callers must test both the result and the
// value in it.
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

// The keys are read on their own because CompanionDevice does not carry them.
Result<std::optional<companion::DeviceKeys>> Vault::companion_device_keys(std::string_view device_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT request_key, approval_key FROM companion_device WHERE device_id = ?1",
                       device_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<companion::DeviceKeys>();
  return std::optional<companion::DeviceKeys>(companion::DeviceKeys{(*row)->column_blob(0), (*row)->column_blob(1)});
}

Result<bool> Vault::remove_companion_device(std::string_view device_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (auto ran = detail::run(**conn, "DELETE FROM companion_device WHERE device_id = ?1", device_id); !ran) {
    return std::unexpected(ran.error());
  }
  // SQLite counts the rows of the latest completed change on this connection, so this must be read
  // before another statement writes. False means that no such device was paired.
  return (*conn)->changes() > 0;
}

Result<std::optional<companion::CompanionCertificate>> Vault::companion_certificate() {
  using Certificate = companion::CompanionCertificate;
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(**conn, "SELECT cert_der, key_pkcs8 FROM companion_certificate WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  // The empty value is what tells ensure_companion_certificate to make a new one.
  if (!*row) return std::optional<Certificate>();
  return std::optional<Certificate>(Certificate{(*row)->column_blob(0), (*row)->column_secret(1)});
}

namespace {

using companion::AddDeviceError;

// 0x04 is the lead byte of an uncompressed elliptic-curve point. The size test stands first so
// that key[0] is not read from an empty span.
bool valid_point(std::span<const std::uint8_t> key) {
  return key.size() == companion::kDeviceKeyBytes && key[0] == 0x04;
}

AddDeviceError refusal(companion::ConsentRefusal refusal) {
  switch (refusal) {
    case companion::ConsentRefusal::OtherAction: return AddDeviceError::of(AddDeviceError::Kind::OtherAction);
    case companion::ConsentRefusal::SessionChanged: return AddDeviceError::of(AddDeviceError::Kind::SessionChanged);
    case companion::ConsentRefusal::TooOld: return AddDeviceError::of(AddDeviceError::Kind::TooOld);
  }
  // Reached only by a value outside the enum, which must still come out as a refusal.
  return AddDeviceError::of(AddDeviceError::Kind::OtherAction);
}

}  // namespace

Expected<CompanionDevice, AddDeviceError> Vault::add_companion_device(companion::PairingConsent consent,
                                                                     std::string_view device_id, std::string_view name,
                                                                     std::span<const std::uint8_t> request_key,
                                                                     std::span<const std::uint8_t> approval_key) {
  using Kind = AddDeviceError::Kind;
  if (is_locked()) return std::unexpected(AddDeviceError::vault(VaultError(VaultErrorKind::Locked)));
  // The consent is compared with the very values that are stored below, so an approval given for
  // one device can't be used to pair another.
  const companion::PairingRequest request{std::string(device_id), std::string(name),
                                          {request_key.begin(), request_key.end()},
                                          {approval_key.begin(), approval_key.end()}};
  // The epoch ties the consent to the current unlocked session. This runs before the format
  // checks, so malformed data without a matching consent gets the consent's error and not Invalid.
  if (auto checked = consent.check(request, epoch()); !checked) return std::unexpected(refusal(checked.error()));
  if (!companion::valid_device_id(device_id) || !companion::valid_device_name(name) || !valid_point(request_key) ||
      !valid_point(approval_key)) {
    return std::unexpected(AddDeviceError::of(Kind::Invalid));
  }
  auto clock = records::now_i64();
  if (!clock) return std::unexpected(AddDeviceError::vault(VaultError(VaultErrorKind::Storage)));
  const std::int64_t now = *clock;
  auto conn = connection();
  if (!conn) return std::unexpected(AddDeviceError::vault(conn.error()));
  // The callback can only fail with a vault error, so the precise reason for a refusal is carried
  // out through this variable.
  std::optional<AddDeviceError> refused;
  auto stored = store::write(**conn, [&](sql::Connection& db) -> Result<CompanionDevice> {
    // Both counts are taken in the same write as the insert, so no other pairing can slip in
    // between the check and the new row. The duplicate test comes first: a phone that is already
    // paired gets AlreadyPaired even when the device limit is reached.
    auto same = first_row(db, "SELECT COUNT(*) FROM companion_device WHERE device_id = ?1", device_id);
    if (!same || !*same) return storage();
    if ((*same)->column_int(0) > 0) {
      refused = AddDeviceError::of(Kind::AlreadyPaired);
      return storage();
    }
    auto count = first_row(db, "SELECT COUNT(*) FROM companion_device");
    if (!count || !*count) return storage();
    if ((*count)->column_int(0) >= static_cast<std::int64_t>(companion::kMaxDevices)) {
      refused = AddDeviceError::of(Kind::TooMany);
      return storage();
    }
    auto st = detail::prepare(db,
                              "INSERT INTO companion_device (device_id, name, request_key, approval_key, paired_at)"
                              " VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device_id).bind(2, name).bind_blob(3, request_key).bind_blob(4, approval_key).bind(5, now);
    if (auto ran = detail::run(*st); !ran) return std::unexpected(ran.error());
    return CompanionDevice{std::string(device_id), std::string(name), static_cast<std::uint64_t>(now), std::nullopt};
  });
  if (!stored) {
    // Has to be looked at before the general case, because the storage error returned along with
    // it serves only to abandon the write.
    if (refused) return std::unexpected(*refused);
    // Contention on the write lock is a storage failure on this path, not "busy".
    return std::unexpected(AddDeviceError::vault(VaultError(VaultErrorKind::Storage)));
  }
  return std::move(*stored);
}

// Returns the stored certificate, or makes and stores one if there is none, so later calls give
// the same one until the pairing is reset or the vault is adopted or restored.
Result<companion::CompanionCertificate> Vault::ensure_companion_certificate() {
  auto stored = companion_certificate();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  auto made = companion::generate_certificate();
  if (!made) return std::unexpected(made.error());
  auto clock = records::now_i64();
  if (!clock) return storage();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // A single statement: a racing second insert fails on the key and reports storage; the
  // new key is wiped with `made` on every path.
  auto st = detail::prepare(**conn,
                            "INSERT INTO companion_certificate (id, cert_der, key_pkcs8, created_at)"
                            " VALUES (1, ?1, ?2, ?3)");
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, made->cert_der).bind_blob(2, made->key_pkcs8.bytes()).bind(3, *clock);
  if (auto ran = detail::run(*st); !ran) return std::unexpected(ran.error());
  // Handed out only after the insert succeeded, so the caller does not get a certificate that the
  // vault failed to keep.
  return std::move(*made);
}

Status Vault::set_companion_enabled(bool enabled) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return detail::run(**conn, "UPDATE companion_setting SET enabled = ?1 WHERE id = 1",
                     static_cast<std::int64_t>(enabled ? 1 : 0));
}

// Records when a device was last seen; false means that the id is not paired. A time above
// INT64_MAX is refused first, since 2^63 would be stored as a negative number and device_from_row
// would then reject the row.
Result<bool> Vault::touch_companion_device(std::string_view device_id, std::uint64_t at) {
  if (at > static_cast<std::uint64_t>(INT64_MAX)) return storage();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto changed = records::execute(**conn, "UPDATE companion_device SET last_seen_at = ?2 WHERE device_id = ?1",
                                 device_id, static_cast<std::int64_t>(at));
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Both deletes share one write, so devices and certificate go together or not at all. The on/off
// setting and the port are left alone, and the next ensure_companion_certificate makes a new key.
Status Vault::reset_companion_pairing() {
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    if (auto forgot = companion::forget_all(conn); !forgot) return forgot;
    return {};
  });
}

}  // namespace tovrel::vault
