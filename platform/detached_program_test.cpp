/*
 * Checks detached starts with a real shell script that records what it was given, and checks the
 * fake opener's bookkeeping. The script leaves its findings in a temporary folder named by the OUT
 * variable, and the test polls for them because start_detached gives no sign of the program's end.
 * Failure to start is checked with a path that does not exist.
 */
#include "platform/detached_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls for up to 400 x 10 ms, about 4 seconds, before giving up.
bool wait_for(const std::filesystem::path& p) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DetachedProgram, GetsTheTextAsItsOnlyArgumentAndOnlyTheStandardStreams) {
  testing::TempDir dir;
  const auto script = dir / "opener";
  {
    std::ofstream out(script);
    // Results are written under .tmp names and then renamed, args last, so once args exists the
    // other two are complete.
    out << "#!/bin/sh\n"
        << "cd \"$OUT\"\n"
        << "printf '%s\\n' \"$#\" \"$1\" > args.tmp\n"
        << "ls /proc/$$/fd > fds.tmp\n"
        << "[ -t 0 ] || head -c 1 <&0 > stdin.tmp\n"
        << "mv fds.tmp fds; mv stdin.tmp stdin; mv args.tmp args\n";
  }
  ::chmod(script.c_str(), 0700);
  testing::ScopedEnv out("OUT", dir.path().string());
  // dup2 leaves the new descriptor without close-on-exec, so it would reach the script if the
  // spawn did not close it.
  constexpr int kStray = 37;  // inheritable: no O_CLOEXEC
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(opened, kStray), kStray);
  ::close(opened);
  // The shell characters must arrive unchanged; a shell in between would split the text or run
  // parts of it.
  const std::string url = "https://example.com/?a=1;touch $HOME/x & b=`id`";
  ASSERT_TRUE(start_detached(script, url, "tovrel-test-open"));
  ::close(kStray);
  ASSERT_TRUE(wait_for(dir / "args"));
  EXPECT_EQ(read_file(dir / "args"), "1\n" + url + "\n");
  // Beside the standard streams only the shell's own (its script, its saved streams).
  std::istringstream fds(read_file(dir / "fds"));
  int fd = 0;
  while (fds >> fd) EXPECT_NE(fd, kStray) << read_file(dir / "fds");
  EXPECT_EQ(read_file(dir / "stdin"), "") << "standard input is the null device";
}

TEST(DetachedProgram, AProgramThatCannotStartIsAnError) {
  auto started = start_detached("/nonexistent/opener", "https://example.com", "tovrel-test-open");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
}

TEST(Opener, TheFakeRecordsAndFailsAsTold) {
  FakeOpener fake;
  EXPECT_TRUE(fake.open("https://a.example"));
  fake.error = "no browser";
  // The call that fails is recorded too, hence two entries below.
  EXPECT_EQ(fake.open("https://b.example").error(), "no browser");
  EXPECT_EQ(fake.opened.size(), 2u);
}

}  // namespace
}  // namespace tovrel::platform
