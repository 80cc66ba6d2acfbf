/*
 * Builds real data directories in temporary folders, changes one thing in them and checks whether
 * the relay would start. The fixture makes two base forms: a finished plain directory with one
 * vault store, and a keyed one. Tests then add stray files, a record or a team row, and call
 * check_start with a config for either mode, or ask unfinished and record_state directly. Refusals
 * are compared by their text, so the wording is part of what is held fixed.
 */
#include "relay/cutover/cutover.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::cutover {
namespace {

using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

// Opening truncates, so a second touch of cutover.json replaces the record. The folder must exist
// already: a stream that fails to open writes nothing and reports nothing here.
void touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path, std::ios::binary) << text; }

config::RelayConfig config_of(const fs::path& dir, bool connect) {
  config::RelayConfig config;
  config.data_dir = dir;
  config.connect.connect_mode = connect;
  // Only a config outside connect mode carries a master key, which is what makes the directory of
  // make_keyed encrypted.
  if (!connect) config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long"));
  return config;
}

class CutoverTest : public ::testing::Test {
 protected:
  ScopedEnv no_key{"TOVREL_RELAY_KEY", std::nullopt};
  ScopedEnv no_file{"TOVREL_RELAY_KEY_FILE", std::nullopt};
  TempDir dir;

  // A data directory in the finished form: plain relay.db with one vault store and its file.
  void make_finished() { make_finished_in(dir.path()); }
  // Static and given its folder, so the table of cases can build one directory per case. A failed
  // ASSERT here ends this helper only, not the test that called it.
  static void make_finished_in(const fs::path& where) {
    const auto connect = config_of(where, true);
    auto directory = directory::Directory::create(connect);
    ASSERT_TRUE(directory) << directory.error().message;
    ASSERT_TRUE(directory->store()->with([](directory::Connection& conn) {
      return directory::insert_vault_store(conn, *ids::TeamId::parse("t_abcdefgh23"), "Vault", "",
                                           directory::TeamLimits::defaults(directory::TeamKind::account), "acc_1",
                                           "v1", 1);
    }));
    // The file name repeats the id of the row inserted above. A team file whose id has no vault
    // store row is itself a finding, so the two must change together.
    ASSERT_TRUE(store::Store::create_team_plain(where / "teams/t_abcdefgh23.db", connect));
  }

  void make_keyed() {
    ASSERT_TRUE(directory::Directory::create(config_of(dir.path(), false)));
  }
};

TEST_F(CutoverTest, NodeModeStartsOnAnEncryptedDirectoryEvenWithAStrayKeyedFile) {
  make_keyed();
  // The keyed file alone does not mean a committed cutover: relay.db is still encrypted here, so
  // the start goes on. The next test has the same stray file beside a plain relay.db and is
  // refused.
  touch(dir / "relay.db.keyed");
  EXPECT_TRUE(check_start(config_of(dir.path(), false)));
}

TEST_F(CutoverTest, ACommittedCutoverIsRefusedInBothModes) {
  make_finished();
  touch(dir / "relay.db.keyed");
  for (bool connect : {false, true}) {
    auto refused = check_start(config_of(dir.path(), connect));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The cutover to Tovrel Connect is committed and not finished"));
    EXPECT_TRUE(refused.error().message.ends_with("section 9.5)."));
  }
}

TEST_F(CutoverTest, ConnectModeIsRefusedOnAnEncryptedDirectory) {
  make_keyed();
  // The record claims the cutover is done, yet the refusal names the encrypted relay.db: what the
  // file holds outweighs the record.
  touch(dir / "cutover.json", R"({"state":"done"})");
  auto refused = check_start(config_of(dir.path(), true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "relay.db is encrypted: this data directory is not cut over to Tovrel Connect"));
}

TEST_F(CutoverTest, AFinishedDirectoryStartsWhateverItsRecordSays) {
  make_finished();
  // The same directory is tried with no record, with a finished one and with one stopped at
  // copying; its finished form carries all three.
  EXPECT_TRUE(check_start(config_of(dir.path(), true)));
  touch(dir / "cutover.json", R"({"state":"done"})");
  EXPECT_TRUE(check_start(config_of(dir.path(), true)));
  touch(dir / "cutover.json", R"({"state":"copying"})");
  EXPECT_TRUE(check_start(config_of(dir.path(), true)));
  // The state is kept as JSON text, so the quotes belong to the value: nine characters, not seven.
  EXPECT_EQ(std::get<NotFinished>(record_state(dir.path())).state, "\"copying\"");
}

// Directories whose record says unfinished, each with the first finding that stops the start.
TEST_F(CutoverTest, AnUnfinishedDirectoryIsRefusedWithItsFirstFinding) {
  // Each case spoils a finished directory in one way and gives the text expected inside the
  // brackets of the refusal.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  };
  // The team file of 4096 'z' bytes counts as encrypted because it lacks the SQLite header. Its id
  // has no vault store either, so that case also fixes which finding is reported first.
  const std::vector<Case> cases = {
      {"work file", [](const fs::path& d) { touch(d / "relay.db.work"); }, "relay.db.work is there"},
      {"older leftover", [](const fs::path& d) { touch(d / "team.db.pre-teams"); }, "team.db.pre-teams is there"},
      {"archive", [](const fs::path& d) { fs::create_directory(d / "audit-archive"); touch(d / "audit-archive/a"); },
       "audit-archive/ is not empty"},
      {"plain side file", [](const fs::path& d) { touch(d / "teams/t_abcdefgh23.db.plain"); },
       "teams/t_abcdefgh23.db.plain is there"},
      {"encrypted team", [](const fs::path& d) { touch(d / "teams/t_bbbbbbbbbb.db", std::string(4096, 'z')); },
       "teams/t_bbbbbbbbbb.db is encrypted"},
      {"team of no store", [](const fs::path& d) { ASSERT_TRUE(store::Store::create_team_plain(d / "teams/t_cccccccccc.db", config_of(d, true))); },
       "teams/ has files of t_cccccccccc, which is no vault store of relay.db"},
      {"hot journal", [](const fs::path& d) { touch(d / "relay.db-journal", std::string(512, 'j')); },
       "relay.db-journal is there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's leftovers from becoming the first finding of
    // the next.
    TempDir fresh;
    make_finished_in(fresh.path());
    // Text that does not parse gives the "cannot be read" opening of the message and makes the
    // start depend on the directory's form.
    touch(fresh / "cutover.json", "not json");
    touch(fresh / "teams/README");  // a name that is no team id is passed over
    c.spoil(fresh.path());
    auto refused = check_start(config_of(fresh.path(), true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cutover.json cannot be read, and the data directory is not in the form of a finished cutover (" +
                  c.reason +
                  "): the relay does not start on it, and relay.db.keyed is gone, so the cutover cannot finish it. "
                  "Nothing was changed. Restore the stopped backup named in the copy of cutover.json kept with it "
                  "(docs/operations/connect.md, section 10).");
    EXPECT_TRUE(fs::exists(fresh / "cutover.json"));
  }
}

TEST_F(CutoverTest, ATeamThatIsNoVaultStoreIsNamed) {
  make_finished();
  auto directory = directory::Directory::open(config_of(dir.path(), true));
  ASSERT_TRUE(directory);
  ASSERT_TRUE(directory->store()->with([](directory::Connection& conn) -> error::RelayStatus {
    // Written as plain SQL to get a team row that is not a vault store. It has no file under
    // teams/ either, and the finding names the row.
    if (!conn.exec("INSERT INTO team (id, name, file_key, state, created_at) VALUES ('t_dddddddddd', 'Ops', '', "
                   "'active', 2)"))
      return tovrel::fail("relay_error", "insert");
    return {};
  }));
  EXPECT_EQ(unfinished(dir.path()), "relay.db names the team t_dddddddddd that is not a vault store");
}

TEST(CutoverHeader, OnlyTheSqliteHeaderCountsAsPlain) {
  TempDir dir;
  touch(dir / "short", "SQLite format");
  // The length is given because the literal holds a zero byte: 15 characters, the zero and "rest"
  // make 20. Without it the string would end before the zero and fail the header check.
  touch(dir / "plain", std::string("SQLite format 3\0rest", 20));
  touch(dir / "other", std::string(32, 'a'));
  EXPECT_FALSE(plain_header(dir / "short"));
  EXPECT_TRUE(plain_header(dir / "plain"));
  EXPECT_FALSE(plain_header(dir / "other"));
  EXPECT_FALSE(plain_header(dir / "missing"));
}

}  // namespace
}  // namespace tovrel_relay::server::cutover
