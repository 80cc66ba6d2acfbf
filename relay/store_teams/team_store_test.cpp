/*
 * Exercises team stores on real files in temporary folders: migration of keyed files, the stricter
 * rule for plain ones, stores opened on demand, and reads that run while a write is open. The
 * migration tests build an old file from SQL text, open it through `Store::open_team`, then
 * compare versions, rows and the bytes of the copies left beside it. The concurrency tests hold a
 * write open on another thread and use promises to fix the order of events, so row counts show
 * what a read could see. Counts carry over from one helper call to the next, and an extra insert
 * in a helper shifts the expected numbers after it.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/store_teams/store.hpp"
#include "relay/store_teams/team_schema.hpp"
#include "tests/support/team_store_v3.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::Connection;
using tovrel::testing::TempDir;

// Fixtures and the stores under test share this key; a file made with one value opens only with
// the same one.
constexpr std::string_view kTeamKey = "5f2b0c8e9d7a41f3b6e0c2d4a8f19e7b5f2b0c8e9d7a41f3b6e0c2d4a8f19e7b";

using tovrel::testing::file_contents;

// A store file at an older version, made with the same engine settings as the relay's.
// A new file's schema is one transaction, where turning foreign keys off does nothing, so
// what follows that pragma runs after it, on its own.
void make_old_file(const fs::path& path, const std::string& schema) {
  // Must match the text in the fixture schemas character for character, or the split below does
  // not happen.
  constexpr std::string_view kKeysOff = "PRAGMA foreign_keys = OFF;";
  const std::size_t off = schema.find(kKeysOff);
  auto store = Store::create_at(path, kTeamKey, schema.substr(0, off).c_str());
  // ASSERT macros return from the function they stand in, so this helper has to return void, and a
  // failure here does not by itself end the calling test.
  ASSERT_TRUE(store) << store.error().message;
  if (off == std::string::npos) return;
  const std::string rest = schema.substr(off);
  ASSERT_TRUE((*store)->with([&](Connection& conn) -> RelayStatus {
    if (auto ok = conn.exec(rest.c_str()); !ok) return std::unexpected(db(ok.error()));
    return {};
  }));
}

// The version-2 layout: no member kinds, no invite names or grants, no devices.
std::string v2_schema(bool broken_foreign_key) {
  // Contains the tables the later steps alter or refer to: `team`, `member`, `invite` and `agent`.
  // A step that touches another old table would need it added here.
  std::string text = R"sql(
CREATE TABLE team (id INTEGER PRIMARY KEY CHECK (id = 1), name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE member (id INTEGER PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, token_hash BLOB UNIQUE,
  created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE invite (id INTEGER PRIMARY KEY, code_hash BLOB NOT NULL UNIQUE, role TEXT NOT NULL,
  created_by INTEGER NOT NULL REFERENCES member(id), created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  used_by INTEGER REFERENCES member(id), used_at INTEGER);
CREATE TABLE collection (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, policy TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE agent (id INTEGER PRIMARY KEY, member_id INTEGER NOT NULL REFERENCES member(id), name TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  run_id INTEGER, detail TEXT NOT NULL);
INSERT INTO team (id, name, created_at) VALUES (1, 'Old', 50);
INSERT INTO member (id, name, role, created_at) VALUES (1, 'ada', 'owner', 50);
)sql";
  // Foreign keys are enforced while the fixture is written, so the broken row goes in with them off.
  if (broken_foreign_key) {
    text += "PRAGMA foreign_keys = OFF; INSERT INTO invite (code_hash, role, created_by, created_at, expires_at) "
            "VALUES (x'01', 'member', 99, 50, 60);";
  } else {
    text += "INSERT INTO invite (code_hash, role, created_by, created_at, expires_at) "
            "VALUES (x'01', 'member', 1, 50, 60);";
  }
  // Set last, so in the broken case it falls in the part that `make_old_file` runs separately.
  return text + "PRAGMA user_version = 2;";
}

// Mirrors the naming in `run_migration_step`. The number is the version the step leads to, so
// "t.db.pre-v4" holds a file at version 3.
std::string copy_name(const fs::path& path, int version) { return fmt::format("{}.pre-v{}", path.string(), version); }

RelayResult<std::int64_t> scalar(Store& store, const char* sql) {
  return store.with([&](Connection& conn) -> RelayResult<std::int64_t> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    auto row = stmt->step();
    if (!row || !*row) return tovrel::fail("relay_error", "no row");
    return stmt->column_int(0);
  });
}

TEST(TeamStore, AVersion3FileReachesVersion8WithACopyBeforeEachStep) {
  TempDir dir;
  const fs::path path = dir / "teams/t_abcdefgh23.db";
  make_old_file(path, tovrel::testing::team_store_v3_schema());
  // Read after `make_old_file` has returned and its store handle has gone, and before `open_team`
  // can change anything.
  const std::string before = file_contents(path);

  auto store = Store::open_team(path, kTeamKey);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*(*store)->user_version(), 8);
  // Step 3 runs only for files at version 2, so a file that starts at 3 has no such copy.
  EXPECT_FALSE(fs::exists(copy_name(path, 3)));
  // The first copy is the file as it was; every copy is private and opens with the key.
  EXPECT_EQ(file_contents(copy_name(path, 4)), before);
  // Five steps run, 4 to 8, and each leaves one copy.
  for (int v = 4; v <= 8; ++v) {
    SCOPED_TRACE(v);
    struct stat st {};
    ASSERT_EQ(::stat(copy_name(path, v).c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode: a regular file with mode 0100600 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(copy_name(path, v) + ".tmp"));
    // Opened read-only and not through `open_team`, which would migrate the copy and change the
    // version being checked.
    auto copy = Store::open_read_only(copy_name(path, v), kTeamKey);
    ASSERT_TRUE(copy);
    // The copy precedes its step: .pre-v4 is at version 3, and .pre-v8 at version 7.
    EXPECT_EQ(*(*copy)->user_version(), v - 1);
  }
  // No migration step inserts a device, so this row comes from the version-3 fixture and has
  // survived the steps.
  EXPECT_EQ(*scalar(**store, "SELECT count(*) FROM device"), 1);
  EXPECT_EQ(*scalar(**store, "SELECT count(*) FROM push_handle"), 0);
  // The team row is older than the column; the DEFAULT in `kV6Piece` supplies the 0.
  EXPECT_EQ(*scalar(**store, "SELECT feed_change FROM team"), 0);
  EXPECT_EQ(*scalar(**store, "SELECT count(*) FROM pragma_table_info('agent') WHERE name = 'items'"), 1);
}

// At version 8 `open_team` skips step 3, and its loop compares 8 with 3 to 7 in turn and continues
// each time, so `write_pre` is never called.
TEST(TeamStore, AFileAtVersion8OpensWithoutACopy) {
  TempDir dir;
  const fs::path path = dir / "t.db";
  // The returned handle is a temporary and is gone before the next line opens the file again.
  ASSERT_TRUE(Store::create_team(path, kTeamKey));
  ASSERT_TRUE(Store::open_team(path, kTeamKey));
  for (int v = 3; v <= 8; ++v) EXPECT_FALSE(fs::exists(copy_name(path, v)));
}

// A version-2 file goes through the table rebuild of step 3 and then the five later steps in the
// same open.
TEST(TeamStore, AVersion2FileGainsMemberKindsDevicesAndATokenWindow) {
  TempDir dir;
  const fs::path path = dir / "t.db";
  make_old_file(path, v2_schema(false));
  auto store = Store::open_team(path, kTeamKey);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*(*store)->user_version(), 8);
  EXPECT_TRUE(fs::exists(copy_name(path, 3)));
  // The rebuild does not copy a `kind`, as the old table has none, so the value comes from the
  // column's default.
  auto kind = (*store)->with([](Connection& conn) -> RelayResult<std::string> {
    auto stmt = conn.prepare("SELECT kind FROM member WHERE id = 1");
    if (!stmt || !*stmt->step()) return tovrel::fail("relay_error", "no member");
    return stmt->column_text(0);
  });
  EXPECT_EQ(*kind, "person");
  // SQLite gives 1 for a true expression, so one row with both defaults in place reads as 1.
  EXPECT_EQ(*scalar(**store, "SELECT grants = '[]' AND shared = 0 FROM invite"), 1);
  const auto until = *scalar(**store, "SELECT member_tokens_until FROM team");
  // The window counts from the migration, not from the team's creation at 50: the step stores its
  // own current time plus 1209600. The tolerance covers the seconds between that moment and this
  // line.
  EXPECT_NEAR(static_cast<double>(until), static_cast<double>(now_unix() + kMemberTokenWindowSeconds), 5.0);
  EXPECT_EQ(*scalar(**store, "PRAGMA foreign_keys"), 1);
}

// The check runs after the rebuild but before COMMIT, so the failure rolls back the new tables and
// the version together.
TEST(TeamStore, AVersion2FileWithABrokenForeignKeyStaysAtVersion2) {
  TempDir dir;
  const fs::path path = dir / "t.db";
  make_old_file(path, v2_schema(true));
  const std::string before = file_contents(path);
  auto store = Store::open_team(path, kTeamKey);
  ASSERT_FALSE(store);
  // `step_failure` puts the step's own message in the middle and names the old version as the
  // target minus one, here 3 - 1 = 2.
  EXPECT_EQ(store.error().message,
            "The team file cannot be moved to schema version 3: The team vault has invalid foreign keys. The schema "
            "change was rolled back. It is still version 2 and unchanged; free disk space or read the log, then "
            "start the relay again.");
  // The copy is made before the transaction begins, so it stays in place although the step failed.
  EXPECT_EQ(file_contents(copy_name(path, 3)), before);
  // `open_at` reads the file as it stands; `open_team` would try the same step and fail again.
  auto reopened = Store::open_at(path, kTeamKey);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*(*reopened)->user_version(), 2);
}

// Version 1 has its own message. 0 lies below the oldest version that can be carried forward, and
// 9 is one above the current schema, as a file from a newer relay would be. These refusals come
// before any step starts, so no copy or transaction is made.
TEST(TeamStore, RefusesVersionsItCannotCarryForward) {
  struct Case {
    int version;
    const char* message;
  };
  for (const Case& c : {Case{1, "This team vault is from the first alpha and holds plaintext item values. Start with "
                                "a new data volume: there is no migration."},
                        Case{0, "The team vault has an unknown schema version."},
                        Case{9, "The team vault has an unknown schema version."}}) {
    SCOPED_TRACE(c.version);
    // A fresh folder for each case, because all of them use the name t.db.
    TempDir dir;
    const std::string schema = fmt::format("CREATE TABLE x (id INTEGER); PRAGMA user_version = {};", c.version);
    make_old_file(dir / "t.db", schema);
    const std::string before = file_contents(dir / "t.db");
    auto store = Store::open_team(dir / "t.db", kTeamKey);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, c.message);
    EXPECT_EQ(file_contents(dir / "t.db"), before);
  }
}

// The file is marked as version 6, so steps 7 and 8 both run although their changes are already
// present. Step 7 finds the `items` column and raises only the version. Step 8 finds `push_handle`
// and deletes by owner: row 2 because its device is revoked, row 3 because member 2 is, while row
// 1 matches neither condition.
TEST(TeamStore, Version7StepsKeepWhatAnEarlierBuildAdded) {
  TempDir dir;
  const fs::path path = dir / "t.db";
  // Version 7 that already has push_handle, with handles of a live, a revoked and a
  // revoked member's device.
  const std::string schema =
      std::string(team_schema::kBase) + team_schema::kDevicePiece + team_schema::kV4Piece + team_schema::kV5Piece +
      team_schema::kV6Piece + team_schema::kAgentItems + team_schema::kPushHandle +
      "INSERT INTO team (id, name, created_at) VALUES (1, 'T', 1);"
      "INSERT INTO member (id, name, role, created_at) VALUES (1, 'a', 'owner', 1);"
      "INSERT INTO member (id, name, role, created_at, revoked_at) VALUES (2, 'b', 'member', 1, 5);"
      "INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (1, 1, 'live', x'01', 1);"
      "INSERT INTO device (id, member_id, name, public_key, created_at, revoked_at) VALUES (2, 1, 'gone', x'02', 1, 5);"
      "INSERT INTO device (id, member_id, name, public_key, created_at) VALUES (3, 2, 'left', x'03', 1);"
      "INSERT INTO push_handle VALUES (1, 'g', x'00', x'00', 1, NULL), (2, 'g', x'00', x'00', 1, NULL),"
      " (3, 'g', x'00', x'00', 1, NULL);"
      "PRAGMA user_version = 6;";
  make_old_file(path, schema);
  // A leftover temporary copy of an interrupted attempt is replaced.
  { std::ofstream(copy_name(path, 7) + ".tmp") << "stale"; }
  auto store = Store::open_team(path, kTeamKey);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*(*store)->user_version(), 8);
  // `write_pre` unlinks the stale file first, and its own temporary is renamed away once complete.
  EXPECT_FALSE(fs::exists(copy_name(path, 7) + ".tmp"));
  EXPECT_EQ(*scalar(**store, "SELECT group_concat(device_id) FROM push_handle"), 1);
}

// Here the window comes from the column default in `kBase`, not from a migration step, which is
// why the INSERT leaves `member_tokens_until` out.
TEST(TeamStore, ATeamRowWithoutATokenWindowGetsFourteenDays) {
  TempDir dir;
  auto store = Store::create_team(dir / "t.db", kTeamKey);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->with([](Connection& conn) -> RelayResult<int> {
    if (!conn.exec("INSERT INTO team (id, name, created_at) VALUES (1, 'T', 1)")) return tovrel::fail("x", "x");
    return 0;
  }));
  // Subtracting in SQL uses the database's clock on both sides. The result also ties the literal
  // 1209600 in `kBase` to the constant in the header: if one changes alone, this fails.
  const auto until = *scalar(**store, "SELECT member_tokens_until - unixepoch() FROM team");
  EXPECT_NEAR(static_cast<double>(until), static_cast<double>(kMemberTokenWindowSeconds), 2.0);
}

// A connect-mode relay's settings over a fresh folder, with no relay key in the
// environment: what plain team files are made and opened with.
struct PlainTeams {
  // Must stay above `config`: members are initialised in declaration order, and the lambda that
  // builds `config` reads dir.path().
  TempDir dir;
  tovrel::testing::ScopedEnv no_key{"TOVREL_RELAY_KEY", std::nullopt};
  tovrel::testing::ScopedEnv no_file{"TOVREL_RELAY_KEY_FILE", std::nullopt};
  config::RelayConfig config = [this] {
    config::RelayConfig c;
    c.data_dir = dir.path();
    c.connect.connect_mode = true;
    return c;
  }();
};

// A keyed file at version 7 would be carried forward, whereas a plain one is refused at anything
// other than version 8.
TEST(TeamStore, APlainTeamFileMustBeAtTheCurrentVersion) {
  PlainTeams plain;
  const TempDir& dir = plain.dir;
  const config::RelayConfig& config = plain.config;
  ASSERT_TRUE(Store::create_team_plain(dir / "new.db", config));
  EXPECT_TRUE(Store::open_team_plain(dir / "new.db", config));
  // `create_plain` accepts any schema text, which is how a plain file with an older version number
  // can be made at all.
  ASSERT_TRUE(Store::create_plain(dir / "old.db", config, "CREATE TABLE x (id INTEGER); PRAGMA user_version = 7;"));
  auto old = Store::open_team_plain(dir / "old.db", config);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "A plain team file has another schema version than this relay.");
}

// Takes the connection, so the same query can run inside a read that a test holds open as well as
// through `audit_rows`.
RelayResult<std::int64_t> count_audit(Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM audit");
  if (!stmt) return tovrel::fail("x", stmt.error().message);
  auto row = stmt->step();
  if (!row || !*row) return tovrel::fail("x", "no count");
  return stmt->column_int(0);
}

// A read on the store: the audit rows it sees, in its own transaction.
RelayResult<std::int64_t> audit_rows(Store& store) { return store.read(count_audit); }

// Leaves out `id`, which SQLite assigns, so repeated calls add one row each and the tests can
// count them.
RelayStatus add_audit_row(Connection& conn) {
  if (auto ok = conn.exec("INSERT INTO audit (at, actor, action, detail) VALUES (1, 'relay', 'probe', '{}')"); !ok) {
    return tovrel::fail("x", ok.error().message);
  }
  return {};
}

RelayStatus exec_on(Store& store, const char* sql) {
  return store.with([&](Connection& conn) -> RelayStatus {
    if (auto ok = conn.exec(sql); !ok) return tovrel::fail("x", ok.error().message);
    return {};
  });
}

TEST(TeamStore, ANewPlainTeamStoreIsSmallOnDiskAndKeepsItsCapInBytes) {
  PlainTeams plain;
  const auto path = plain.dir / "t.db";
  auto store = Store::create_team_plain(path, plain.config);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_LE(fs::file_size(path), 64u * 1024u);
  EXPECT_FALSE(fs::exists(path.string() + "-journal"));
  // 1 << 20 is 1048576 bytes, or 256 pages of 4096.
  ASSERT_TRUE((*store)->set_max_bytes(1 << 20));
  // Counted in pages of 4 KiB, as keyed stores count theirs; the file's own are smaller.
  EXPECT_EQ((*store)->pages()->limit, 256u);
  // 16 pages of 4 KiB are 64 KiB, the same bound as the one on the file's size above.
  EXPECT_LE((*store)->pages()->in_use, 16u);
  // The engine counts in the file's own pages: 1048576 bytes in 1024 pages makes them 1 KiB each.
  EXPECT_EQ(*scalar(**store, "SELECT * FROM pragma_max_page_count"), 1024);
  ASSERT_EQ((*store)->close_files(), 1u);
  // SQLite keeps max_page_count for a connection and not in the file, so the store has to apply
  // the cap again when this query reopens it.
  EXPECT_EQ(*scalar(**store, "SELECT * FROM pragma_max_page_count"), 1024);
  EXPECT_EQ((*store)->pages()->limit, 256u);
}

TEST(TeamStore, AStoreOpenedOnDemandOpensOnItsFirstOperationWithWhatItWasGivenWhileClosed) {
  PlainTeams plain;
  const auto path = plain.dir / "t.db";
  {
    // The inner block ends the creating store before the on-demand one is made, so the later reads
    // depend on what is in the file.
    auto made = Store::create_team_plain(path, plain.config);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE((*made)->with(add_audit_row));
  }
  auto store = Store::unopened_team_plain(path, plain.config);
  ASSERT_TRUE(store) << store.error().message;
  // These two calls and the callback are given while no connection exists; the checks after the
  // first read show they were kept and applied then.
  ASSERT_TRUE((*store)->set_max_bytes(1 << 20));
  ASSERT_TRUE((*store)->set_cache_kib(64));
  int first_opens = 0;
  (*store)->on_first_open([&](Connection&) -> RelayStatus {
    ++first_opens;
    return {};
  });
  EXPECT_FALSE((*store)->is_open());
  EXPECT_EQ(first_opens, 0);

  // A read never takes a reader of a file not checked yet: the writer opens it.
  EXPECT_EQ(*audit_rows(**store), 1);
  EXPECT_TRUE((*store)->is_open());
  EXPECT_EQ(first_opens, 1);
  EXPECT_EQ((*store)->pages()->limit, 256u);
  // A negative cache_size is SQLite's way of giving the size in KiB rather than in pages, so 64
  // KiB reads back as -64.
  EXPECT_EQ(*scalar(**store, "SELECT * FROM pragma_cache_size"), -64);
  // Closed for idleness and opened again: no second first open.
  ASSERT_EQ((*store)->close_files(), 1u);
  ASSERT_TRUE((*store)->with(add_audit_row));
  EXPECT_EQ(*audit_rows(**store), 2);
  EXPECT_EQ(first_opens, 1);
  EXPECT_EQ((*store)->pages()->limit, 256u);
}

TEST(TeamStore, AStoreOpenedOnDemandRefusesAFileOfAnotherSchemaUntilItIsFixed) {
  PlainTeams plain;
  const auto path = plain.dir / "t.db";
  {
    auto made = Store::create_team_plain(path, plain.config);
    ASSERT_TRUE(made) << made.error().message;
    // The tables are those of version 8 and only the number is changed, so the refusal can come
    // from nothing but the version check.
    ASSERT_TRUE(exec_on(**made, "PRAGMA user_version = 7"));
  }
  auto store = Store::unopened_team_plain(path, plain.config);
  // Making the store succeeds even with a wrong version, because `at_current_schema` runs at the
  // first open and not here.
  ASSERT_TRUE(store) << store.error().message;
  bool ran = false;
  (*store)->on_first_open([&](Connection&) -> RelayStatus {
    ran = true;
    return {};
  });
  auto refused = audit_rows(**store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A plain team file has another schema version than this relay.");
  EXPECT_FALSE((*store)->is_open());
  // The first-open callback waits for the schema check to pass, so it never sees a connection to a
  // refused file.
  EXPECT_FALSE(ran);
  {
    // `open_team_plain` would refuse the file for the very number being corrected, so the plain
    // open without a version check is used.
    auto fixed = Store::open_plain(path, plain.config);
    ASSERT_TRUE(fixed) << fixed.error().message;
    ASSERT_TRUE(exec_on(**fixed, "PRAGMA user_version = 8"));
  }
  // The same store object tries again on its next operation: a refusal is not remembered.
  EXPECT_EQ(*audit_rows(**store), 0);
  EXPECT_TRUE(ran);
}


// A write of one row on another thread: it tells `entered` once the row is written and
// commits once `until` is ready (or after a minute).
std::future<RelayStatus> hold_a_write(Store& store, std::promise<void>& entered, std::future<void> until) {
  // Both `store` and `entered` are captured by reference and must outlive the returned future.
  // `until` is moved in because a std::future cannot be copied.
  return std::async(std::launch::async, [&store, &entered, until = std::move(until)] {
    return store.tx([&](Connection& conn) -> RelayStatus {
      // The insert comes before the signal, so whoever waits on `entered` knows that an
      // uncommitted row exists.
      if (auto ok = add_audit_row(conn); !ok) return ok;
      entered.set_value();
      (void)until.wait_for(std::chrono::seconds(60));
      return {};
    });
  });
}

// A write holds the writer's connection, with a row not yet committed: a read goes on beside
// it, on a reader, and sees the `committed` rows only; then the write commits.
void read_beside_a_held_write(Store& store, std::int64_t committed) {
  // Declared before `writer`, so they are destroyed after it: the destructor of a future from
  // std::async waits for its thread, which still uses `held`.
  std::promise<void> held, read;
  std::future<RelayStatus> writer = hold_a_write(store, held, read.get_future());
  held.get_future().wait();
  auto seen = audit_rows(store);
  // Released before the assertion below. If that returned first, the writer's future would block
  // in its destructor until the wait for `read` ran out.
  read.set_value();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(*seen, committed);
  ASSERT_TRUE(writer.get());
  // The held write has now committed, so every call adds one row, and callers must count it.
  EXPECT_EQ(*audit_rows(store), committed + 1);
}

TEST(TeamStore, ReadsRunBesideAHeldWriterAndSeeOnlyWhatItCommitted) {
  using namespace std::chrono_literals;
  PlainTeams plain;
  const TempDir& dir = plain.dir;
  const config::RelayConfig& config = plain.config;
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    const auto path = dir / (keyed ? "keyed.db" : "plain.db");
    auto made = keyed ? Store::create_team(path, kTeamKey) : Store::create_team_plain(path, config);
    ASSERT_TRUE(made) << made.error().message;
    Store& store = **made;
    // Row one, committed before anything is held.
    ASSERT_TRUE(store.tx([](Connection& conn) { return add_audit_row(conn); }));

    read_beside_a_held_write(store, 1);

    // A commit that meets a read in progress waits for it rather than failing, and the next
    // read sees it.
    std::promise<void> in_write, go;
    // Row 2 came from the helper above; this write brings row 3 and stops short of its commit.
    std::future<RelayStatus> second = hold_a_write(store, in_write, go.get_future());
    in_write.get_future().wait();
    auto during = store.read([&](Connection& conn) -> RelayResult<std::int64_t> {
      // Signalled from inside the read, so the commit is let go only while the read is in
      // progress.
      go.set_value();
      std::this_thread::sleep_for(100ms);  // the commit meets this read's lock
      return count_audit(conn);
    });
    ASSERT_TRUE(during);
    // The first row and the helper's are committed; the third is still waiting on this read.
    EXPECT_EQ(*during, 2);
    auto committed = second.get();
    EXPECT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(*audit_rows(store), 3);
  }
}

// A team file's writer and readers take the key that making or opening the file derived
// once: they read and write the file that its passphrase opens, as the engine derives it.
TEST(TeamStore, AMadeOrOpenedTeamFileIsKeyedOnceAndStaysTheFileItsPassphraseOpens) {
  TempDir dir;
  const fs::path path = dir / "team.db";
  // Adds two rows in all: one committed at once and one through the held write. `committed` is the
  // count between the two, so 1 on the new file leaves 2, and 3 after reopening leaves 4.
  const auto write_and_read_beside = [](Store& store, std::int64_t committed) {
    ASSERT_TRUE(store.tx([](Connection& conn) { return add_audit_row(conn); }));
    read_beside_a_held_write(store, committed);
  };
  {
    auto made = Store::create_team(path, kTeamKey);
    ASSERT_TRUE(made) << made.error().message;
    write_and_read_beside(**made, 1);
  }
  {
    auto opened = Store::open_team(path, kTeamKey);
    ASSERT_TRUE(opened) << opened.error().message;
    write_and_read_beside(**opened, 3);
  }
  // `open_at` is given the passphrase itself here, where `create_team` and `open_team` work with a
  // key derived beforehand. Reading all four rows shows that both lead to the same file.
  auto again = Store::open_at(path, kTeamKey);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*scalar(**again, "SELECT count(*) FROM audit"), 4);
  auto wrong = Store::open_team(path, "another key entirely");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "The vault key is wrong, or the file is not a team vault.");
}

TEST(TeamStore, ReadsThatFindEveryReaderBusyWaitForOneRatherThanForAHeldWriter) {
  using namespace std::chrono_literals;
  PlainTeams plain;
  auto made = Store::create_team_plain(plain.dir / "busy.db", plain.config);
  ASSERT_TRUE(made) << made.error().message;
  Store& store = **made;
  ASSERT_TRUE(store.tx([](Connection& conn) { return add_audit_row(conn); }));

  // A write holds the writer's connection until every read below is done (or a long while
  // has passed, so that reads queued behind it finish and the test can tell).
  constexpr int kReads = 4 * static_cast<int>(Store::kReaders);
  std::atomic<int> finished{0};
  // Holds the address of the writer's connection, so a read can tell whether it was handed that
  // one. It is stored before `held` is signalled, and the reads start only after that signal.
  std::atomic<const Connection*> writer{nullptr};
  std::promise<void> held;
  auto write = std::async(std::launch::async, [&] {
    return store.tx([&](Connection& conn) -> RelayStatus {
      writer = &conn;
      if (auto ok = add_audit_row(conn); !ok) return ok;
      held.set_value();
      // Ends when the last read reports or after 20 seconds. Reads that queued behind the writer
      // would thus finish late and see 2 rows, failing the checks below rather than hanging the
      // test.
      for (const auto until = std::chrono::steady_clock::now() + 20s;
           finished < kReads && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      return {};
    });
  });
  held.get_future().wait();

  // Four times as many reads at once as there are readers, each holding its reader a while.
  std::atomic<int> on_writer{0};
  std::vector<std::future<RelayResult<std::int64_t>>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      auto seen = store.read([&](Connection& conn) -> RelayResult<std::int64_t> {
        if (&conn == writer.load()) ++on_writer;
        // Keeps the reader occupied long enough for the reads to overlap.
        std::this_thread::sleep_for(10ms);
        return count_audit(conn);
      });
      // Counted after the read has returned, whether it succeeded or not, so a failed read does
      // not keep the writer waiting.
      ++finished;
      return seen;
    }));
  }
  for (auto& read : reads) {
    auto seen = read.get();
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, 1);  // the write's row was not committed yet
  }
  EXPECT_EQ(on_writer, 0);
  // Collected after the reads, since the write returns only once they are counted; its row then
  // brings the total to 2.
  ASSERT_TRUE(write.get());
  EXPECT_EQ(*audit_rows(store), 2);
}

}  // namespace
}  // namespace tovrel_relay::server::store
