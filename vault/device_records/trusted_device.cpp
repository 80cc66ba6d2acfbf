/*
 * Keeps the owner's trusted devices as rows of the vault's trusted_device table and turns those
 * rows into checked values. Reads pass from SQL through a raw row to its checks, so a damaged live
 * row surfaces as an error and never as a half-filled device. Writes validate their plain
 * arguments first, then look at the current row, take a version above the stored one and update or
 * insert. Removal only stamps the row, and registration relies on those stamped rows to refuse old
 * uuids and old keys.
 */
#include "vault/device_records/trusted_device.hpp"

#include <algorithm>
#include <limits>

#include "common/json.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using detail::bound;
using detail::first_row;
using detail::storage;
using trusted_device::RawDevice;
using trusted_device::TrustedDevice;
using trusted_device::TrustedDeviceKind;

// The ceiling at which next_version stops counting, since adding one to the largest signed value
// would overflow.
constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// Stops at the first row that fails its checks and returns that error in place of the devices
// gathered so far. One damaged live row therefore fails the full list and every lookup built on
// it.
Result<std::vector<TrustedDevice>> read_devices(sql::Statement& stmt) {
  std::vector<TrustedDevice> out;
  auto walked = detail::each_row(stmt, [&](sql::Statement& row) -> Status {
    auto device = trusted_device::device_from_row(row).into_device();
    if (!device) return std::unexpected(device.error());
    out.push_back(std::move(*device));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::vector<TrustedDevice>> live_devices(sql::Connection& conn) {
  // created_at has whole seconds, so devices registered in the same second are ordered by name and
  // then by uuid, which keeps the list order stable between reads.
  auto stmt = detail::prepare(conn, fmt::format("SELECT {} FROM trusted_device WHERE deleted_at IS NULL "
                                                "ORDER BY created_at, name, uuid",
                                                trusted_device::kColumns));
  if (!stmt) return std::unexpected(stmt.error());
  return read_devices(*stmt);
}

// Range test for a relay id that arrives as unsigned. The upper bound equals the largest signed
// 64-bit value, so the cast cannot change the number: 9223372036854775807 passes, while 0 and
// 9223372036854775808 give none.
std::optional<std::int64_t> relay_id_value(std::uint64_t id) {
  if (id < 1 || id > trusted_device::kMaxRelayDeviceId) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

}  // namespace

namespace trusted_device {

// Writes the words that parse_kind accepts. The two must change together, or a stored kind would
// fail to load.
std::string_view kind_text(TrustedDeviceKind kind) {
  switch (kind) {
    case TrustedDeviceKind::Mac: return "mac";
    case TrustedDeviceKind::Iphone: return "iphone";
    case TrustedDeviceKind::Watch: return "watch";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "mac";
}

std::optional<TrustedDeviceKind> parse_kind(std::string_view text) {
  if (text == "mac") return TrustedDeviceKind::Mac;
  if (text == "iphone") return TrustedDeviceKind::Iphone;
  if (text == "watch") return TrustedDeviceKind::Watch;
  return std::nullopt;
}

// Consumes the raw row. Every check comes before the return, where the strings and keys are moved
// out, so a failed conversion leaves the row's fields as they were. The initialiser is positional
// and must follow the field order of TrustedDevice.
Result<TrustedDevice> RawDevice::into_device() && {
  const auto parsed_kind = parse_kind(kind);
  if (!parsed_kind) return storage();
  auto map = json::parse_strict(relay_devices);
  if (!map || !map->is_object()) return storage();
  std::map<std::string, std::uint64_t> ids;
  for (const auto& [team, value] : map->items()) {
    // Only a JSON integer without a sign is taken: 7 passes, while -7, 7.0 and "7" make the row
    // damaged. The type is tested before the value is fetched as unsigned.
    if (!value.is_number_unsigned() || !relay_device::valid_team_id(team)) return storage();
    const auto id = value.get<std::uint64_t>();
    if (id < 1 || id > kMaxRelayDeviceId) return storage();
    ids.emplace(team, id);
  }
  // Must come before the cast to unsigned below, where -1 would turn into 18446744073709551615.
  if (created_at < 0) return storage();
  return TrustedDevice{std::move(uuid),
                       std::move(name),
                       *parsed_kind,
                       std::move(ids),
                       std::move(sign_key),
                       std::move(answer_key),
                       static_cast<std::uint64_t>(created_at),
                       updated_at,
                       std::move(updated_by)};
}

RawDevice device_from_row(const sql::Statement& row) {
  RawDevice raw;
  raw.uuid = row.column_text(0);
  raw.name = row.column_text(1);
  raw.kind = row.column_text(2);
  raw.relay_devices = row.column_text(3);
  raw.sign_key = row.column_blob(4);
  // A null column leaves answer_key unset, which keeps "no answer key" apart from an empty blob.
  if (!row.column_is_null(5)) raw.answer_key = row.column_blob(5);
  raw.created_at = row.column_int(6);
  raw.updated_at = row.column_int(7);
  raw.updated_by = row.column_text(8);
  return raw;
}

Result<std::string> clean_name(std::string_view name) { return folders::clean_name(name); }

bool valid_uuid(std::string_view uuid) {
  if (uuid.empty() || uuid.size() > 64) return false;
  return std::ranges::all_of(uuid, [](char c) {
    // Plain ASCII ranges keep the result independent of the locale and of whether char is signed,
    // so a byte of a multi-byte UTF-8 character is refused.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The length is tested first, so key[0] is never read from an empty span. Only the form is
// checked, not whether the point lies on the curve.
bool valid_public_key(std::span<const std::uint8_t> key) { return key.size() == 65 && key[0] == 0x04; }

// The one parameter is compared with both columns, so a removed device's sign key is also found
// when it is offered as an answer key, and the other way round.
Result<bool> key_removed(sql::Connection& conn, std::span<const std::uint8_t> key) {
  auto stmt = detail::prepare(conn,
                              "SELECT 1 FROM trusted_device WHERE deleted_at IS NOT NULL "
                              "AND (sign_key = ?1 OR answer_key = ?1) LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  return detail::stored(stmt->step());
}

// Gives three outcomes: the device, an empty optional when the uuid is unknown or removed, and an
// error when the query fails or the row is damaged. Callers must test the result before the
// optional inside it.
Result<std::optional<TrustedDevice>> live_device(sql::Connection& conn, std::string_view uuid) {
  auto row = first_row(conn, fmt::format("SELECT {} FROM trusted_device WHERE uuid = ?1 AND deleted_at IS NULL",
                                         kColumns),
                       uuid);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TrustedDevice>();
  auto device = device_from_row(**row).into_device();
  if (!device) return std::unexpected(device.error());
  return std::optional<TrustedDevice>(std::move(*device));
}

Result<std::optional<TrustedDevice>> live_device(Vault& vault, std::string_view uuid) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(conn.error());
  return live_device(**conn, uuid);
}

// Takes the later of the clock and the previous version plus one. With a previous version of 5000,
// a clock at 9000 gives 9000 and a clock set back to 4000 gives 5001. A row already at the largest
// value keeps it. Without a previous version the clock alone decides.
Result<std::pair<std::int64_t, std::string>> next_version(sql::Connection& conn,
                                                          std::optional<std::int64_t> previous) {
  auto stamp = folders::version(conn);
  if (!stamp) return std::unexpected(stamp.error());
  std::int64_t at = stamp->now_ms;
  if (previous) at = std::max(at, *previous == kMaxVersion ? kMaxVersion : *previous + 1);
  return std::pair{at, std::move(stamp->device_id)};
}

// Produces the text that into_device parses back. Dumping throws when a team id is not valid
// UTF-8, and the catch turns that into a Storage error so that no exception leaves through the
// Result interface.
Result<std::string> relay_devices_json(const std::map<std::string, std::uint64_t>& map) {
  json::Json object = json::Json::object();
  for (const auto& [team, id] : map) object[team] = id;
  try {
    return object.dump();
  } catch (const json::Json::exception&) {
    return storage();
  }
}

std::string to_json(const TrustedDevice& device) {
  // The ordered type keeps insertion order, so the sequence of assignments below is the output
  // format; moving one changes the text.
  json::OrderedJson relay = json::OrderedJson::object();
  for (const auto& [team, id] : device.relay_devices) relay[team] = id;
  json::OrderedJson out;
  out["uuid"] = device.uuid;
  out["name"] = device.name;
  out["kind"] = kind_text(device.kind);
  out["relay_devices"] = std::move(relay);
  out["sign_key"] = device.sign_key;
  // A missing answer key is written as null, so the member is present either way.
  out["answer_key"] = device.answer_key ? json::OrderedJson(*device.answer_key) : json::OrderedJson(nullptr);
  out["created_at"] = device.created_at;
  out["updated_at"] = device.updated_at;
  out["updated_by"] = device.updated_by;
  // The name is taken from the row without a check, so it may hold bytes that are not UTF-8. The
  // replace handler swaps those for the replacement character instead of throwing.
  return out.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

}  // namespace trusted_device

// ---- Vault operations ----

Result<std::vector<TrustedDevice>> Vault::trusted_devices() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  return live_devices(**conn);
}

// Reached by device links over the relay, which are not built yet.
Result<TrustedDevice> Vault::register_trusted_device(std::string_view uuid, std::string_view name,
                                                     TrustedDeviceKind kind, std::span<const std::uint8_t> sign_key,
                                                     std::optional<std::span<const std::uint8_t>> answer_key) {
  // Registers a new device, or overwrites the name, kind and keys of a live one with the same
  // uuid. Arguments are checked before the write starts, and a bad name is reported ahead of a bad
  // uuid or key.
  auto clean = trusted_device::clean_name(name);
  if (!clean) return std::unexpected(clean.error());
  if (!trusted_device::valid_uuid(uuid) || !trusted_device::valid_public_key(sign_key) ||
      (answer_key && !trusted_device::valid_public_key(*answer_key))) {
    return fail(VaultErrorKind::InvalidInput);
  }
  return store::write(connection(), [&](sql::Connection& db) -> Result<TrustedDevice> {

    // Both keys are looked up among removed devices, so a removed device cannot return under a
    // fresh uuid with either of them. Wrapping sign_key in an optional gives both list elements
    // one type.
    for (const auto key : {std::optional(sign_key), answer_key}) {
      if (!key) continue;
      auto removed = trusted_device::key_removed(db, *key);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) return fail(VaultErrorKind::AlreadyExists);
    }

    // Does not filter on deleted_at, because a removed uuid has to be told apart from an unknown
    // one: the first is refused, the second is inserted.
    auto row = first_row(db, "SELECT updated_at, deleted_at FROM trusted_device WHERE uuid = ?1", uuid);
    if (!row) return std::unexpected(row.error());
    std::optional<std::int64_t> previous;
    if (*row) {
      if (!(*row)->column_is_null(1)) return fail(VaultErrorKind::AlreadyExists);
      previous = (*row)->column_int(0);
    }
    // The version has already been copied into previous, so the select can be released before the
    // table is written.
    row->reset();

    auto version = trusted_device::next_version(db, previous);
    if (!version) return std::unexpected(version.error());
    const auto& [updated_at, updated_by] = *version;

    // previous also tells whether the row exists. The update leaves out created_at and
    // relay_devices, so registering again keeps the first registration time and the relay ids. The
    // insert leaves relay_devices to the table's default. Parameters 1 to 7 mean the same in both
    // statements, which lets them share the binds below.
    auto stmt = previous ? bound(db,
                                 "UPDATE trusted_device SET name = ?2, kind = ?3, sign_key = ?4, answer_key = ?5, "
                                 "updated_at = ?6, updated_by = ?7 WHERE uuid = ?1")
                         : bound(db,
                                 "INSERT INTO trusted_device (uuid, name, kind, sign_key, answer_key, updated_at, "
                                 "updated_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, uuid).bind(2, *clean).bind(3, trusted_device::kind_text(kind)).bind_blob(4, sign_key);
    if (answer_key) {
      stmt->bind_blob(5, *answer_key);
    } else {
      stmt->bind_null(5);
    }
    stmt->bind(6, updated_at).bind(7, updated_by);
    // Only the insert has an eighth parameter.
    if (!previous) {
      auto now = detail::now_seconds();
      stmt->bind(8, now);
    }
    if (auto ran = detail::stored(stmt->run()); !ran) return std::unexpected(ran.error());

    // Reads the row back so that the caller gets what is stored, including the created_at and
    // relay ids an update kept. It also puts the new row through the same checks as any later
    // read.
    auto stored = trusted_device::live_device(db, uuid);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return storage();
    return std::move(**stored);
  });
}

Result<bool> Vault::remove_trusted_device(std::string_view uuid) {
  return store::write(connection(), [&](sql::Connection& db) -> Result<bool> {
    auto row = first_row(db, "SELECT updated_at FROM trusted_device WHERE uuid = ?1 AND deleted_at IS NULL", uuid);
    if (!row) return std::unexpected(row.error());
    // An unknown uuid and an already removed one both give false, so a repeated removal neither
    // changes the stamp nor raises the version.
    if (!*row) return false;
    const std::int64_t previous = (*row)->column_int(0);
    row->reset();
    auto version = trusted_device::next_version(db, previous);
    if (!version) return std::unexpected(version.error());
    // deleted_at is in seconds while updated_at is in milliseconds. The key columns are left alone
    // because key_removed searches them.
    if (auto ran = detail::run(db,
                               "UPDATE trusted_device SET deleted_at = ?2, updated_at = ?3, updated_by = ?4 "
                               "WHERE uuid = ?1",
                               uuid, detail::now_seconds(), version->first, version->second);
        !ran) {
      return std::unexpected(ran.error());
    }
    return true;
  });
}

Result<std::optional<TrustedDevice>> Vault::trusted_device_by_relay_id(std::string_view team_id,
                                                                      std::uint64_t relay_device_id) {
  // Relay ids sit inside a JSON column, so the search walks the loaded live devices instead of
  // asking SQL. Damage in any live row therefore fails the lookup, even when another device would
  // match.
  auto devices = trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  std::optional<TrustedDevice> found;
  for (TrustedDevice& device : *devices) {
    const auto it = device.relay_devices.find(std::string(team_id));
    if (it == device.relay_devices.end() || it->second != relay_device_id) continue;
    // An id that two devices claim names neither of them.
    if (found) return std::optional<TrustedDevice>();
    // The walk goes on after a match, because only a look at the remaining devices shows whether
    // the id is claimed twice.
    found = std::move(device);
  }
  return found;
}

// Reached by device links over the relay, which are not built yet.
Status Vault::set_trusted_device_relay_id(std::string_view uuid, std::string_view team_id,
                                          std::uint64_t relay_device_id) {
  if (!relay_id_value(relay_device_id) || !relay_device::valid_team_id(team_id)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  auto devices = trusted_devices();
  if (!devices) return std::unexpected(devices.error());
  sql::Connection& db = **connection();
  return store::write(db, [&](sql::Connection&) -> Status {
    auto device = trusted_device::live_device(db, uuid);
    if (!device) return std::unexpected(device.error());
    if (!*device) return fail(VaultErrorKind::NotFound);

    const std::string team(team_id);
    for (const TrustedDevice& other : *devices) {
      // The device's own entry is no conflict; giving it the same id again is settled further
      // down.
      if (other.uuid == uuid) continue;
      const auto it = other.relay_devices.find(team);
      if (it != other.relay_devices.end() && it->second == relay_device_id) return fail(VaultErrorKind::AlreadyExists);
    }
    auto& map = (*device)->relay_devices;
    // Setting the id it already has succeeds without a write, so the row gets no new version.
    if (const auto it = map.find(team); it != map.end() && it->second == relay_device_id) return {};
    // Only this team's entry changes, but the column is rewritten as a whole. A map of {"a":1}
    // given id 2 for team b is stored as {"a":1,"b":2}.
    map.insert_or_assign(team, relay_device_id);

    auto version = trusted_device::next_version(db, (*device)->updated_at);
    if (!version) return std::unexpected(version.error());
    auto text = trusted_device::relay_devices_json(map);
    if (!text) return std::unexpected(text.error());
    if (auto ran = detail::run(db,
                               "UPDATE trusted_device SET relay_devices = ?2, updated_at = ?3, updated_by = ?4 "
                               "WHERE uuid = ?1",
                               uuid, *text, version->first, version->second);
        !ran) {
      return ran;
    }
    return {};
  });
}

}  // namespace tovrel::vault
