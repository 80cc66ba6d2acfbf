/*
 * Runs whole backups through a hub on a temporary relay folder and inspects what lands on disk.
 * The first test compares the manifest with the copied files and opens the copies with an
 * independent engine. The other two make a backup fail, once through an unreadable team file and
 * once through a snapshot that no longer matches its head. Each call to backup() is given a fixed
 * time, which decides the folder name, so the tests can name the folders in advance.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "relay/hub/hub.hpp"
#include "relay/hub/hub_test_support.hpp"
#include "tests/support/stock_sqlcipher.hpp"

namespace tovrel_relay::server::hub {
namespace {

namespace fs = std::filesystem;
using testing::column;
using testing::RelayDir;
using tovrel::json::Json;

// The count of a table as the stock engine reads it with nothing but the key.
std::string stock_count(const fs::path& path, std::string_view key, const std::string& table) {
  return tovrel::testing::stock_query(path, key, "SELECT count(*) FROM " + table);
}

// Reads the key from the live directory; at(0) throws if the team has no row, which ends the test
// there.
std::string file_key_of(Hub& hub, const ids::TeamId& team) {
  return column(*hub.directory().store(), "SELECT file_key FROM team WHERE id = '" + team.str() + "'").at(0);
}

class Backup : public RelayDir {};

TEST_F(Backup, CopiesEveryTeamAndItsSnapshotsWithAManifest) {
  make_directory();
  const auto open_team = add_team("Platform");
  const auto resting = add_team("Resting", 200);
  const fs::path sync = config().sync_dir(open_team.id);
  fs::create_directories(sync);
  // Only 7.bin and 12.bin are snapshot names; the other three must be left out of the backup. Each
  // file holds its own name, so the copies differ in content.
  for (const char* name : {"7.bin", "12.bin", "x.bin", "7.bin.tmp", ".bin"}) std::ofstream(sync / name) << name;
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  Hub& hub = **opened;
  ASSERT_TRUE(hub.suspend(resting.id, 200));  // copied from its file, not from an open store

  const std::uint64_t now = 1781075103;  // 2026-06-10T07-05-03Z
  auto manifest = hub.backup(now);
  ASSERT_TRUE(manifest) << manifest.error().message;
  const fs::path made = dir / "backups" / "2026-06-10T07-05-03Z";
  EXPECT_EQ((*manifest)["dir"], made.string());
  EXPECT_EQ((*manifest)["teams"], 2);
  EXPECT_FALSE(manifest->contains("mode"));
  std::vector<std::string> names;
  for (const auto& file : (*manifest)["files"]) {
    names.push_back(file["name"]);
    const fs::path copy = made / file["name"].get<std::string>();
    EXPECT_EQ(file["bytes"].get<std::uint64_t>(), fs::file_size(copy));
    // Copies must be readable and writable by their owner alone, whatever the umask of the test
    // run.
    EXPECT_EQ((fs::status(copy).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(copy, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string hex;
    // The sum is worked out again from the bytes of the published file, apart from the backup's
    // own chunked reading.
    for (auto b : tovrel::crypto::sha256(tovrel::crypto::view(bytes))) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(file["sha256"], hex) << file["name"];
  }
  const std::string sync_copy = "teams/" + open_team.id.str() + ".sync/";
  // The order is part of the check: the directory first, then each team's database followed by its
  // snapshots, sorted as text so that 12.bin precedes 7.bin. The resting team has no sync folder
  // and adds just its database.
  std::vector<std::string> expected{"relay.db", "teams/" + open_team.id.str() + ".db", sync_copy + "12.bin",
                                    sync_copy + "7.bin", "teams/" + resting.id.str() + ".db"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Json::parse(std::ifstream(made / "MANIFEST.json")), *manifest);

  // The stock engine opens every copy with the key of its live file.
  EXPECT_EQ(stock_count(made / "relay.db", "the relay's master key, long enough", "team"), "2");
  EXPECT_EQ(stock_count(made / expected[1], file_key_of(hub, open_team.id), "member"), "1");
  EXPECT_EQ(stock_count(made / expected[4], file_key_of(hub, resting.id), "member"), "1");
  // The other team's key must not open this copy, which shows that each copy keeps its own team's
  // key.
  EXPECT_NE(stock_count(made / expected[1], file_key_of(hub, resting.id), "member"), "1");

  // One backup a second; the first stays whole.
  const auto again = hub.backup(now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A backup of this second exists. Try again.");
  EXPECT_TRUE(fs::exists(made / "MANIFEST.json"));
  EXPECT_EQ(column(*hub.directory().store(), "SELECT count(*) FROM audit WHERE action = 'backup_made'"),
            std::vector<std::string>{"1"});
}

TEST_F(Backup, LeavesAFailedBackupInItsStagingFolder) {
  make_directory();
  const auto team = add_team("Platform");
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  // A team whose file cannot be read ends the backup before it is published.
  ASSERT_TRUE((*opened)->suspend(team.id, 5));
  { std::ofstream(config().team_path(team.id), std::ios::trunc) << "cut"; }
  // The suspended team has no open store, so the backup has to go to the file on disk, which now
  // holds three bytes.
  const auto failed = (*opened)->backup(1781075104);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir / "backups" / "2026-06-10T07-05-04Z"));
  // The partial folder stays under its hidden name, while the final name checked above never
  // appears.
  EXPECT_TRUE(fs::exists(dir / "backups" / ".2026-06-10T07-05-04Z.partial"));
}

TEST_F(Backup, RefusesATeamWhoseSnapshotsDifferFromTheirHeads) {
  make_directory();
  const auto team = add_team("Platform");
  const fs::path sync = config().sync_dir(team.id);
  fs::create_directories(sync);
  std::ofstream(sync / "1.bin") << "one";
  std::ofstream(sync / "2.bin") << "two";
  auto opened = open_hub();
  ASSERT_TRUE(opened);
  // Builds a head row whose hash and length are taken from the given bytes, so it agrees with a
  // snapshot file of that content.
  const auto head = [](int version, std::string_view bytes) {
    std::string hash;
    for (auto b : tovrel::crypto::sha256(tovrel::crypto::view(bytes))) hash += fmt::format("{:02x}", b);
    return fmt::format("INSERT INTO sync_head VALUES ({}, 'v', x'{}', {}, zeroblob(32), zeroblob(32), 1, 0, 'h', "
                       "x'01', 5);",
                       version, hash, bytes.size());
  };
  auto core = (*opened)->team(team.id);
  ASSERT_TRUE(core);
  ASSERT_TRUE(testing::exec(*core->store(), head(1, "one") + head(2, "two")));
  // With both files matching their heads the backup goes through, so the later refusal can only
  // come from the changed file.
  ASSERT_TRUE((*opened)->backup(1781075105));
  // "0ne" is as long as "one", so a comparison of sizes would miss the change; the hash has to
  // catch it.
  std::ofstream(sync / "1.bin") << "0ne";
  // One second later than the backup above, so the name is free and the refusal is about content,
  // not a conflict.
  const auto failed = (*opened)->backup(1781075106);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Snapshot 1 is missing or differs from its retained head.");
}

}  // namespace
}  // namespace tovrel_relay::server::hub
