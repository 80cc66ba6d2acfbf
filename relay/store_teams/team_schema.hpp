// The schema of a team's store file, version 8, in the pieces each migration step adds,
// and the schema probes that the migrations (here and in the directory) use.
// Constant text and functions without state; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::store {

inline constexpr int kTeamSchemaVersion = 8;
// Members' tokens count as a way into a new team for 14 days.
inline constexpr std::int64_t kMemberTokenWindowSeconds = 1209600;

namespace team_schema {
extern const char* const kBase;
extern const char* const kDevicePiece;  // version 3
extern const char* const kV4Piece;
extern const char* const kV5Piece;
extern const char* const kV6Piece;
extern const char* const kAgentItems;   // version 7
extern const char* const kPushHandle;   // version 8
extern const char* const kMemberTable;  // the current `member` and `invite`, for the version-3 step
extern const char* const kInviteTable;
// The whole text of a new file, "PRAGMA user_version = 8;" last.
const std::string& full();
}  // namespace team_schema

error::RelayResult<bool> has_column(tovrel::sql::Connection& conn, std::string_view table, std::string_view column);
error::RelayResult<bool> has_table(tovrel::sql::Connection& conn, std::string_view name);

// The copy of a store file before a migration step: `path` + `suffix` (".pre-v4"), written
// through a ".tmp" name and renamed into place.
error::RelayStatus write_pre(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tovrel_relay::server::store
