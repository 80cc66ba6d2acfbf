/*
 * Opens, creates and upgrades relay.db and runs the SQL for its teams, one-time codes and connect
 * keys. Opening reads the file's version and then, in one transaction, either runs the upgrade
 * steps in order or completes the accounts step of a current file. The writing methods of
 * Directory open their own transaction and add the audit row inside it, so a change and its record
 * belong together. The free functions work on a connection the caller holds; a check such as
 * find_team_code or check_connect_key belongs in the same transaction as the write that relies on
 * it.
 */
#include "relay/directory/directory.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "relay/directory/directory_schema.hpp"
#include "relay/store_teams/team_schema.hpp"

namespace tovrel_relay::server::directory {
namespace {

using tovrel::json::Json;
using store::db;

// team_from_row reads these columns by position, so their order here and the indexes there must
// change together. Callers append their own WHERE or ORDER BY.
constexpr const char* kTeamColumns =
    "SELECT id, name, file_key, state, legacy, created_at, suspended_at, limits, kind, suspend_reason, account_id, "
    "vault_id FROM team";
constexpr std::int64_t kDaySeconds = 86400;

std::unexpected<tovrel::Error> not_found() { return tovrel::fail("not_found", "No such team."); }
// One answer for a malformed, unknown, used or expired code, so the reply does not tell which it
// was.
std::unexpected<tovrel::Error> invite_invalid() {
  return tovrel::fail("invite_invalid", "The team code is not valid, was used, or expired.");
}

RelayStatus exec_mapped(Connection& conn, const char* sql) {
  if (auto ok = conn.exec(sql); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Takes the result of prepare itself, so a failed prepare is reported here and the insert
// functions below need no error branch of their own.
RelayStatus run(tovrel::sql::DbResult<tovrel::sql::Statement>& stmt) {
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// A row that breaks the directory's rules reads as the store's database error.
RelayResult<TeamRow> team_from_row(tovrel::sql::Statement& s) {
  const auto bad = [] { return std::unexpected(db(tovrel::sql::DbError{1, "bad team row"})); };
  auto id = ids::TeamId::parse(s.column_text(0));
  auto kind = kind_from_name(s.column_text(8));
  if (!id || !kind) return bad();
  // The kind is parsed first because stored limits are read against it. The text is optional: rows
  // older than the limits column hold NULL there.
  auto limits = TeamLimits::from_stored(s.column_optional_text(7), *kind);
  if (!limits || !TeamLimits::validate(*limits)) return bad();
  TeamRow row(std::move(*id));
  row.name = s.column_text(1);
  row.file_key = tovrel::SecretText(s.column_secret(2));
  // Any state text other than "active" counts as suspended, so an unknown value does not leave a
  // team active.
  row.suspended = s.column_text(3) != "active";
  row.legacy = s.column_int(4) == 1;
  row.created_at = unsigned_of(s.column_int(5));
  if (auto at = s.column_optional_int(6)) row.suspended_at = unsigned_of(*at);
  row.limits = *limits;
  row.kind = *kind;
  row.suspend_reason = s.column_optional_text(9);
  row.account_id = s.column_optional_text(10);
  row.vault_id = s.column_optional_text(11);
  return row;
}

RelayResult<bool> exists_table(Connection& conn, const char* name) { return store::has_table(conn, name); }

// Creates just the marks whose names sqlite_master does not hold yet, so running it again on a
// complete file changes nothing.
RelayStatus add_share_marks(Connection& conn) {
  for (const auto& mark : schema::kShareMarks) {
    auto found = schema_sql(conn, mark.name);
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    if (auto ok = exec_mapped(conn, mark.sql); !ok) return ok;
  }
  return {};
}

// A missing table or column refuses the file before anything is changed, while a failed lookup
// returns its own database error. Its caller runs it first, since the later steps copy and extend
// these tables.
RelayStatus refuse_earlier_accounts_step(Connection& conn) {
  const auto refuse = [] {
    return tovrel::fail("relay_error",
                        "relay.db holds the accounts tables of an earlier, unreleased build of directory 1006 (no "
                        "account_list.name, account_list.team_id, account_id_used, account_join.signature, or "
                        "account.recovery_rotated_at). This build cannot open it: restore relay.db from the backup "
                        "taken before that build, or start that build's image again.");
  };
  auto used = exists_table(conn, "account_id_used");
  if (!used) return std::unexpected(used.error());
  if (!*used) return refuse();
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"account_list", "name"}, {"account_list", "team_id"}, {"account_join", "signature"},
      {"account", "recovery_rotated_at"}};
  for (const auto& [table, column] : kColumns) {
    auto has = store::has_column(conn, table, column);
    if (!has) return std::unexpected(has.error());
    if (!*has) return refuse();
  }
  return {};
}

// Runs at each open of a 1006 file, and during an upgrade when the team table already has
// account_id. Each part first looks whether its result is there, so a finished file is only read.
RelayStatus finish_accounts_step(Connection& conn) {
  if (auto ok = refuse_earlier_accounts_step(conn); !ok) return ok;
  auto list = schema_sql(conn, "account_list");
  if (!list) return std::unexpected(list.error());
  // SQLite cannot change a CHECK constraint in place, so the stored CREATE text is searched for
  // the quoted operation name to tell whether the table allows it.
  if (!*list || (*list)->find("'store'") == std::string::npos) {
    // An operation check from before the "store" operation: the table is rebuilt with its rows.
    const std::string rebuild =
        std::string("DROP INDEX IF EXISTS account_list_named; DROP INDEX IF EXISTS account_list_peer;"
                    "DROP INDEX IF EXISTS account_list_team;"
                    "ALTER TABLE account_list RENAME TO account_list_before_store;") +
        schema::kAccountList +
        "INSERT INTO account_list (account_id, version, op, key, link_hash, name, by_key, signature, hash, "
        "created_at, peer_account, peer_root, team_id) SELECT account_id, version, op, key, link_hash, name, by_key, "
        "signature, hash, created_at, peer_account, peer_root, team_id FROM account_list_before_store;"
        "DROP TABLE account_list_before_store;";
    // The indexes are dropped first because SQLite keeps an index and its name when the table is
    // renamed, which would leave those names taken. The rows are copied by column name, so column
    // order does not matter, and the old table goes last.
    if (auto ok = exec_mapped(conn, rebuild.c_str()); !ok) return ok;
  }
  if (auto ok = add_share_marks(conn); !ok) return ok;
  auto rotated_by = store::has_column(conn, "account", "recovery_rotated_by");
  if (!rotated_by) return std::unexpected(rotated_by.error());
  // The column has no default, so existing accounts read NULL here.
  if (!*rotated_by) return exec_mapped(conn, "ALTER TABLE account ADD COLUMN recovery_rotated_by TEXT;");
  return {};
}

RelayStatus migrate_1005(Connection& conn) {
  auto has = store::has_column(conn, "team_code", "kind");
  if (!has) return std::unexpected(has.error());
  // SQLite refuses to add a column twice, so a file that already has kind skips to the version
  // number.
  if (!*has) {
    if (auto ok = exec_mapped(conn, schema::kTeamCodeKind); !ok) return ok;
  }
  return exec_mapped(conn, "PRAGMA user_version = 1005");
}

RelayStatus migrate_accounts(Connection& conn) {
  auto has = store::has_column(conn, "team", "account_id");
  if (!has) return std::unexpected(has.error());
  // An account_id column in a file numbered below 1006 means the accounts step was already
  // applied; its tables are then completed, not created again.
  if (*has) return finish_accounts_step(conn);
  const std::string step = std::string(schema::kAccountsTeam) + schema::kAccountTables + schema::kAccountList;
  if (auto ok = exec_mapped(conn, step.c_str()); !ok) return ok;
  return add_share_marks(conn);
}

// The tests are not exclusive: a file enters at its version and falls through the rest. A 1003
// file gets the OAuth tables, then the 1005 step, then the accounts step; a 1005 file gets the
// accounts step alone. SQLite keeps user_version in the database file, so the number changes under
// the same transaction as the tables.
RelayStatus upgrade_from(Connection& conn, std::int64_t version) {
  // Sets no version of its own, because a file that enters here also enters the next block, which
  // sets 1003.
  if (version <= 1001) {
    if (auto ok = exec_mapped(conn, "ALTER TABLE team ADD COLUMN limits TEXT;"); !ok) return ok;
  }
  // The default makes existing teams operator teams; SQLite demands a non-null default when a NOT
  // NULL column is added.
  if (version <= 1002) {
    const std::string step = std::string(
                                 "ALTER TABLE team ADD COLUMN kind TEXT NOT NULL DEFAULT 'operator' CHECK (kind IN "
                                 "('operator','connect'));"
                                 "ALTER TABLE team ADD COLUMN suspend_reason TEXT;") +
                             schema::kConnectKey + "PRAGMA user_version = 1003;";
    if (auto ok = exec_mapped(conn, step.c_str()); !ok) return ok;
  }
  if (version <= 1003) {
    const std::string step = std::string(schema::kOauth) + "PRAGMA user_version = 1004;";
    if (auto ok = exec_mapped(conn, step.c_str()); !ok) return ok;
  }
  if (version <= 1004) {
    if (auto ok = migrate_1005(conn); !ok) return ok;
  }
  if (auto ok = migrate_accounts(conn); !ok) return ok;
  return exec_mapped(conn, "PRAGMA user_version = 1006");
}

// Chooses by connect_mode just as Directory::create does, so a file is opened in the way that
// matches its creation. Change both together.
RelayResult<store::StoreHandle> open_directory_file(const config::RelayConfig& config) {
  const auto path = config.data_dir / "relay.db";
  if (config.connect.connect_mode) return store::Store::open_plain(path, config);
  return store::Store::open_at(path, config.master_key.view());
}

// Gives the conditional in set_state an optional operand; a plain integer and std::nullopt have no
// common type.
std::optional<std::int64_t> bound(std::uint64_t v) { return clamp_i64(v); }

}  // namespace

RelayResult<tovrel::SecretText> new_team_code() { return new_token(kTeamCodePrefix); }

RelayResult<tovrel::SecretText> new_token(std::string_view prefix) {
  auto bytes = tovrel::random_secret(32);
  if (!bytes) return tovrel::fail("relay_error", "The system has no random source.");
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserves the final length, the prefix and two digits for each of 32 bytes, so the secret text
  // need not move to a larger buffer while it grows.
  tovrel::SecretBytes text = tovrel::SecretBytes::with_capacity(prefix.size() + 64);
  text.append(prefix);
  for (std::uint8_t b : bytes->bytes()) {
    // The high half of the byte comes first: 0xAF gives index 10, 'a', and then index 15, 'f'.
    text.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kHex[b & 15]));
  }
  return tovrel::SecretText(std::move(text));
}

bool is_team_code(std::string_view text) {
  // The prefix has 11 characters, so a code has 75. The size is tested first, which keeps the
  // iterator past the prefix within the text below.
  if (text.size() != kTeamCodePrefix.size() + 64 || !text.starts_with(kTeamCodePrefix)) return false;
  // Upper-case digits are refused; codes are looked up by the hash of their text, so another case
  // would not match anyway.
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(kTeamCodePrefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

tovrel::Error already_exists(tovrel::Error error) {
  if (error.code == "conflict") return {"conflict", "The relay already exists. Refusing to create it again."};
  return error;
}

RelayResult<std::optional<std::string>> schema_sql(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<std::string>{};
  // The text may be NULL even for a row that exists, as SQLite stores no SQL for the indexes it
  // makes itself; callers see that as none.
  return stmt->column_optional_text(0);
}

RelayResult<Directory> Directory::open(const config::RelayConfig& config) {
  auto opened = open_directory_file(config);
  if (!opened) return std::unexpected(opened.error());
  auto version = (*opened)->user_version();
  if (!version) return std::unexpected(version.error());
  // A new SQLite file has user_version 0 and fails the lower limit; a file from a later build
  // fails the upper one.
  if (*version < 1001 || *version > schema::kDirectoryVersion) {
    return tovrel::fail("relay_error", "relay.db is not the directory of a relay, or has an unknown version.");
  }
  const std::int64_t from = *version;
  auto upgraded = (*opened)->tx([&](Connection& conn) -> RelayResult<int> {
    // A file already at the current version still goes through the finishing step, because its
    // accounts tables may lack later additions.
    auto ok = from == schema::kDirectoryVersion ? finish_accounts_step(conn) : upgrade_from(conn, from);
    if (!ok) return std::unexpected(ok.error());
    return 0;
  });
  if (!upgraded) return std::unexpected(upgraded.error());
  return Directory(std::move(*opened));
}

RelayResult<Directory> Directory::create(const config::RelayConfig& config) {
  if (config.connect.connect_mode) {
    // A new file gets the full current schema at once and skips the upgrade steps. The temporary
    // string behind c_str() lives until the call returns, so the pointer must not be kept beyond
    // it.
    auto created = store::Store::create_plain(config.data_dir / "relay.db", config, schema::full().c_str());
    if (!created) return std::unexpected(already_exists(created.error()));
    return Directory(std::move(*created));
  }
  return create_at(config.data_dir / "relay.db", config.master_key.view());
}

RelayResult<Directory> Directory::create_at(const std::filesystem::path& path, std::string_view key) {
  auto created = store::Store::create_at(path, key, schema::full().c_str());
  if (!created) return std::unexpected(already_exists(created.error()));
  return Directory(std::move(*created));
}

// Makes the code before the transaction, stores its hash with the audit row, and returns the text
// only when both were written. The text cannot be read back later.
RelayResult<tovrel::SecretText> Directory::insert_code(bool node, std::uint64_t expires_at, std::uint64_t now) {
  auto code = new_team_code();
  if (!code) return code;
  const auto hash = tovrel::crypto::sha256(code->bytes().bytes());
  auto written = store_->tx([&](Connection& conn) -> RelayResult<int> {
    auto stmt = conn.prepare("INSERT INTO team_code (code_hash, created_at, expires_at, kind) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind_blob(1, hash).bind(2, clamp_i64(now)).bind(3, clamp_i64(expires_at)).bind(4, node ? "node" : "operator");
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    // The row id is taken before the audit write, since another insert on this connection would
    // replace it. The audit names the code by this id, not by its text.
    const Json detail{{"code_id", unsigned_of(conn.last_insert_rowid())}, {"expires_at", expires_at}};
    auto row = audit_->write_on(conn, now, "operator", node ? "node_code_created" : "team_code_created",
                               std::nullopt, detail);
    if (!row) return std::unexpected(row.error());
    return 0;
  });
  if (!written) return std::unexpected(written.error());  // the code's buffer is wiped as it goes
  return code;
}

// Writes the state without looking at the former one: suspending a suspended team sets a new time
// and reason. Resuming clears the time, but the reason is stored as given, so pass none to clear
// it.
RelayStatus Directory::set_state(const ids::TeamId& team, TeamState state, std::optional<std::string> reason,
                                 std::uint64_t now) {
  auto done = store_->tx([&](Connection& conn) -> RelayResult<int> {
    auto stmt = conn.prepare("UPDATE team SET state = ?1, suspended_at = ?2, suspend_reason = ?3 WHERE id = ?4");
    if (!stmt) return std::unexpected(db(stmt.error()));
    const bool suspended = state == TeamState::suspended;
    stmt->bind(1, suspended ? "suspended" : "active")
        .bind(2, suspended ? bound(now) : std::nullopt)
        .bind(3, reason)
        .bind(4, team.str());
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    // SQLite counts matched rows even when their values stay the same, so 0 means that the team
    // does not exist. Read it before the audit write, which may change the count.
    if (conn.changes() == 0) return not_found();
    Json detail{{"team_id", team.str()}};
    if (reason) detail["reason"] = *reason;
    auto row = audit_->write_on(conn, now, "operator", suspended ? "team_suspended" : "team_resumed", std::nullopt,
                               detail);
    if (!row) return std::unexpected(row.error());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Deletes the team, detaches its connect keys and audits both in one transaction. An unknown team
// ends with not_found before any key is touched.
RelayResult<bool> Directory::remove(const ids::TeamId& team, bool free_key, std::uint64_t now) {
  return store_->tx([&](Connection& conn) -> RelayResult<bool> {
    auto deleted = conn.prepare("DELETE FROM team WHERE id = ?1");
    if (!deleted) return std::unexpected(db(deleted.error()));
    deleted->bind(1, team.str());
    if (auto ok = run(deleted); !ok) return std::unexpected(ok.error());
    if (conn.changes() == 0) return not_found();
    // Freeing overwrites the hash with random bytes, so check_connect_key no longer finds the key.
    // The row and its created_at stay, so the creation still counts towards the daily limit.
    // Without free_key the hash stays and the key remains used.
    auto keys = conn.prepare(free_key
                                 ? "UPDATE connect_key SET key_hash = randomblob(32), team_id = NULL WHERE team_id = ?1"
                                 : "UPDATE connect_key SET team_id = NULL WHERE team_id = ?1");
    if (!keys) return std::unexpected(db(keys.error()));
    keys->bind(1, team.str());
    if (auto ok = run(keys); !ok) return std::unexpected(ok.error());
    // Must directly follow the update, as changes() reports the latest statement. It is false when
    // freeing was asked for but the team had no connect key.
    const bool freed = free_key && conn.changes() > 0;
    Json detail{{"team_id", team.str()}};
    if (free_key) detail["connect_key_freed"] = freed;
    auto row = audit_->write_on(conn, now, "operator", "team_deleted", std::nullopt, detail);
    if (!row) return std::unexpected(row.error());
    return freed;
  });
}

// One row that team_from_row rejects fails the whole list, so callers do not get a list with teams
// silently left out. The id settles the order of teams created in the same second.
RelayResult<std::vector<TeamRow>> read_teams(Connection& conn) {
  auto stmt = conn.prepare(std::string(kTeamColumns) + " ORDER BY created_at, id");
  if (!stmt) return std::unexpected(db(stmt.error()));
  std::vector<TeamRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    auto team = team_from_row(*stmt);
    if (!team) return std::unexpected(team.error());
    rows.push_back(std::move(*team));
  }
  return rows;
}

RelayResult<std::optional<TeamRow>> team_by_id(Connection& conn, const ids::TeamId& team) {
  auto stmt = conn.prepare(std::string(kTeamColumns) + " WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, team.str());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // An unknown team is an empty result and not an error, so the caller decides what its absence
  // means.
  if (!*row) return std::optional<TeamRow>{};
  auto read = team_from_row(*stmt);
  if (!read) return std::unexpected(read.error());
  return std::optional<TeamRow>(std::move(*read));
}

// Looks the code up without spending it; mark_team_code_used does that with the id returned here.
RelayResult<FoundCode> find_team_code(Connection& conn, std::string_view code, std::uint64_t now) {
  if (!is_team_code(code)) return invite_invalid();
  const auto hash = tovrel::crypto::sha256(tovrel::crypto::view(code));
  // The expiry second itself is already too late: a code with expires_at 1000 is found at 999 and
  // refused at 1000.
  auto stmt = conn.prepare("SELECT id, kind FROM team_code WHERE code_hash = ?1 AND used_at IS NULL AND expires_at > ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, hash).bind(2, clamp_i64(now));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return invite_invalid();
  const std::string kind = stmt->column_text(1);
  if (kind != "node" && kind != "operator") return invite_invalid();
  return FoundCode{unsigned_of(stmt->column_int(0)), kind == "node"};
}

RelayStatus mark_team_code_used(Connection& conn, std::uint64_t code_id, const ids::TeamId& team, std::uint64_t now) {
  // The used_at condition makes this update the decision: a second redeemer matches no row, even
  // after finding the code while it was unused.
  auto stmt = conn.prepare("UPDATE team_code SET used_at = ?1, team_id = ?2 WHERE id = ?3 AND used_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, clamp_i64(now)).bind(2, team.str()).bind(3, clamp_i64(code_id));
  if (auto ok = run(stmt); !ok) return ok;
  // A code is spent once, also when two redeemers found it.
  if (conn.changes() != 1) return invite_invalid();
  return {};
}

std::array<std::uint8_t, 32> connect_key_hash(std::span<const std::uint8_t> key) { return tovrel::crypto::sha256(key); }

tovrel::Error connect_key_used() {
  return {"connect_key_used",
          "This key cannot create another team. Recover an active team with a fresh Connect challenge, or use a new "
          "key."};
}

// Refuses a key that was used before, then applies the daily limit, which counts the keys of the
// whole relay and not those of one caller. It writes nothing; insert_connect_key records the key.
RelayStatus check_connect_key(Connection& conn, std::span<const std::uint8_t> key_hash, std::uint64_t per_day,
                              std::uint64_t now) {
  auto known = conn.prepare("SELECT 1 FROM connect_key WHERE key_hash = ?1");
  if (!known) return std::unexpected(db(known.error()));
  known->bind_blob(1, key_hash);
  auto found = known->step();
  if (!found) return std::unexpected(db(found.error()));
  // The row outlives its team, so a key stays refused after the team is deleted unless remove
  // freed it.
  if (*found) return std::unexpected(connect_key_used());
  auto recent = conn.prepare("SELECT count(*) FROM connect_key WHERE created_at > ?1");
  if (!recent) return std::unexpected(db(recent.error()));
  // Counts rows from the last 24 hours, leaving out one exactly a day old. At now = 1,000 the
  // difference is -85,400 and becomes 0.
  recent->bind(1, std::max<std::int64_t>(0, clamp_i64(now) - kDaySeconds));
  auto row = recent->step();
  if (!row) return std::unexpected(db(row.error()));
  // With per_day = 5, four recent keys let a fifth through and five refuse the sixth; 0 refuses
  // all new keys.
  if (unsigned_of(recent->column_int(0)) >= per_day) {
    return tovrel::fail("busy", "The relay makes no new teams now. Try again later.");
  }
  return {};
}

// Suspended connect teams take up room too, as the count looks at the kind alone. Operator and
// account teams do not count.
RelayStatus check_connect_room(Connection& conn, std::uint64_t most) {
  auto stmt = conn.prepare("SELECT count(*) FROM team WHERE kind = 'connect'");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (unsigned_of(stmt->column_int(0)) >= most) {
    return tovrel::fail("busy", "The relay has no room for new teams now. Try again later.");
  }
  return {};
}

RelayStatus insert_connect_key(Connection& conn, std::span<const std::uint8_t> key_hash, const ids::TeamId& team,
                               std::uint64_t now) {
  auto stmt = conn.prepare("INSERT INTO connect_key (key_hash, team_id, created_at) VALUES (?1, ?2, ?3)");
  // Binds only a prepared statement; run then reports the failed prepare.
  if (stmt) stmt->bind_blob(1, key_hash).bind(2, team.str()).bind(3, clamp_i64(now));
  return run(stmt);
}

// Writes the limits as JSON for the connect kind. That kind must match the literal in the INSERT,
// because team_from_row reads the limits back by the stored kind.
RelayStatus insert_connect_team(Connection& conn, const ids::TeamId& team, std::string_view name,
                                std::string_view file_key, const TeamLimits& limits, std::uint64_t now) {
  auto text = TeamLimits::stored_json(limits, TeamKind::connect);
  if (!text) return std::unexpected(text.error());
  auto stmt = conn.prepare(
      "INSERT INTO team (id, name, file_key, state, legacy, created_at, limits, kind) VALUES (?1, ?2, ?3, 'active', "
      "0, ?4, ?5, 'connect')");
  if (stmt) stmt->bind(1, team.str()).bind(2, name).bind(3, file_key).bind(4, clamp_i64(now)).bind(5, *text);
  return run(stmt);
}

// Like insert_connect_team, but of kind account and tied to its account and vault. Such a team
// does not count in check_connect_room, and no connect key is recorded for it here.
RelayStatus insert_vault_store(Connection& conn, const ids::TeamId& team, std::string_view name,
                               std::string_view file_key, const TeamLimits& limits, std::string_view account_id,
                               std::string_view vault_id, std::uint64_t now) {
  auto text = TeamLimits::stored_json(limits, TeamKind::account);
  if (!text) return std::unexpected(text.error());
  auto stmt = conn.prepare(
      "INSERT INTO team (id, name, file_key, state, legacy, created_at, limits, kind, account_id, vault_id) VALUES "
      "(?1, ?2, ?3, 'active', 0, ?4, ?5, 'account', ?6, ?7)");
  if (stmt) {
    stmt->bind(1, team.str()).bind(2, name).bind(3, file_key).bind(4, clamp_i64(now)).bind(5, *text);
    stmt->bind(6, account_id).bind(7, vault_id);
  }
  return run(stmt);
}

}  // namespace tovrel_relay::server::directory
