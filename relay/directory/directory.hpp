// The relay-wide directory "relay.db": its teams (with each store file's key, state, kind
// and limits), one-time team and node codes, connect keys and the relay's own audit. It
// opens or creates the file through the store handle, upgrades older files to 1006 on
// open, and offers the team-row reads and the code and connect-key rules that the hub's
// transactions build on.
//
// Thread-safety: the directory's store serialises all access; the connection-level
// functions take no lock of their own and run inside the caller's `tx` or `with`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/audit/audit.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/directory/team_limits.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::directory {

using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

enum class TeamState { active, suspended };

struct TeamRow {
  explicit TeamRow(ids::TeamId team) : id(std::move(team)) {}

  ids::TeamId id;
  std::string name;
  tovrel::SecretText file_key;
  bool suspended = false;
  bool legacy = false;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> suspended_at;
  TeamLimits limits;
  TeamKind kind = TeamKind::operator_;
  std::optional<std::string> suspend_reason;
  std::optional<std::string> account_id;
  std::optional<std::string> vault_id;
};

struct FoundCode {
  std::uint64_t id = 0;
  bool node = false;
};

// A token text: `prefix` and 64 lower-case hexadecimal digits of 32 random bytes.
RelayResult<tovrel::SecretText> new_token(std::string_view prefix);
// "tovrel_tcd_" and its 64 digits.
inline constexpr std::string_view kTeamCodePrefix = "tovrel_tcd_";
RelayResult<tovrel::SecretText> new_team_code();
bool is_team_code(std::string_view text);

class Directory {
 public:
  static RelayResult<Directory> open(const config::RelayConfig& config);
  static RelayResult<Directory> create(const config::RelayConfig& config);
  static RelayResult<Directory> create_at(const std::filesystem::path& path, std::string_view key);

  const store::StoreHandle& store() const { return store_; }
  audit::Audit& audit() const { return *audit_; }
  const audit::AuditHandle& audit_handle() const { return audit_; }

  // A new one-time code (a node pairing code with `node`), stored only as its SHA-256.
  RelayResult<tovrel::SecretText> insert_code(bool node, std::uint64_t expires_at, std::uint64_t now);
  RelayStatus set_state(const ids::TeamId& team, TeamState state, std::optional<std::string> reason,
                        std::uint64_t now);
  // Deletes the team's row; with `free_key` its connect keys can create a team again.
  // True when a key was freed.
  RelayResult<bool> remove(const ids::TeamId& team, bool free_key, std::uint64_t now);

 private:
  explicit Directory(store::StoreHandle store) : store_(std::move(store)) {}
  store::StoreHandle store_;
  audit::AuditHandle audit_ = audit::Audit::create();
};

RelayResult<std::vector<TeamRow>> read_teams(Connection& conn);
RelayResult<std::optional<TeamRow>> team_by_id(Connection& conn, const ids::TeamId& team);
RelayResult<FoundCode> find_team_code(Connection& conn, std::string_view code, std::uint64_t now);
RelayStatus mark_team_code_used(Connection& conn, std::uint64_t code_id, const ids::TeamId& team, std::uint64_t now);
std::array<std::uint8_t, 32> connect_key_hash(std::span<const std::uint8_t> key);
RelayStatus check_connect_key(Connection& conn, std::span<const std::uint8_t> key_hash, std::uint64_t per_day,
                              std::uint64_t now);
tovrel::Error connect_key_used();
RelayStatus check_connect_room(Connection& conn, std::uint64_t most);
RelayStatus insert_connect_key(Connection& conn, std::span<const std::uint8_t> key_hash, const ids::TeamId& team,
                               std::uint64_t now);
RelayStatus insert_connect_team(Connection& conn, const ids::TeamId& team, std::string_view name,
                                std::string_view file_key, const TeamLimits& limits, std::uint64_t now);
RelayStatus insert_vault_store(Connection& conn, const ids::TeamId& team, std::string_view name,
                               std::string_view file_key, const TeamLimits& limits, std::string_view account_id,
                               std::string_view vault_id, std::uint64_t now);

// The creating statement that sqlite_master keeps under `name`, or none.
RelayResult<std::optional<std::string>> schema_sql(Connection& conn, std::string_view name);
// A conflict from a store creation becomes "The relay already exists. ..."
tovrel::Error already_exists(tovrel::Error error);

}  // namespace tovrel_relay::server::directory
