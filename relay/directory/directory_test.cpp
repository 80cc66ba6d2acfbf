/*
 * Tests the directory against real database files: creating, opening with upgrades, team codes,
 * connect keys, removal and team states. The fixture gives each test an empty temporary directory
 * and a config with a master key. Tests call Directory itself, or run the lower-level functions on
 * a connection through the store's with and tx. The scalar and exec helpers use raw SQL to prepare
 * rows and to check what was stored. Times are passed in as plain numbers, so expiry and day
 * limits can be tested to the second.
 */
#include "relay/directory/directory.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/directory/directory_schema.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::directory {
namespace {

using tovrel::testing::TempDir;

// Files made directly with Store::create_at use the same key as the config, so Directory::open can
// read them.
constexpr std::string_view kMasterKey = "a master key of the relay, long enough";

// Reads in binary mode so the comparison covers the exact bytes. A file that cannot be opened
// gives an empty string.
std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

config::RelayConfig keyed_config(const std::filesystem::path& dir) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.master_key = tovrel::SecretText(kMasterKey);
  return config;
}

// Returns the first column of the first row as an integer and ignores further rows. The queries
// here use count(*) or match a single schema entry, so one row is expected.
RelayResult<std::int64_t> scalar(store::Store& s, const std::string& sql) {
  return s.with([&](Connection& conn) -> RelayResult<std::int64_t> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(store::db(stmt.error()));
    auto row = stmt->step();
    // A failed step and an empty result both end as "no row"; only a prepare error keeps the
    // database's own error.
    if (!row || !*row) return tovrel::fail("relay_error", "no row");
    return stmt->column_int(0);
  });
}

// The text may hold several statements separated by semicolons, which the list test below relies
// on.
RelayStatus exec(store::Store& s, const std::string& sql) {
  return s.with([&](Connection& conn) -> RelayStatus {
    if (auto ok = conn.exec(sql.c_str()); !ok) return std::unexpected(store::db(ok.error()));
    return {};
  });
}

class DirectoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, because members are initialized in declaration order and this one reads
  // dir.path().
  config::RelayConfig config = keyed_config(dir.path());
};

TEST_F(DirectoryTest, CreatingTwiceIsRefusedAndTheFirstFileStays) {
  auto first = Directory::create(config);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first->store()->user_version(), 1006);
  // Taken before the second create, so the later comparison shows that the refusal left the file's
  // bytes alone, beyond merely returning an error.
  const std::string before = bytes_of(dir / "relay.db");
  auto second = Directory::create(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "conflict");
  EXPECT_EQ(second.error().message, "The relay already exists. Refusing to create it again.");
  EXPECT_EQ(bytes_of(dir / "relay.db"), before);
  EXPECT_TRUE(Directory::open(config));
}

TEST_F(DirectoryTest, UnknownVersionsAreRefusedAndLeftUntouched) {
  // 0 is a file with no version set, 1000 lies just below the 1001 file the next test upgrades,
  // and 1007 is one above the current 1006.
  for (int version : {0, 1000, 1007}) {
    SCOPED_TRACE(version);
    const auto path = dir / "relay.db";
    // Each round needs a new file at the same path. In the first round nothing is there, and
    // remove then just returns false.
    std::filesystem::remove(path);
    const std::string schema = fmt::format("CREATE TABLE x (id INTEGER); PRAGMA user_version = {};", version);
    ASSERT_TRUE(store::Store::create_at(path, kMasterKey, schema.c_str()));
    const std::string before = bytes_of(path);
    auto opened = Directory::open(config);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "relay.db is not the directory of a relay, or has an unknown version.");
    EXPECT_EQ(bytes_of(path), before);
  }
}

TEST_F(DirectoryTest, AVersion1001FileIsUpgradedWithItsRows) {
  // In this shape team has no limits, kind or suspend_reason, team_code has no kind, and the
  // connect and OAuth tables are absent. One open must therefore run all the steps up to 1006 and
  // carry both rows along.
  const std::string v1001 = R"sql(
CREATE TABLE team (id TEXT PRIMARY KEY, name TEXT NOT NULL, file_key TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','suspended')),
  legacy INTEGER NOT NULL DEFAULT 0 CHECK (legacy IN (0, 1)), created_at INTEGER NOT NULL, suspended_at INTEGER);
CREATE TABLE team_code (id INTEGER PRIMARY KEY, code_hash BLOB NOT NULL UNIQUE, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, used_at INTEGER, team_id TEXT);
CREATE TABLE audit (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  run_id INTEGER, detail TEXT NOT NULL);
INSERT INTO team (id, name, file_key, state, created_at) VALUES ('t_abcdefgh23', 'Ops', 'k', 'active', 5);
INSERT INTO team_code (code_hash, created_at, expires_at) VALUES (x'01', 1, 2);
PRAGMA user_version = 1001;)sql";
  ASSERT_TRUE(store::Store::create_at(dir / "relay.db", kMasterKey, v1001.c_str()));
  auto opened = Directory::open(config);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = *opened->store();
  EXPECT_EQ(*s.user_version(), 1006);
  // The inserted row named neither column, so kind comes from the column default and limits stays
  // NULL through the rebuild of team.
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM team WHERE kind = 'operator' AND limits IS NULL"), 1);
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM team_code WHERE kind = 'operator'"), 1);
  // The names are drawn from different schema pieces: kAccountTables, kAccountList, kShareMarks
  // and kOauth. A skipped step shows up as a missing table.
  for (const char* table : {"account", "account_list", "account_list_reset", "tunnel_usage", "oauth_refresh"}) {
    EXPECT_EQ(*scalar(s, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", table)), 1) << table;
  }
  auto teams = s.with([](Connection& conn) { return read_teams(conn); });
  ASSERT_TRUE(teams);
  ASSERT_EQ(teams->size(), 1u);
  // A NULL limits column on an operator team reads back as the default limits.
  EXPECT_EQ((*teams)[0].limits, TeamLimits{});
  EXPECT_EQ((*teams)[0].file_key.view(), "k");
  // A second open finds nothing left to do.
  opened = std::unexpected(tovrel::Error{});
  // Assigning an error to opened destroyed the first Directory, so this open starts from the file
  // alone. The reference s pointed into that Directory and must not be used from there on.
  EXPECT_TRUE(Directory::open(config));
}

TEST_F(DirectoryTest, AListWithoutTheStoreOperationIsRebuiltAndAnEarlierLayoutRefused) {
  {
    auto created = Directory::create(config);
    ASSERT_TRUE(created);
    auto& s = *created->store();
    // Puts back a narrower account_list whose op CHECK knows only 'root' and 'add', while the
    // file's version stays 1006. The version number cannot reveal the difference, so opening has
    // to look at the table itself. The account row is there because the current account_list
    // references account(id). The enclosing block closes this Directory before the file is opened
    // again.
    ASSERT_TRUE(exec(s,
                     "INSERT INTO account (id, name, created_at, recovery_key, create_hash) VALUES ('a', 'A', 1, x'00', "
                     "x'00');"
                     "DROP INDEX account_list_named; DROP INDEX account_list_peer; DROP INDEX account_list_team;"
                     "DROP TABLE account_list;"
                     "CREATE TABLE account_list (account_id TEXT NOT NULL, version INTEGER NOT NULL, op TEXT NOT NULL "
                     "CHECK (op IN ('root','add')), key BLOB, link_hash TEXT, name TEXT, by_key BLOB NOT NULL, "
                     "signature BLOB NOT NULL, hash TEXT NOT NULL, created_at INTEGER NOT NULL, peer_account TEXT, "
                     "peer_root BLOB, team_id TEXT, PRIMARY KEY (account_id, version));"
                     "INSERT INTO account_list VALUES ('a', 1, 'root', x'01', NULL, NULL, x'02', x'03', 'h', 1, NULL, "
                     "NULL, NULL);"));
  }
  auto opened = Directory::open(config);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = *opened->store();
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM account_list"), 1);
  // '''store''' is the SQL literal for store inside its single quotes, the way it appears in the
  // CHECK. Finding it in the saved CREATE text proves the table was really rebuilt.
  EXPECT_EQ(*scalar(s, "SELECT instr(sql, '''store''') > 0 FROM sqlite_master WHERE name = 'account_list'"), 1);
  // The setup dropped this index, so finding it shows that the rebuild restores the mark as well
  // as the table.
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM sqlite_master WHERE name = 'account_list_named'"), 1);

  // Without this table the file counts as an earlier accounts layout. Opening must refuse it and
  // not quietly add what is absent.
  ASSERT_TRUE(exec(s, "DROP TABLE account_id_used"));
  opened = std::unexpected(tovrel::Error{});
  auto refused = Directory::open(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("relay.db holds the accounts tables of an earlier, unreleased"));
}

TEST_F(DirectoryTest, ACodeIsSpentOnceAndNeverAtItsExpiry) {
  auto directory = Directory::create(config);
  ASSERT_TRUE(directory);
  auto code = directory->insert_code(false, 1000, 10);
  ASSERT_TRUE(code);
  // The prefix tovrel_tcd_ is 11 characters long, which leaves 64 for the rest of the code.
  EXPECT_EQ(code->size(), 75u);
  EXPECT_TRUE(code->view().starts_with("tovrel_tcd_"));
  auto& s = *directory->store();
  const auto team = *ids::TeamId::parse("t_abcdefgh23");
  // Lookup and marking share one transaction, so a code cannot be found without also being spent
  // in the same unit of work.
  auto first = s.tx([&](Connection& conn) -> RelayResult<FoundCode> {
    auto found = find_team_code(conn, code->view(), 999);
    if (!found) return found;
    if (auto ok = mark_team_code_used(conn, found->id, team, 999); !ok) return std::unexpected(ok.error());
    return found;
  });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->node);
  // The time is still 999, before the expiry of 1000, so the refusal can only come from the code
  // having been used.
  auto second = s.with([&](Connection& conn) { return find_team_code(conn, code->view(), 999); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "invite_invalid");
  // Marking must refuse a spent row by itself, even when a caller still holds an id from an
  // earlier lookup.
  auto spent_again = s.with([&](Connection& conn) { return mark_team_code_used(conn, first->id, team, 999); });
  EXPECT_FALSE(spent_again);

  // This code expires at 50: a lookup at 50 fails and one at 49 succeeds, so the expiry second
  // itself is already too late. It is the second code inserted, hence code_id 2 in the audit check
  // below.
  auto at_expiry = directory->insert_code(true, 50, 10);
  ASSERT_TRUE(at_expiry);
  EXPECT_FALSE(s.with([&](Connection& conn) { return find_team_code(conn, at_expiry->view(), 50); }));
  auto before = s.with([&](Connection& conn) { return find_team_code(conn, at_expiry->view(), 49); });
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->node);
  EXPECT_FALSE(s.with([&](Connection& conn) { return find_team_code(conn, "tovrel_tcd_short", 1); }));
  // Only the hash is kept, and the audit holds the code's row id and expiry.
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM audit WHERE action = 'node_code_created' AND detail = "
                       "'{\"code_id\":2,\"expires_at\":50}'"),
            1);
}

TEST_F(DirectoryTest, ConnectKeysCountForADayAndStaySpentUnlessFreed) {
  auto directory = Directory::create(config);
  ASSERT_TRUE(directory);
  auto& s = *directory->store();
  const std::uint64_t now = 1'000'000;
  const auto team = *ids::TeamId::parse("t_abcdefgh23");
  const std::vector<std::uint8_t> device_key(65, 4);
  const auto hash = connect_key_hash(device_key);
  // Three keys in the last day, one exactly a day old that no longer counts.
  for (int i = 0; i < 4; ++i) {
    // key_hash is the primary key, so the first byte varies to keep the four hashes distinct.
    std::array<std::uint8_t, 32> other{};
    other[0] = static_cast<std::uint8_t>(i + 1);
    // Three keys land at 999990 and the last at 913600, exactly 86400 seconds before now.
    const std::uint64_t at = i == 3 ? now - 86400 : now - 10;
    ASSERT_TRUE(s.with([&](Connection& conn) { return insert_connect_key(conn, other, team, at); }));
  }
  auto busy = s.with([&](Connection& conn) { return check_connect_key(conn, hash, 3, now); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "The relay makes no new teams now. Try again later.");
  // With three keys counted, a limit of 3 is full and a limit of 4 still has room. Had the day-old
  // key counted as well, this check would fail.
  EXPECT_TRUE(s.with([&](Connection& conn) { return check_connect_key(conn, hash, 4, now); }));

  ASSERT_TRUE(s.tx([&](Connection& conn) -> RelayResult<int> {
    if (auto ok = insert_connect_team(conn, team, "Hosted", "key", TeamLimits::defaults(TeamKind::connect), now); !ok)
      return std::unexpected(ok.error());
    if (auto ok = insert_connect_key(conn, hash, team, now); !ok) return std::unexpected(ok.error());
    return 0;
  }));
  // The connect team just inserted already fills a limit of one.
  auto room = s.with([&](Connection& conn) { return check_connect_room(conn, 1); });
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().message, "The relay has no room for new teams now. Try again later.");

  // With false the team goes but its key stays spent, and the returned value reports that no key
  // was freed.
  auto kept = directory->remove(team, false, now);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  // The limit of 100 is far above the five stored keys, so the error must come from the key itself
  // and not from the daily count.
  auto used = s.with([&](Connection& conn) { return check_connect_key(conn, hash, 100, now); });
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().code, "connect_key_used");

  ASSERT_TRUE(s.with([&](Connection& conn) {
    return insert_connect_team(conn, team, "Hosted", "key", TeamLimits::defaults(TeamKind::connect), now);
  }));
  // Points every key row at the team again, so the removal with true has this key's link to work
  // from.
  ASSERT_TRUE(exec(s, "UPDATE connect_key SET team_id = 't_abcdefgh23'"));
  auto freed = directory->remove(team, true, now);
  ASSERT_TRUE(freed);
  EXPECT_TRUE(*freed);
  EXPECT_TRUE(s.with([&](Connection& conn) { return check_connect_key(conn, hash, 100, now); }));
  // The team row is already gone, so a repeated removal is an error and not a silent success.
  auto again = directory->remove(team, true, now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No such team.");
}

TEST_F(DirectoryTest, StatesAreAuditedAndABadTeamRowFailsTheWholeRead) {
  auto directory = Directory::create(config);
  ASSERT_TRUE(directory);
  auto& s = *directory->store();
  const auto team = *ids::TeamId::parse("t_abcdefgh23");
  // Leaves out kind and limits, so this is an operator team with default limits and a valid row
  // for the read at the end.
  ASSERT_TRUE(exec(s, "INSERT INTO team (id, name, file_key, state, created_at) VALUES ('t_abcdefgh23', 'A', 'k', "
                      "'active', 1)"));
  ASSERT_TRUE(directory->set_state(team, TeamState::suspended, "idle", 7));
  auto row = s.with([&](Connection& conn) { return team_by_id(conn, team); });
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->suspended);
  EXPECT_EQ((*row)->suspended_at, 7u);
  EXPECT_EQ(*scalar(s, "SELECT count(*) FROM audit WHERE action = 'team_suspended' AND detail = "
                       "'{\"reason\":\"idle\",\"team_id\":\"t_abcdefgh23\"}'"),
            1);
  // The id is well formed but has no row, which gives not_found and not a parse error.
  auto unknown = directory->set_state(*ids::TeamId::parse("t_zzzzzzzzzz"), TeamState::active, std::nullopt, 8);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");

  // The text is valid JSON and the kind is allowed, but members is below its minimum of 1. Reading
  // must fail as a whole, even though the first team is sound.
  ASSERT_TRUE(exec(s, "INSERT INTO team (id, name, file_key, state, created_at, kind, limits) VALUES "
                      "('t_bbbbbbbbbb', 'B', 'k', 'active', 2, 'connect', '{\"members\":0}')"));
  auto all = s.with([](Connection& conn) { return read_teams(conn); });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "The team vault failed.");
}

}  // namespace
}  // namespace tovrel_relay::server::directory
