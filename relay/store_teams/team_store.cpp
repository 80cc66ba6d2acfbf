// Team store files: creating them at the current schema and carrying older files forward,
// one version per transaction, each step preceded by a copy of the whole file.
#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

#include "relay/store_teams/store.hpp"
#include "relay/store_teams/team_schema.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::Connection;

RelayStatus exec_mapped(Connection& conn, const char* sql) {
  if (auto ok = conn.exec(sql); !ok) return std::unexpected(db(ok.error()));
  return {};
}

RelayStatus set_version(Connection& conn, int version) {
  const std::string sql = fmt::format("PRAGMA user_version = {}", version);
  return exec_mapped(conn, sql.c_str());
}

// The step's change itself, inside its transaction.
RelayStatus step_change(Connection& conn, int version) {
  switch (version) {
    case 4: return exec_mapped(conn, team_schema::kV4Piece);
    case 5: return exec_mapped(conn, team_schema::kV5Piece);
    case 6: return exec_mapped(conn, team_schema::kV6Piece);
    case 7: {
      auto has = has_column(conn, "agent", "items");
      if (!has) return std::unexpected(has.error());
      return *has ? RelayStatus{} : exec_mapped(conn, team_schema::kAgentItems);
    }
    case 8: {
      auto has = has_table(conn, "push_handle");
      if (!has) return std::unexpected(has.error());
      if (!*has) return exec_mapped(conn, team_schema::kPushHandle);
      // A table from an earlier build keeps only the handles of live devices of live members.
      return exec_mapped(conn,
                         "DELETE FROM push_handle WHERE device_id IN (SELECT d.id FROM device d JOIN member m ON "
                         "m.id = d.member_id WHERE d.revoked_at IS NOT NULL OR m.revoked_at IS NOT NULL)");
    }
    default: return tovrel::fail("relay_error", "The team vault has an unknown schema version.");
  }
}

RelayStatus rebuild_members_and_invites(Connection& conn, std::int64_t now) {
  const std::string rebuild = fmt::format(
      "CREATE TABLE member_v3 ({}); CREATE TABLE invite_v3 ({});"
      "INSERT INTO member_v3 (id, name, role, token_hash, created_at, revoked_at) "
      "SELECT id, name, role, token_hash, created_at, revoked_at FROM member;"
      "INSERT INTO invite_v3 (id, code_hash, role, created_by, created_at, expires_at, used_by, used_at) "
      "SELECT id, code_hash, role, created_by, created_at, expires_at, used_by, used_at FROM invite;"
      "DROP TABLE invite; DROP TABLE member;"
      "ALTER TABLE member_v3 RENAME TO member; ALTER TABLE invite_v3 RENAME TO invite;"
      "CREATE UNIQUE INDEX member_name_live ON member(name) WHERE revoked_at IS NULL;"
      "ALTER TABLE team ADD COLUMN member_tokens_until INTEGER;",
      team_schema::kMemberTable, team_schema::kInviteTable);
  if (auto ok = exec_mapped(conn, rebuild.c_str()); !ok) return ok;
  if (auto ok = exec_mapped(conn, team_schema::kDevicePiece); !ok) return ok;
  auto stmt = conn.prepare("UPDATE team SET member_tokens_until = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, saturating_add(now, kMemberTokenWindowSeconds));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  auto check = conn.prepare("PRAGMA foreign_key_check");
  if (!check) return std::unexpected(db(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(db(row.error()));
  if (*row) {
    return tovrel::fail("relay_error", "The team vault has invalid foreign keys. The schema change was rolled back.");
  }
  return set_version(conn, 3);
}

void rollback_if_open(Connection& conn) {
  if (sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.exec("ROLLBACK");
}

RelayError step_failure(int version, const RelayError& cause) {
  return RelayError{"relay_error",
                    fmt::format("The team file cannot be moved to schema version {}: {} It is still version {} and "
                                "unchanged; free disk space or read the log, then start the relay again.",
                                version, cause.message, version - 1)};
}

}  // namespace

// One step, to `version`, with the store's mutex held throughout.
RelayStatus run_migration_step(Store& store, const fs::path& path, int version) {
  std::lock_guard lock(store.mutex_);
  Connection& conn = store.conn_;
  if (auto ok = write_pre(path, fmt::format(".pre-v{}", version)); !ok) return ok;
  if (version == 3) {
    if (auto ok = exec_mapped(conn, "PRAGMA foreign_keys = OFF"); !ok) return ok;
  }
  RelayStatus result = exec_mapped(conn, "BEGIN IMMEDIATE");
  if (result) {
    result = version == 3 ? rebuild_members_and_invites(conn, clamp_i64(now_unix())) : step_change(conn, version);
  }
  if (result && version != 3) result = set_version(conn, version);
  if (result) result = exec_mapped(conn, "COMMIT");
  if (!result) rollback_if_open(conn);
  if (version == 3) (void)conn.exec("PRAGMA foreign_keys = ON");
  return result;
}

RelayStatus Store::migrate_v4(const fs::path& path) { return run_migration_step(*this, path, 4); }
RelayStatus Store::migrate_v5(const fs::path& path) { return run_migration_step(*this, path, 5); }
RelayStatus Store::migrate_v6(const fs::path& path) { return run_migration_step(*this, path, 6); }
RelayStatus Store::migrate_v7(const fs::path& path) { return run_migration_step(*this, path, 7); }
RelayStatus Store::migrate_v8(const fs::path& path) { return run_migration_step(*this, path, 8); }

namespace {

// A served team store reads beside its writer (see `Store::read`).
RelayResult<StoreHandle> with_readers(RelayResult<StoreHandle> store, const fs::path& path,
                                      std::optional<std::string_view> key) {
  if (!store) return store;
  if (auto ok = (*store)->keep_readers(path, key); !ok) return std::unexpected(ok.error());
  return store;
}

}  // namespace

RelayResult<StoreHandle> Store::create_team(const fs::path& path, std::string_view key, const FirstRows& first) {
  // Derived once, as `open_team` does, with the salt drawn here: the engine would draw one
  // and derive again, and the new team's first reads beside a write would derive once more.
  auto keys = new_file_key(key);
  if (!keys) return std::unexpected(keys.error());
  // The directory names the file only once it is complete, and a start removes unnamed ones.
  return with_readers(create_at(path, keys->with_salt.view(), team_schema::full().c_str(), first, NewFile::unnamed),
                      path, keys->key.view());
}

RelayResult<StoreHandle> Store::create_team_plain(const fs::path& path, const config::RelayConfig& config,
                                                  const FirstRows& first) {
  return with_readers(create_plain(path, config, team_schema::full().c_str(), first, NewFile::unnamed), path,
                      std::nullopt);
}

RelayResult<StoreHandle> Store::open_team(const fs::path& path, std::string_view key) {
  // The key is derived once, here, and the writer and its readers open with its raw form:
  // else the first reads beside a write would wait for a derivation of their own, a few
  // hundred milliseconds with the reader's place held. A file that cannot be read takes the
  // open below, which says why.
  auto raw = raw_key_of(path, key);
  if (raw) key = raw->view();
  auto store = open_at(path, key);
  if (!store) return store;
  auto version = (*store)->user_version();
  if (!version) return std::unexpected(version.error());
  if (*version == 1) {
    return tovrel::fail("relay_error",
                        "This team vault is from the first alpha and holds plaintext item values. Start with a new "
                        "data volume: there is no migration.");
  }
  if (*version < 2 || *version > kTeamSchemaVersion) {
    return tovrel::fail("relay_error", "The team vault has an unknown schema version.");
  }
  if (*version == 2) {
    if (auto ok = run_migration_step(**store, path, 3); !ok) return std::unexpected(step_failure(3, ok.error()));
  }
  for (int next = 4; next <= kTeamSchemaVersion; ++next) {
    auto now = (*store)->user_version();
    if (!now) return std::unexpected(now.error());
    if (*now != next - 1) continue;
    if (auto ok = run_migration_step(**store, path, next); !ok) return std::unexpected(step_failure(next, ok.error()));
  }
  return with_readers(std::move(store), path, key);
}

namespace {

// The first open of a store opened on demand (a plain file, which is never migrated): a file
// of another schema is refused.
RelayStatus at_current_schema(Connection& conn) {
  auto version = pragma_i64(conn, "user_version");
  if (!version) return std::unexpected(version.error());
  if (*version != kTeamSchemaVersion) {
    return tovrel::fail("relay_error", "A plain team file has another schema version than this relay.");
  }
  return {};
}

}  // namespace

RelayResult<StoreHandle> Store::unopened_team_plain(const fs::path& path, const config::RelayConfig& config) {
  if (auto ok = plain_allowed(config); !ok) return std::unexpected(ok.error());
  return make_unopened(path, at_current_schema);
}

RelayResult<StoreHandle> Store::open_team_plain(const fs::path& path, const config::RelayConfig& config) {
  auto store = open_plain(path, config);
  if (!store) return store;
  auto version = (*store)->user_version();
  if (!version) return std::unexpected(version.error());
  if (*version != kTeamSchemaVersion) {
    return tovrel::fail("relay_error", "A plain team file has another schema version than this relay.");
  }
  return with_readers(std::move(store), path, std::nullopt);
}

}  // namespace tovrel_relay::server::store
