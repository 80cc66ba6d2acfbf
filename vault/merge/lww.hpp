// The side tables merged row by row by last writer (folders, shared vaults, vault secrets,
// trusted devices), shared by the merge and the record digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::merge {

struct LwwTable {
  std::string_view name;
  std::string_view key;
  std::span<const std::string_view> columns;  // the other columns, in order
  int since = 0;                              // first schema version that has the table
  bool deletion_wins = false;                 // a removed row stays removed
};

namespace lww_columns {
inline constexpr std::array<std::string_view, 7> kFolder{"parent_uuid", "name",       "position", "created_at",
                                                         "updated_at",  "updated_by", "deleted_at"};
inline constexpr std::array<std::string_view, 8> kSharedVault{"name",       "color",      "relay_url",  "team_id",
                                                              "created_at", "updated_at", "updated_by", "deleted_at"};
inline constexpr std::array<std::string_view, 3> kVaultSecret{"value", "updated_at", "updated_by"};
inline constexpr std::array<std::string_view, 9> kTrustedDevice{"name",       "kind",       "relay_devices",
                                                                "sign_key",   "answer_key", "created_at",
                                                                "updated_at", "updated_by", "deleted_at"};
}  // namespace lww_columns

// In merge order.
inline constexpr std::array<LwwTable, 4> kLwwTables{{
    {"folder", "uuid", lww_columns::kFolder, 18, false},
    {"shared_vault", "uuid", lww_columns::kSharedVault, 18, false},
    {"vault_secret", "name", lww_columns::kVaultSecret, 18, false},
    {"trusted_device", "uuid", lww_columns::kTrustedDevice, 19, true},
}};

// Takes every row of the copy's table that is new here or whose stamp (time, then device)
// is greater; with deletion_wins a removal beats a live row. Nothing below `since`.
// The number of rows inserted or changed.
Result<std::uint64_t> merge_lww(sql::Connection& conn, const LwwTable& table, int copy_version);

// True when the vault's table holds a row the copy's lacks, or one that differs.
Result<bool> lww_vault_ahead(sql::Connection& conn, const LwwTable& table, int copy_version);

}  // namespace tovrel::vault::merge
