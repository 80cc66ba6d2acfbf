/*
 * Runs the work-file helpers against a real file system: put_bytes writes a source, a copy,
 * snapshot or hash call takes it, and the digest that comes back is compared with one computed
 * separately by hex_of. Copies are read back through the returned descriptor, which also proves
 * that it is readable and stands at the start. Failures are judged by the error value and, for the
 * copies, by what is left on disk. The later tests cover names, times and starting folders, which
 * depend on the machine or on HOME.
 */
#include "sync/work_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync {
namespace {

using testing::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line of a test looks at it.
void put_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Reads from the current offset and does not rewind, so a descriptor left at its end gives an
// empty string. A read error ends the loop as the end of the file does.
std::string slurp(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

std::string hex_of(std::string_view bytes) { return codec::hex_encode(crypto::sha256(crypto::view(bytes))); }

TEST(WorkFiles, ATempFileRemovesItsPathUnlessKept) {
  TempDir dir;
  put_bytes(dir / "stale", "old");
  {
    auto guard = TempFile::make(dir / "stale");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(fs::exists(dir / "stale"));
    // Written after make() has cleared the path, so the removal seen after the block is the
    // destructor's work.
    put_bytes(dir / "stale", "new");
  }
  EXPECT_FALSE(fs::exists(dir / "stale"));
  {
    auto guard = TempFile::make(dir / "kept");
    put_bytes(dir / "kept", "x");
    guard->keep();
  }
  EXPECT_TRUE(fs::exists(dir / "kept"));
  EXPECT_TRUE(TempFile::make(dir / "nothing"));
  // The inner folder keeps "busy" from being empty, so its removal fails for a reason other than
  // absence.
  fs::create_directories(dir / "busy" / "inner");
  EXPECT_EQ(TempFile::make(dir / "busy").error(), SyncError(SyncErrorKind::Io));
}

TEST(WorkFiles, CopyToNewHashesAndNeverReplacesAFile) {
  TempDir dir;
  put_bytes(dir / "src", "hello");
  auto copy = copy_to_new(dir / "src", dir / "dst");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sha256, hex_of("hello"));
  EXPECT_EQ(slurp(copy->file.get()), "hello");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  put_bytes(dir / "existing", "keep me");
  // A failed exclusive creation must leave the file that was already there: the cleanup of a
  // failed copy may remove only what the copy itself created.
  EXPECT_EQ(copy_to_new(dir / "src", dir / "existing").error(), SyncError(SyncErrorKind::Io));
  std::ifstream in(dir / "existing");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_EQ(copy_to_new(dir / "missing", dir / "dst2").error(), SyncError(SyncErrorKind::Io));
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(WorkFiles, AFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(hash_path(dir / "fifo").error(), SyncError(SyncErrorKind::Io));
  EXPECT_EQ(copy_to_new(dir / "fifo", dir / "a").error(), SyncError(SyncErrorKind::Io));
  EXPECT_EQ(copy_cloud_to_new(dir / "fifo", dir / "b").error(), SyncError(SyncErrorKind::Io));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(WorkFiles, CloudCopiesGoThroughASnapshot) {
  TempDir dir;
  // More than one buffer: 3 * 65536 = 196608, which leaves 3392 bytes for a fourth, partial chunk.
  const std::string bytes(200000, 'z');
  put_bytes(dir / "cloud", bytes);
  auto copy = copy_cloud_to_new(dir / "cloud", dir / "local");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sha256, hex_of(bytes));
  EXPECT_EQ(slurp(copy->file.get()), bytes);
  // The two entries are "cloud" and "local"; a third would be a snapshot left behind under a name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  // A bare file name has an empty parent path, so it names no folder in which the snapshot could
  // be made.
  EXPECT_EQ(copy_cloud_to_new(dir / "cloud", "relative-without-parent").error(), SyncError(SyncErrorKind::Io));
}

TEST(WorkFiles, SnapshotsRefuseGrowthAndStopAtTheDeadline) {
  TempDir dir;
  put_bytes(dir / "f", "12345");
  // Each call empties the same file "t" again. It is opened for reading too, because the result is
  // read back through this descriptor.
  auto target = [&] {
    return files::UniqueFd(::open((dir / "t").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  };
  auto exact = snapshot_cloud_file(dir / "f", target(), std::nullopt);
  ASSERT_TRUE(exact);
  // Checked before slurp, which moves the offset.
  EXPECT_EQ(::lseek(exact->file.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(slurp(exact->file.get()), "12345");

  auto past = snapshot_cloud_file(dir / "f", target(), directory::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.error(), SyncError(SyncErrorKind::TimedOut));

  // A file that grows between the size seen at opening and the read: /proc files report 0.
  auto grown = snapshot_cloud_file("/proc/self/status", target(), std::nullopt);
  EXPECT_EQ(grown.error(), SyncError(SyncErrorKind::Io));
}

TEST(WorkFiles, HashPathTellsMissingFromBroken) {
  TempDir dir;
  put_bytes(dir / "f", "abc");
  EXPECT_EQ(*hash_path(dir / "f"), hex_of("abc"));
  EXPECT_EQ(hash_path(dir / "none").error(), SyncError::vault(vault::VaultErrorKind::NotFound));
  // A directory exists but is no regular file, so the answer is Io and not NotFound.
  EXPECT_EQ(hash_path(dir.path()).error(), SyncError(SyncErrorKind::Io));
}

TEST(WorkFiles, DeviceNamesFallThroughEmptyCandidates) {
  EXPECT_EQ(read_device_name(*platform::fixed_computer_name("  Ada's Mac\a ")), "Ada's Mac");
  // Nothing is left of this candidate after cleaning, so the name comes from the host or the fixed
  // fallback, and is not empty either way.
  const std::string host = read_device_name(*platform::fixed_computer_name(" \t\x01\n "));
  EXPECT_FALSE(host.empty());
  EXPECT_NE(host, "Ada's Mac");
  EXPECT_EQ(read_device_name(*platform::fixed_computer_name("\xff\xfe")), host);  // not UTF-8
  // The bytes c2 80 are one character, the control U+0080. It goes as a whole, as does 7f, and the
  // inner space stays.
  EXPECT_EQ(clean_device_name(" a\x7f\xc2\x80 b "), "a b");
  EXPECT_EQ(device_name(), device_name());
}

TEST(WorkFiles, MachineInfoGivesThePrettyHostName) {
  TempDir dir;
  put_bytes(dir / "machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada \\\"the\\\" Mac\"\n");
  EXPECT_EQ(platform::machine_info_name(dir / "machine-info")->read(), "Ada \"the\" Mac");
  put_bytes(dir / "plain", "PRETTY_HOSTNAME=Lab\n");
  EXPECT_EQ(platform::machine_info_name(dir / "plain")->read(), "Lab");
  EXPECT_FALSE(platform::machine_info_name(dir / "none")->read());
}

TEST(WorkFiles, UnixTimeBeforeTheEpochIsZero) {
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))), 1700000000);
  EXPECT_GT(unix_now(), 1700000000);
}

TEST(WorkFiles, StartingPointsFollowHome) {
  {
    // The block ends before TempHome is made, so the missing HOME lasts for these two checks only.
    testing::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(icloud_folder());
    EXPECT_TRUE(try_detect_folders()->empty());
  }
  testing::TempHome home;
  EXPECT_EQ(*icloud_folder(), home.path() / "Library/Mobile Documents/com~apple~CloudDocs/Tovrel");
  fs::create_directories(home.path() / "Dropbox");
  EXPECT_EQ(try_detect_folders()->size(), 1u);
}

}  // namespace
}  // namespace tovrel::sync
