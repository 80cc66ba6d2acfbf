// The devices folder holds the owner's other devices: trusted devices and their relay
// memberships, the relay device, companion records, question keys and what a restored copy
// forgets of them.
//
// The owner's other devices (Macs, iPhones, watches) that may answer owner questions and
// approve runs through a relay, as the vault's `trusted_device` table keeps them.
//
// Rows are never deleted: a removal stamps the row, and its keys stay on record so that a
// removed device can never come back under any uuid. Every change gives the row a new
// version (milliseconds plus the writing copy's sync device id) for the merge of copies.
//
// The module functions take the open connection and run inside the caller's transaction
// where there is one; the operations on the open vault are declared in vault/vault.hpp.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

class Vault;

namespace trusted_device {

enum class TrustedDeviceKind : std::uint8_t { Mac = 0, Iphone = 1, Watch = 2 };

// "mac", "iphone" or "watch".
std::string_view kind_text(TrustedDeviceKind kind);
// Exactly one of the three words; anything else gives none.
std::optional<TrustedDeviceKind> parse_kind(std::string_view text);

struct TrustedDevice {
  std::string uuid;
  std::string name;
  TrustedDeviceKind kind = TrustedDeviceKind::Mac;
  std::map<std::string, std::uint64_t> relay_devices;  // relay team id -> the device's id there
  std::vector<std::uint8_t> sign_key;                  // uncompressed P-256 point, 65 bytes
  std::optional<std::vector<std::uint8_t>> answer_key;  // the same form; for owner answers
  std::uint64_t created_at = 0;                         // Unix seconds of the first registration
  std::int64_t updated_at = 0;                          // Unix milliseconds of the last change
  std::string updated_by;                               // sync device id of the writing copy
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// One stored row as read, before its checks.
struct RawDevice {
  std::string uuid;
  std::string name;
  std::string kind;
  std::string relay_devices;  // the stored JSON object
  std::vector<std::uint8_t> sign_key;
  std::optional<std::vector<std::uint8_t>> answer_key;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string updated_by;

  // Checks kind, relay ids and created_at; any damage is Storage. The name is taken as stored.
  Result<TrustedDevice> into_device() &&;
};

// The columns every read selects, in the order `device_from_row` maps them.
inline constexpr std::string_view kColumns =
    "uuid, name, kind, relay_devices, sign_key, answer_key, created_at, updated_at, updated_by";

// The largest relay device id a map may hold (the signed 64-bit range).
inline constexpr std::uint64_t kMaxRelayDeviceId = 9'223'372'036'854'775'807ULL;

// Maps a row of `kColumns` (column 0 uuid to column 8 updated_by).
RawDevice device_from_row(const sql::Statement& row);

// Trims Unicode white space; 1 to 64 bytes after that, no control character; otherwise
// InvalidInput. The same rule as folder names.
Result<std::string> clean_name(std::string_view name);

// 1 to 64 characters, each A-Z, a-z, 0-9 or "-".
bool valid_uuid(std::string_view uuid);
// 65 bytes, the first 0x04 (an uncompressed P-256 point by its form).
bool valid_public_key(std::span<const std::uint8_t> key);

// True when `key` is the sign key or the answer key of a removed device.
Result<bool> key_removed(sql::Connection& conn, std::span<const std::uint8_t> key);
// The live device with this uuid, or none.
Result<std::optional<TrustedDevice>> live_device(sql::Connection& conn, std::string_view uuid);
// The same on the open vault; Locked while it is locked.
Result<std::optional<TrustedDevice>> live_device(Vault& vault, std::string_view uuid);

// The next version of a row: (updated_at, updated_by). It is never below the previous
// version plus one, so versions grow even when the clock goes back.
Result<std::pair<std::int64_t, std::string>> next_version(sql::Connection& conn,
                                                          std::optional<std::int64_t> previous);

// The map as a compact JSON object in ascending key order.
Result<std::string> relay_devices_json(const std::map<std::string, std::uint64_t>& map);

// The JSON form carried by the sealed pairing handoff: one compact object, keys in
// declaration order, keys of bytes as arrays of integers.
std::string to_json(const TrustedDevice& device);

}  // namespace trusted_device

// The names the rest of the program has used for the record.
using TrustedDevice = trusted_device::TrustedDevice;
using DeviceKind = trusted_device::TrustedDeviceKind;

}  // namespace tovrel::vault
