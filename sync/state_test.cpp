/*
 * Exercises the state file through real files in a temporary directory. Most checks write a state
 * and then compare the raw text or read it back; damaged inputs are put on disk by hand, because
 * state::write refuses to produce them. Together they pin the exact file text, the validity rules,
 * the size limit and the handling of missing files.
 */
#include "sync/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::sync {
namespace {

using testing::TempDir;

constexpr std::string_view kVaultId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sixty-four lower-case hex digits, the form is_valid asks of a hash.
const std::string kHash(64, 'a');

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes raw bytes without any state check, so a test can create files that state::write would
// refuse.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A valid starting point; the refusal cases each change one field of it, so a failure points at
// one rule.
SyncState relay_state() { return SyncState::make_relay("https://relay.example", "t_abcde23456", 4, std::string(kVaultId)); }

TEST(SyncStateFile, ANewFolderStateHasExactlyItsKeys) {
  TempDir dir;
  const auto path = dir / "sync" / "v1.json";
  ASSERT_TRUE(state::write(path, SyncState::make("Family.tovrel", std::string(kVaultId))));
  // Comparing the whole text pins key order, the three nulls, the absent transport key and the
  // final line feed.
  EXPECT_EQ(slurp(path), std::string("{\n"
                                     "  \"format\": 2,\n"
                                     "  \"file_name\": \"Family.tovrel\",\n"
                                     "  \"vault_id\": \"") +
                             std::string(kVaultId) +
                             "\",\n"
                             "  \"last_file_sha256\": null,\n"
                             "  \"last_content\": null,\n"
                             "  \"last_sync_at\": null\n"
                             "}\n");
  auto back = state::read(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->transport, TransportKind::Folder);
  EXPECT_EQ(**back, SyncState::make("Family.tovrel", std::string(kVaultId)));
  // Masking with all and comparing for equality shows that the owner has full access and that
  // group and others have none.
  EXPECT_EQ(std::filesystem::status(dir / "sync").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(SyncStateFile, ARelayStateRoundTripsWithItsKeys) {
  TempDir dir;
  const auto path = dir / "r.json";
  ASSERT_TRUE(state::write(path, relay_state()));
  const std::string text = slurp(path);
  EXPECT_NE(text.find("\"format\": 3,\n  \"transport\": \"relay\",\n  \"file_name\": \"\""), std::string::npos);
  // No comma follows the 4, so device_id is the last key and the unset fields after it left no
  // trace.
  EXPECT_NE(text.find("\"device_id\": 4\n"), std::string::npos);
  EXPECT_EQ(text.find("last_remote_version"), std::string::npos);
  EXPECT_EQ(**state::read(path), relay_state());
}

TEST(SyncStateFile, InvalidStatesAreRefusedByWritingAndReading) {
  TempDir dir;
  auto zero_device = relay_state();
  zero_device.device_id = 0;
  auto version_without_head = relay_state();
  // Version 5 with no last_head_sha256 breaks the rule that the two are set together.
  version_without_head.last_remote_version = 5;
  auto zero_approved = relay_state();
  zero_approved.approved_head = ApprovedHead{0, kHash};
  auto upper = SyncState::make("a.tovrel", std::string(kVaultId));
  upper.last_content = std::string(64, 'A');
  auto relay_format_2 = relay_state();
  relay_format_2.format = 2;
  auto bad_team = relay_state();
  // Only the last character is wrong: 9 lies outside 2-7.
  bad_team.team_id = "t_abcde23459";
  auto bad_name = SyncState::make(".tovrel", std::string(kVaultId));
  for (const auto& bad : {zero_device, version_without_head, zero_approved, upper, relay_format_2, bad_team, bad_name}) {
    EXPECT_FALSE(bad.is_valid());
    EXPECT_EQ(state::write(dir / "x.json", bad).error(), SyncError(SyncErrorKind::State));
  }
  // Well-formed JSON with the right types, so from_json accepts it and the zero device id is
  // caught by is_valid.
  put(dir / "y.json", R"({"format":3,"transport":"relay","file_name":"","vault_id":")" + std::string(kVaultId) +
                          R"(","relay_url":"https://r","team_id":"t_abcde23456","device_id":0})");
  EXPECT_EQ(state::read(dir / "y.json").error(), SyncError(SyncErrorKind::State));

  auto folder_format_3 = SyncState::make("a.tovrel", std::string(kVaultId));
  // Format 3 is not reserved for relays; a folder state may carry it too.
  folder_format_3.format = 3;
  EXPECT_TRUE(folder_format_3.is_valid());
}

TEST(SyncStateFile, AnApprovedHeadIsDroppedOnceTheRelayHasSynced) {
  TempDir dir;
  auto s = relay_state();
  s.approved_head = ApprovedHead{9, kHash};
  ASSERT_TRUE(state::write(dir / "a.json", s));
  EXPECT_NE(slurp(dir / "a.json").find("\"approved_head\": {\n    \"version\": 9,\n    \"head_sha256\""),
            std::string::npos);
  // Both fields are set because either one alone would make the state invalid. The write then
  // drops the approved head instead of refusing the state.
  s.last_remote_version = 7;
  s.last_head_sha256 = kHash;
  ASSERT_TRUE(state::write(dir / "b.json", s));
  EXPECT_EQ(slurp(dir / "b.json").find("approved_head"), std::string::npos);
  EXPECT_TRUE(s.approved_head);  // the caller's record stays as it was
}

TEST(SyncStateFile, ReadingBoundsAndForms) {
  TempDir dir;
  const std::string base = R"({"format":2,"file_name":"a.tovrel","vault_id":")" + std::string(kVaultId) + "\"";
  // An unknown key does not stop the read, but it has no field to live in, so writing the state
  // back loses it.
  put(dir / "extra.json", base + R"(,"note":"kept?"})");
  auto extra = state::read(dir / "extra.json");
  ASSERT_TRUE(extra && *extra);
  ASSERT_TRUE(state::write(dir / "extra.json", **extra));
  EXPECT_EQ(slurp(dir / "extra.json").find("note"), std::string::npos);

  std::string exact = base + "}";
  // Trailing spaces are legal JSON whitespace, so the padding changes only the size: 65536 bytes
  // still read, and one more space gives 65537 and is refused.
  exact.resize(kMaxStateBytes, ' ');
  put(dir / "exact.json", exact);
  EXPECT_TRUE(state::read(dir / "exact.json"));
  put(dir / "over.json", exact + " ");
  EXPECT_EQ(state::read(dir / "over.json").error(), SyncError(SyncErrorKind::State));

  // Each text breaks one thing: a repeated key, a missing vault_id, a string as time, 2.0 as
  // format, an unknown transport, and a byte that is not UTF-8.
  const std::pair<std::string, std::string> broken[] = {
      {"dup", base + R"(,"file_name":"b.tovrel"})"},
      {"missing", R"({"format":2,"file_name":"a.tovrel"})"},
      {"type", base + R"(,"last_sync_at":"now"})"},
      {"float", R"({"format":2.0,"file_name":"a.tovrel","vault_id":")" + std::string(kVaultId) + "\"}"},
      {"transport", base + R"(,"transport":"ftp"})"},
      {"utf8", base + ",\"folder\":\"\xff\"}"},
  };
  for (const auto& [name, text] : broken) {
    put(dir / name, text);
    EXPECT_EQ(state::read(dir / name).error(), SyncError(SyncErrorKind::State)) << name;
  }
  // The read itself succeeds; the star unwraps the result and the check sees the empty optional
  // inside.
  EXPECT_FALSE(*state::read(dir / "none.json"));
}

TEST(SyncStateFile, RemovingAMissingFileSucceeds) {
  TempDir dir;
  EXPECT_TRUE(state::remove(dir / "none.json"));
  ASSERT_TRUE(state::write(dir / "s.json", SyncState::make("a.tovrel", std::string(kVaultId))));
  EXPECT_TRUE(state::remove(dir / "s.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
  // Neither "p" nor "q" exists yet, so both levels have to be created.
  EXPECT_TRUE(state::ensure_private_dir(dir / "p" / "q"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "p" / "q"));
}

}  // namespace
}  // namespace tovrel::sync
