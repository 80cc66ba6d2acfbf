/*
 * Pins down how the update record behaves on disk: what loads, what falls back to the defaults,
 * and what saving writes. Several cases put a text into a temporary folder, load it and look at
 * auto_check, whose default is true, so a stored false shows whether the text was accepted.
 */
#include "app/update/store.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update::store {
namespace {

namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of the statement, so the text is in the
// file before the next load.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The extra text goes in just before the closing brace, so it must begin with a comma.
std::string staged_text(const std::string& extra = "") {
  return R"({"version":"1.2.0","build":"abcdef0","commit":")" + std::string(40, 'a') +
         R"(","kind":"App","team":"ABCDEFGHIJ")" + extra + "}";
}

TEST(UpdateFile, MissingFileGivesDefaultsAndWritesNothing) {
  tovrel::testing::TempDir dir;
  EXPECT_EQ(UpdateFile::load(dir / "update.json"), UpdateFile{});
  EXPECT_FALSE(fs::exists(dir / "update.json"));
}

TEST(UpdateFile, DamageAnywhereGivesTheDefaults) {
  tovrel::testing::TempDir dir;
  // Each text also carries auto_check false, so a loader that kept the good part of a damaged file
  // would differ from the defaults. The faults in order: no team, an unknown kind, a null setting,
  // a repeated key, a negative time, and text after the object.
  const std::string damaged[] = {
      R"({"auto_check": false, "staged": {"version":"1","build":"b","commit":"c","kind":"App"}})",
      R"({"auto_check": false, "staged": )" + staged_text().replace(staged_text().find("App"), 3, "Disk") + "}",
      R"({"auto_check": false, "auto_install": null})",
      R"({"auto_check": false, "auto_check": false})",
      R"({"auto_check": false, "last_check": -1})",
      R"({"auto_check": false} trailing)",
  };
  for (const auto& text : damaged) {
    write(dir / "update.json", text);
    EXPECT_EQ(UpdateFile::load(dir / "update.json"), UpdateFile{}) << text;
  }
}

TEST(UpdateFile, AbsentAndNullAndUnknownKeys) {
  tovrel::testing::TempDir dir;
  write(dir / "update.json", R"({"auto_check": false})");
  auto f = UpdateFile::load(dir / "update.json");
  EXPECT_FALSE(f.auto_check);
  EXPECT_TRUE(f.auto_install);
  EXPECT_FALSE(f.staged);

  // Unknown keys are accepted at the top level and inside staged, but saving writes the known
  // fields alone, so extra and more are gone afterwards.
  write(dir / "update.json", R"({"last_result": null, "notified_version": "1.2.0", "extra": 1, "staged": )" +
                                 staged_text(R"(,"more":true)") + "}");
  f = UpdateFile::load(dir / "update.json");
  EXPECT_FALSE(f.last_result);
  EXPECT_EQ(f.notified_version, "1.2.0");
  ASSERT_TRUE(f.staged);
  EXPECT_EQ(f.staged->team, "ABCDEFGHIJ");
  ASSERT_TRUE(f.save(dir / "update.json"));
  std::ifstream in(dir / "update.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
}

TEST(UpdateFile, SizeLimit) {
  tovrel::testing::TempDir dir;
  const std::string base = R"({"auto_check": false, "notified_version": ")";
  // Two characters, a quote and a brace, close the text after the padding, so it comes to exactly
  // 65536 bytes.
  const std::string fits = base + std::string(kMaxStateFileBytes - base.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxStateFileBytes);
  write(dir / "update.json", fits);
  EXPECT_FALSE(UpdateFile::load(dir / "update.json").auto_check);
  // A trailing space is still valid JSON, so the size alone causes the refusal, and auto_check is
  // back at its default.
  write(dir / "update.json", fits + " ");
  EXPECT_TRUE(UpdateFile::load(dir / "update.json").auto_check);
}

TEST(UpdateFile, SaveWritesEveryKeyInOrderPrivatelyAndRoundTrips) {
  tovrel::testing::TempDir dir;
  const fs::path path = dir / "new" / "data" / "update.json";
  UpdateFile f;
  f.auto_install = false;
  f.last_check = 5;
  f.staged = Staged{"1.2.0", "abcdef0", std::string(40, 'a'), StagedKind::Image, "ABCDEFGHIJ"};
  f.auto_restart_attempt = AutoRestartAttempt{*f.staged, 7};
  ASSERT_TRUE(f.save(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(UpdateFile::load(path), f);

  const std::string text = f.to_json();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"last_result\": null,\n"), std::string::npos);
  // Each search starts where the previous key was found, which checks the order as well as the
  // presence.
  std::size_t at = 0;
  for (const char* key : {"auto_check", "auto_install", "last_check", "last_result", "staged", "last_install",
                          "notified_version", "auto_restart_attempt"}) {
    const auto found = text.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(UpdateFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  tovrel::testing::TempDir dir;
  const fs::path path = dir / "update.json";
  UpdateFile old;
  old.auto_check = false;
  ASSERT_TRUE(old.save(path));
  // A folder where the file should be: the rename over it fails.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "update.json" / "x");
  EXPECT_FALSE(UpdateFile{}.save(blocked / "update.json"));
  // The one entry allowed is the blocking folder itself; a temporary file left by the failed save
  // would be a second one.
  for (const auto& entry : fs::directory_iterator(blocked))
    EXPECT_EQ(entry.path().filename(), "update.json") << entry.path();
  EXPECT_FALSE(UpdateFile::load(path).auto_check);
}

TEST(Staged, RecordsThatDifferOnlyInTeamDiffer) {
  Staged a{"1.2.0", "abcdef0", std::string(40, 'a'), StagedKind::App, "ABCDEFGHIJ"};
  Staged b = a;
  b.team = "ABCDEFGHIK";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovrel::desktop::update::store
