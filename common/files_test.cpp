/*
 * Exercises the file helpers and UniqueFd against real files, links, pipes and processes in a
 * temporary folder made for each file test. Content is written with write_file_atomic and read
 * back through read_file or read_text_file, while modes are read with stat, apart from the code
 * under test.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::files {
namespace {

// Follows links and keeps only the nine permission bits. If stat fails, the zeroed struct gives 0,
// which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The second write goes over an existing target, so it covers replacement as well as creation.
TEST(Files, AtomicWriteIsPrivateAndReplacesContent) {
  testing::TempDir dir;
  const auto target = dir / "vaults.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("one")));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("two")));
  EXPECT_EQ(*read_text_file(target, 100), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The link is refused by default, and the file it points to must keep its content too.
TEST(Files, AtomicWriteRefusesASymbolicLinkTarget) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "real", std::string_view("keep")));
  fs::create_symlink(dir / "real", dir / "link");
  auto r = write_file_atomic(dir / "link", std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_input");
  EXPECT_EQ(*read_text_file(dir / "real", 100), "keep");
}

// A writer killed at any moment leaves the old content or the new one, never a mix.
TEST(Files, KilledWriterLeavesOldOrNewContent) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  // Each version is 1 MiB of a single letter, so a mix shows up as a wrong length or as two
  // letters in one text.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed, so it does not return into the test runner.
      for (int i = 0;; ++i) (void)write_file_atomic(target, (i % 2) ? a : b);
    }
    // The delays are 20, 35, 50, 65 and 80 ms, so that the kill lands at different points of the
    // write loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The limit of 2 MiB is twice the expected size, so a file that is too long still reaches the
    // size check below.
    auto text = read_text_file(target, 2 << 20);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), a.size());
    EXPECT_TRUE(*text == a || *text == b) << "round " << round;
  }
}

// The umask is set for the whole process and is not restored. Both a created parent and the last
// folder are checked, and a regular file in the way must be an error.
TEST(Files, PrivateDirsAreCreated0700) {
  testing::TempDir dir;
  const auto deep = dir / ".local/share/tovrel";
  ::umask(022);
  ASSERT_TRUE(ensure_private_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir / ".local"), 0700u);
  ASSERT_TRUE(ensure_private_dir(deep));  // idempotent
  ASSERT_TRUE(write_file_atomic(dir / "plain", std::string_view("x")));
  EXPECT_FALSE(ensure_private_dir(dir / "plain"));
}

TEST(Files, ReadRefusesLinksFifosAndLargeFiles) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "f", std::string_view("12345")));
  fs::create_symlink(dir / "f", dir / "l");
  // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((dir / "p.json").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "l", 100).error().code, "invalid_input");
  EXPECT_EQ(read_file(dir / "p.json", 100).error().code, "invalid_input");  // returns, does not block
  EXPECT_EQ(read_file(dir / "f", 4).error().code, "too_large");
  EXPECT_EQ(read_file(dir / "missing", 4).error().code, "not_found");
  // With links allowed, the read reaches the 5 bytes of "f".
  EXPECT_EQ(read_file(dir / "l", 100, /*refuse_symlink=*/false)->size(), 5u);
}

TEST(Files, LstatDoesNotFollowLinks) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "f", std::string_view("x")));
  fs::create_symlink(dir / "f", dir / "l");
  // A hard link is a second name for the same file, so the link count read through "f" becomes 2.
  fs::create_hard_link(dir / "f", dir / "h");
  EXPECT_EQ(lstat_info(dir / "l")->type, FileType::Symlink);
  EXPECT_EQ(lstat_info(dir / "f")->links, 2u);
  EXPECT_EQ(lstat_info(dir / "none")->type, FileType::Missing);
}

TEST(UniqueFd, ClosesItsDescriptorOnceAndReportsAnAskedClose) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // F_GETFD fails on a descriptor that is not open, so this tests the number without using it up.
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd first(ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), ends[0]);
    UniqueFd third;
    // Move assignment hands on the same descriptor number; it must stay open until `third` leaves
    // the scope.
    third = std::move(second);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
  UniqueFd write_end(ends[1]);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_FALSE(write_end.valid());
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_EQ(write_end.close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace tovrel::files
