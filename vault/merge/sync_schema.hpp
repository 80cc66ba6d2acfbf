// The merge folder holds what syncing copies of a vault needs: the sync columns, clocks
// and the origins of merged values.
//
// The sync identity inside a vault file: the schema steps that add it (13 and 14), the
// uuid derivation for records that predate it, the sync triggers, and the device row that
// every working connection makes sure of. Functions take a connection the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

namespace sync {
// Step 13: creates sync_meta and its row with a new random version-4 vault id.
Status add_schema_v13(sql::Connection& conn);
// Lower-case hex, two characters per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
}  // namespace sync

namespace merge {
// Step 14: the sync columns, tables, indexes and triggers, with uuids for older rows.
Status add_schema_v14(sql::Connection& conn);
// The SQL of step 14's unique indexes, triggers and version.
std::string triggers_sql();
// The three sync stamp triggers of each named item-dependent table.
std::string child_triggers_sql(std::span<const std::string_view> tables);
// First 16 bytes of SHA-256 over "tovrel-record-v1" and the parts, each after a zero
// byte, as 32 lower-case hex digits. The same parts give the same uuid on every device.
std::string derived_uuid(std::span<const std::string_view> parts);
std::string derived_uuid(std::string_view a, std::string_view b, std::string_view c);
std::string derived_uuid(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                         std::string_view e);
// The current Unix time in whole seconds; 0 for a clock before 1970.
std::int64_t now_secs();
// Inserts sync_device row 1 when it is missing, then writes the missing origin events of
// older conflict copies; a failure of either is returned.
Status ensure_device(sql::Connection& conn);
// ensure_device, then gives row 1 a new random device id (a restored copy syncs as its own device).
Status new_device(sql::Connection& conn);
}  // namespace merge

// SQL texts the triggers use.
inline constexpr std::string_view kTriggerNow = "CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)";
inline constexpr std::string_view kTriggerDevice = "COALESCE((SELECT device_id FROM sync_device WHERE id = 1), '')";
inline constexpr std::string_view kTriggerNotApplying = "COALESCE((SELECT applying FROM sync_device WHERE id = 1), 0) = 0";

}  // namespace tovrel::vault
