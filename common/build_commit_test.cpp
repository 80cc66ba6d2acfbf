/*
 * Checks that the build's commit script writes the right commit into a generated source file and a
 * JSON file, and that the values linked into this test program are well formed. Each fixture test
 * starts with a fresh repository holding one commit, runs the script through CMake, then searches
 * the written text. Both outputs lie beside the repository, not in it, and persist between runs of
 * one test, so a later run shows whether they were rewritten or left alone.
 */
#include "common/build_commit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::build {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::run_process;

// A file that can't be opened reads as an empty string, so a check that some text is absent would
// also pass on a missing file.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A checkout of its own, and the build's script run on it as every build runs it.
class BuildCommitScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo());
    git({"init", "-q"});
    commit_one("first");
  }

  fs::path repo() const { return dir_ / "src"; }
  fs::path out() const { return dir_ / "out" / "build_commit.cpp"; }
  fs::path info() const { return dir_ / "out" / "Info.json"; }

  // The identity is passed on the command line, so commits work on a machine with no git user
  // configured. Only the first output line is returned, which strips the newline after a hash.
  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", repo().string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_process("/usr/bin/git", all);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // The text must differ from the previous commit's: with the file unchanged, git has nothing to
  // commit and exits nonzero.
  std::string commit_one(const std::string& text) {
    std::ofstream(repo() / "file.txt") << text;
    git({"add", "file.txt"});
    git({"commit", "-q", "-m", text});
    return git({"rev-parse", "HEAD"});
  }
  void run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-DSOURCE_DIR=" + repo().string(), "-DOUT=" + out().string(), "-DINFO=" + info().string(),
                                  "-DVERSION=1.2.3"};
    // CMake's script mode needs every -D definition ahead of -P, so the extras go in before the
    // script path.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-P");
    args.push_back(TOVREL_BUILD_COMMIT_SCRIPT);
    const auto r = run_process(TOVREL_CMAKE_COMMAND, args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  static timespec mtime(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  }

  tovrel::testing::TempDir dir_;
};

TEST_F(BuildCommitScript, ABuildAfterANewCommitNamesItAndABuildWithoutOneLeavesTheFilesAlone) {
  const std::string first = git({"rev-parse", "HEAD"});
  run();
  EXPECT_NE(read(out()).find("return \"" + first + "\";"), std::string::npos) << read(out());
  EXPECT_NE(read(info()).find("\"TovrelBuildCommit\": \"" + first + "\""), std::string::npos) << read(info());
  EXPECT_NE(read(info()).find("\"CFBundleShortVersionString\": \"1.2.3\""), std::string::npos);

  // Nothing changed: the files keep their time, so nothing compiles again.
  const timespec before = mtime(out()), info_before = mtime(info());
  ::usleep(20'000);
  // After the 20 ms pause a rewrite would carry a later time, which the nanosecond comparison
  // below can show.
  run();
  EXPECT_EQ(mtime(out()).tv_nsec, before.tv_nsec);
  EXPECT_EQ(mtime(out()).tv_sec, before.tv_sec);
  EXPECT_EQ(mtime(info()).tv_nsec, info_before.tv_nsec);

  const std::string second = commit_one("second");
  ASSERT_NE(second, first);
  run();
  EXPECT_NE(read(out()).find("return \"" + second + "\";"), std::string::npos) << read(out());
  EXPECT_EQ(read(out()).find(first), std::string::npos);
  EXPECT_NE(read(info()).find(second), std::string::npos);
}

TEST_F(BuildCommitScript, AGivenCommitWinsAndNoCheckoutIsADevelopmentBuild) {
  const std::string given(40, 'a');
  run({"-DCOMMIT=" + given, "-DTIME=2026-11-12T11:37:11Z"});
  EXPECT_NE(read(out()).find("commit() { return \"" + given + "\"; }"), std::string::npos) << read(out());
  EXPECT_NE(read(out()).find("commit_time() { return \"2026-11-12T11:37:11Z\"; }"), std::string::npos);

  // The outputs still name the given commit here, so this run must replace it with empty values.
  fs::remove_all(repo() / ".git");
  run();
  EXPECT_NE(read(out()).find("commit() { return \"\"; }"), std::string::npos) << read(out());
  EXPECT_EQ(read(info()).find("TovrelBuildCommit"), std::string::npos) << read(info());
}

TEST(BuildCommit, ThisProgramNamesAFullCommitOrNone) {
  const std::string_view c = commit();
  EXPECT_TRUE(c.empty() || (c.size() == 40 && c.find_first_not_of("0123456789abcdef") == std::string_view::npos)) << c;
  EXPECT_EQ(c.empty(), commit_time().empty());
}

}  // namespace
}  // namespace tovrel::build
