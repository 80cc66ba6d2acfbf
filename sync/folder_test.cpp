/*
 * Tests the helpers that find cloud drives, probe and list a vault folder, build file names and
 * start downloads, against real directory trees in temporary folders. Most cases call the `_inner`
 * functions directly on paths they have just built. The trees change step by step within a test,
 * so later checks depend on the files made or removed before them. The download test swaps the
 * process-wide starter for a shell script and puts the system one back at the end.
 */
#include "sync/folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/download_starter.hpp"
#include "platform/testing/fake_downloads.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::folder {
namespace {

using testing::TempDir;

// Creates the missing parent folders too, so a test can start with a file in a folder that does
// not exist yet.
void touch(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CloudFolders, DetectionFindsTheDrivesInTheirOrder) {
  TempDir home;
  fs::create_directories(icloud_drive(home.path()));
  const fs::path storage = home.path() / "Library/CloudStorage";
  fs::create_directories(storage / "GoogleDrive-Work/My Drive");
  fs::create_directories(storage / "OneDrive-Personal");
  fs::create_directories(storage / "Dropbox");
  // Only dashes follow the service name, so the label is plain "Box". In "Boxcryptor" the rest
  // after "Box" is taken as the account, which gives "Box (cryptor)".
  fs::create_directories(storage / "Box--");
  fs::create_directories(storage / "Boxcryptor");
  fs::create_directories(storage / "pCloud Drive");
  touch(storage / "GoogleDrive-file");  // not a folder
  // Left out of the result, because CloudStorage already holds a Dropbox.
  fs::create_directories(home.path() / "Dropbox");

  auto found = detect_folders_in_inner(home.path());
  ASSERT_TRUE(found);
  // iCloud comes first, then the storage folders sorted by folder name, with capitals before
  // "pCloud". No "Tovrel" folder exists in any of them: detection proposes a path and does not
  // need it to be there.
  const std::vector<SyncFolder> expected = {
      {"iCloud Drive", icloud_drive(home.path()) / "Tovrel"},
      {"Box", storage / "Box--" / "Tovrel"},
      {"Box (cryptor)", storage / "Boxcryptor" / "Tovrel"},
      {"Dropbox", storage / "Dropbox" / "Tovrel"},
      {"Google Drive (Work)", storage / "GoogleDrive-Work" / "My Drive" / "Tovrel"},
      {"OneDrive (Personal)", storage / "OneDrive-Personal" / "Tovrel"},
      {"pCloud Drive", storage / "pCloud Drive" / "Tovrel"},
  };
  EXPECT_EQ(*found, expected);
}

TEST(CloudFolders, DetectionWithoutCloudStorageTakesTheOlderDropboxAndAnUnreadableOneIsIo) {
  TempDir home;
  EXPECT_TRUE(detect_folders_in_inner(home.path())->empty());
  fs::create_directories(home.path() / "Dropbox");
  EXPECT_EQ(*detect_folders_in_inner(home.path()),
            (std::vector<SyncFolder>{{"Dropbox", home.path() / "Dropbox" / "Tovrel"}}));
  // Permission bits do not stop root, so the unreadable folder could not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const fs::path storage = home.path() / "Library/CloudStorage";
  fs::create_directories(storage);
  fs::permissions(storage, fs::perms::none);
  EXPECT_EQ(detect_folders_in_inner(home.path()).error(), SyncError(SyncErrorKind::Io));
  // Restored before the temporary folder goes away, since a recursive delete would have to open
  // this folder.
  fs::permissions(storage, fs::perms::owner_all);
}

TEST(CloudFolders, ProbeTellsPresentPlaceholderAbsentMissingAndUnavailable) {
  TempDir root;
  const fs::path folder = root.path() / "drive" / "Tovrel";
  // The parent decides between the two: without "gone" the drive is unavailable, while an existing
  // "drive" without "Tovrel" is just a missing folder.
  EXPECT_EQ(probe_inner(root.path() / "gone" / "Tovrel", "a.tovrel")->kind, Probe::Kind::Unavailable);
  fs::create_directories(folder.parent_path());
  EXPECT_EQ(probe_inner(folder, "a.tovrel")->kind, Probe::Kind::FolderMissing);
  fs::create_directories(folder);
  EXPECT_EQ(probe_inner(folder, "a.tovrel")->kind, Probe::Kind::Absent);
  // iCloud's placeholder for a file that is not on this device. The probe reports the path of the
  // real file, not of the placeholder.
  touch(folder / ".Personal.tovrel.icloud");
  EXPECT_EQ(*probe_inner(folder, "Personal.tovrel"), (Probe{Probe::Kind::NotDownloaded, folder / "Personal.tovrel"}));
  touch(folder / "a.tovrel");
  EXPECT_EQ(*probe_inner(folder, "a.tovrel"), (Probe{Probe::Kind::Present, folder / "a.tovrel"}));
  fs::create_directories(folder / "dir.tovrel");
  EXPECT_EQ(probe_inner(folder, "dir.tovrel").error(), SyncError(SyncErrorKind::Io));
  // The link's target is a good vault file, so the error shows that the link itself is examined
  // and not followed.
  fs::create_symlink(folder / "a.tovrel", folder / "link.tovrel");
  EXPECT_EQ(probe_inner(folder, "link.tovrel").error(), SyncError(SyncErrorKind::Io));
  // A regular file where the folder should be is an error, unlike a missing parent, which is a
  // normal probe result.
  touch(root.path() / "file");
  EXPECT_EQ(probe_inner(root.path() / "file", "a.tovrel").error(), SyncError(SyncErrorKind::FolderUnavailable));
  EXPECT_EQ(probe(folder, "a.tovrel")->kind, Probe::Kind::Present);
}

TEST(CloudFolders, ListingKeepsVaultFilesAndMarksNumberedDuplicates) {
  TempDir root;
  const fs::path folder = root.path() / "Tovrel";
  touch(folder / "Personal.tovrel");
  touch(folder / "Personal 2.tovrel");
  touch(folder / ".Work.tovrel.icloud");
  touch(folder / "notes.txt");
  touch(folder / ".hidden.tovrel");
  auto listed = list_folder_vaults_inner(folder);
  ASSERT_TRUE(listed);
  // Sorted by name: the space in "Personal 2" comes before the dot in "Personal.". The placeholder
  // is listed under its real name with the last flag false, and the text file and the hidden file
  // are dropped.
  const std::vector<FolderEntry> expected = {
      {"Personal 2.tovrel", folder / "Personal 2.tovrel", "Personal.tovrel", true},
      {"Personal.tovrel", folder / "Personal.tovrel", std::nullopt, true},
      {"Work.tovrel", folder / "Work.tovrel", std::nullopt, false},
  };
  EXPECT_EQ(*listed, expected);

  // A numbered name is marked as a duplicate only while its base file is in the folder.
  // duplicates_of below still finds it, because there the caller names the base.
  fs::remove(folder / "Personal.tovrel");
  EXPECT_FALSE(list_folder_vaults_inner(folder)->front().duplicate_of);
  EXPECT_TRUE(list_folder_vaults_inner(root.path() / "missing")->empty());
  EXPECT_EQ(list_folder_vaults_inner(root.path() / "x" / "y").error(), SyncError(SyncErrorKind::FolderUnavailable));
  EXPECT_EQ(*duplicates_of(folder, "Personal.tovrel"), std::vector<std::string>{"Personal 2.tovrel"});
}

TEST(CloudFolders, DuplicateBases) {
  // The name must end in a space and a plain number from 2 up, with something before the space.
  // 4294967296 is 2^32, one more than 32 bits can hold, and is refused instead of wrapping to 0.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Name 2.tovrel", "Name.tovrel"}, {"A b 17.tovrel", "A b.tovrel"},   {"Name 1.tovrel", std::nullopt},
      {"2.tovrel", std::nullopt},       {"Name x2.tovrel", std::nullopt},  {" 2.tovrel", std::nullopt},
      {"Name +2.tovrel", std::nullopt}, {"N 4294967296.tovrel", std::nullopt}, {"Name 2.db", std::nullopt},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(duplicate_base(name), base) << name;
}

TEST(CloudFolders, FileNames) {
  EXPECT_FALSE(valid_file_name(".tovrel"));
  EXPECT_FALSE(valid_file_name(".x.tovrel"));
  EXPECT_FALSE(valid_file_name("a/b.tovrel"));
  EXPECT_FALSE(valid_file_name("a\tb.tovrel"));
  // The extension has 7 characters, so 249 + 7 = 256 is one too long and 248 + 7 = 255 just fits.
  EXPECT_FALSE(valid_file_name(std::string(249, 'a') + ".tovrel"));
  EXPECT_TRUE(valid_file_name(std::string(248, 'a') + ".tovrel"));
  EXPECT_TRUE(valid_file_name("x.tovrel"));

  // Outer spaces are trimmed, then slash, colon and space each become a dash: "My/Vault: 2" gives
  // "My-Vault--2". The stem is cut to 64 bytes; 63 letters plus the two-byte é make 65, and the
  // whole é is dropped so that no half character stays.
  const std::pair<std::string, std::string> names[] = {
      {"  My/Vault: 2  ", "My-Vault--2.tovrel"},
      {"...x", "x.tovrel"},
      {"", "Vault.tovrel"},
      {"...", "Vault.tovrel"},
      {"Family.tovrel", "Family.tovrel"},
      {"Work 2", "Work-2.tovrel"},
      {". .x", ".x.tovrel"},
      {std::string(100, 'a'), std::string(64, 'a') + ".tovrel"},
      {std::string(63, 'a') + "\u00e9", std::string(63, 'a') + ".tovrel"},
  };
  for (const auto& [vault, file] : names) EXPECT_EQ(file_name_for(vault), file) << vault;

  // The number follows a dash, not a space, so duplicate_base does not take these names for copies
  // made by a cloud service. Number 1 means the unnumbered name.
  EXPECT_EQ(candidate_name("Family.tovrel", 3), "Family-3.tovrel");
  EXPECT_EQ(candidate_name("Family.tovrel", 1), "Family.tovrel");
  EXPECT_EQ(candidate_name("Family", 2), "Family-2.tovrel");
}

TEST(CloudFolders, OneDownloadPerPathRunsAtATime) {
  TempDir dir;
  const fs::path script = dir / "brctl";
  const fs::path log = dir / "calls";
  {
    // The block closes the script before it is run. Its 0.3 s sleep keeps the first download alive
    // while the second request arrives.
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$1 $2\" >> '" << log.string() << "'\nsleep 0.3\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  platform::install_download_starter(platform::program_download_starter(script));
  const fs::path file = dir / "Personal.tovrel";
  EXPECT_TRUE(start_download(file));
  // Returns true although no second program starts; the count of log lines below proves it.
  EXPECT_TRUE(start_download(file));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::ifstream in(log);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "download " + file.string());
    ++count;
  }
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(start_download(file));  // the first has ended: a new one starts
  platform::install_download_starter(platform::system_download_starter());
  EXPECT_FALSE(start_download(dir / "Other.tovrel"));
  // The download started after the count still runs the script inside `dir`. The wait outlasts its
  // 0.3 s, so it ends before `dir` is removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tovrel::sync::folder
