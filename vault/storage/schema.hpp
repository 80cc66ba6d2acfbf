// The vault schema and its steps. A file carries the number of the last step applied to
// it (user_version and vault_meta.schema_version, always equal). New files run every step
// from 1 to kCurrentSchemaVersion in one transaction; older files run the steps above their version on
// unlock, also in one transaction, so a file moves forward one whole migration or not at
// all. Only the steps here create, alter or drop tables, indexes and triggers.
// Functions take a connection that the caller owns and serialises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// The latest schema version: new files are made at it and older files migrate to it.
inline constexpr int kCurrentSchemaVersion = 34;
// Steps 1 to 29 follow one another; 30, 31 and 33 were never written by any release, so
// step 32 comes after 29.
inline constexpr int kLastUnbrokenStep = 29;
inline constexpr int kStepAfterGap = 32;

// Runs every step whose number lies in [first, last], in order, inside the caller's
// transaction. The first failing step's error is returned.
Status apply_schema_steps(sql::Connection& conn, int first, int last);

// The first step to run for a file at `version`.
int first_step_after(int version);

// Brings a keyed connection of a file at a supported version below the current one to
// kCurrentSchemaVersion, in one BEGIN IMMEDIATE transaction, then verifies its columns.
Status migrate_to_current(sql::Connection& conn, int version);

// Proves that `schema_name` ("main" or an attached name chosen by code, never outside
// input) has the bookkeeping row of `version` and every column of that version;
// UnsupportedSchema otherwise. Statements are only prepared, never run.
Status verify_expected_columns_in(sql::Connection& conn, std::string_view schema_name, int version);

// The probe statements of a version ("SELECT a, b FROM t LIMIT 0"), in step order.
std::vector<std::string> column_probes(int version);

// Creates the schema of a new, empty, keyed file: steps 1 to `last_step` in one
// BEGIN IMMEDIATE transaction. Used for new vaults (last_step 34) and, by tests, to make
// files of older versions the same way old releases did.
Status initialize_schema(sql::Connection& conn, int last_step);

// Sets vault_meta.schema_version (row 1), then the pragma user_version, to `version`.
Status set_schema_version(sql::Connection& conn, int version);

// A step made of one fixed block of SQL: runs it, then sets the version.
Status run_batch_step(sql::Connection& conn, const char* sql, int version);

namespace schema18 {
Status add_schema_v18(sql::Connection& conn);
// Deletes the item's rows from the item-keyed tables of step 18.
Status forget_item(sql::Connection& conn, std::int64_t item_id);
}  // namespace schema18

namespace schema19 {
Status add_schema_v19(sql::Connection& conn);
Status forget_item(sql::Connection& conn, std::int64_t item_id);
}  // namespace schema19

namespace schema32 {
Status add_schema_v32(sql::Connection& conn);
Status forget_item(sql::Connection& conn, std::int64_t item_id);
}  // namespace schema32

namespace passkey {
// Renames older fields whose names begin with "passkey_", a prefix now reserved.
Status add_schema_v17(sql::Connection& conn);
// The new name of such a field: not taken on the item, at most 64 characters.
std::string legacy_name(std::string_view name, const std::vector<std::string>& taken);
}  // namespace passkey

}  // namespace tovrel::vault
