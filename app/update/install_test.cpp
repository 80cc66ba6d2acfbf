/*
 * Runs the installer script with the real "/bin/sh" on small app trees in a temporary folder and
 * judges it by what it leaves behind. The Install fixture builds an "old" installed tree and a
 * "new" staged one, fills in the job and joins the script from its definitions and steps. A test
 * spoils the trees, the job, the arguments or a shell function, then compares the exit status, the
 * last log line and the text of the installed program. Exit status 0 goes with "result: ok", 1
 * with a failed install and 2 with refused arguments.
 */
#include "app/update/install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/test_update_trees.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update::install {
namespace {

using update::testing::make_tree;
using update::testing::read_all;

const std::string kTeam = "ABCDEFGHIJ";

// The id of a process that has ended, so the installer does not wait.
std::uint32_t ended_pid() {
  // The child leaves with _exit, which skips the exit handlers and buffered output it inherited
  // from the test program.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // A zombie still holds its process id, so the child must be reaped before its id counts as
  // ended.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

struct Install {
  tovrel::testing::TempDir dir;
  Job job;
  Install() {
    make_tree(dir / "update", {.key_id = kTeam, .marker = "new"});
    make_tree(dir / "apps", {.version = "1.3.0", .key_id = kTeam, .marker = "old"});
    job = Job{dir / "update" / "Tovrel.app", dir / "apps" / "Tovrel.app", kTeam, dir / "update" / "install.log",
              ended_pid(), false};
  }
  int run(std::string_view defs = definitions(), std::string extra_steps = "") {
    // In the shell the last definition of a function wins, so text added after the definitions
    // replaces a function before the steps call it.
    auto args = shell_arguments(job, std::string(defs) + extra_steps + std::string(steps()));
    // The first element is the program's name, which run_process gets separately. That leaves
    // "-c", the script, "tovrel-update" at index 2, the process id at 3, the log at 7 and the
    // relaunch flag at 8.
    args.erase(args.begin());
    return tovrel::testing::run_process("/bin/sh", args).exit_status;
  }
  std::string installed_marker() const { return read_all(dir / "apps" / "Tovrel.app" / "Contents" / "MacOS" / "tovrel"); }
  // Drops one final newline and returns what follows the last one left, so a log of two lines
  // gives the second; an empty log gives an empty string.
  std::string last_line() const {
    std::string log = read_all(job.log);
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  }
  bool leftovers() const {
    for (auto& e : fs::directory_iterator(dir / "apps"))
      if (e.path().filename().string().starts_with(".Tovrel-previous-")) return true;
    return false;
  }
};

TEST(Installer, SwapsTheTreeAndReportsSuccess) {
  Install in;
  EXPECT_EQ(in.run(), 0);
  EXPECT_EQ(in.last_line(), "result: ok");
  EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(in.job.staged));
  EXPECT_FALSE(in.leftovers());
}

TEST(Installer, RelaunchStartsTheNewProgram) {
  Install in;
  const fs::path mark = in.dir / "launched";
  update::testing::write_text(in.job.staged / "Contents" / "MacOS" / "tovrel", "#!/bin/sh\ntouch '" + mark.string() + "'\n", 0755);
  in.job.relaunch = true;
  EXPECT_EQ(in.run(), 0);
  // The new program runs on its own and may write its mark after the installer has ended, so this
  // polls for up to 200 times 25 ms, five seconds.
  for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(mark));
}

TEST(Installer, AStagedTreeThatFailsItsChecksLeavesTheInstalledAppAlone) {
  struct Case {
    std::function<void(Install&)> spoil;
    std::string result;
  } cases[] = {
      {[](Install& in) {
         // The tree stays whole and is merely reached through a link, so the case holds only if
         // the installer refuses a link at the staged path itself.
         fs::rename(in.job.staged, in.dir / "real.app");
         fs::create_directory_symlink(in.dir / "real.app", in.job.staged);
       },
       "result: failed: the new version is missing"},
      {[](Install& in) { fs::create_symlink("/etc", in.job.staged / "Contents" / "etc"); },
       "result: failed: the new version did not pass the signature check"},
      {[](Install& in) { in.job.team = "ZZZZZZZZZZ"; }, "result: failed: the new version did not pass the signature check"},
      {[](Install& in) { fs::remove(in.job.staged / "Contents" / "MacOS" / "tovrel"); },
       "result: failed: the new version did not pass the signature check"},
  };
  for (const auto& c : cases) {
    Install in;
    c.spoil(in);
    EXPECT_EQ(in.run(), 1);
    EXPECT_EQ(in.last_line(), c.result);
    EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho old\n");
  }
}

TEST(Installer, AnInstalledCopyThatFailsItsCheckIsReplacedByThePreviousOne) {
  Install in;
  // The same checks, except that the installed place fails them.
  std::string defs(definitions());
  // The 10 characters of "verify() {" are replaced, which renames the real function and frees its
  // name for the wrapper below. The wrapper reads INSTALLED when it is called, so the staged tree
  // still gets the real checks and the failure comes after the swap.
  defs.replace(defs.find("verify() {"), 10, "real_verify() {");
  defs += R"SH(
verify() { if [ "$1" = "$INSTALLED" ]; then echo "verify: refused"; return 1; fi; real_verify "$1"; }
)SH";
  EXPECT_EQ(in.run(defs), 1);
  EXPECT_EQ(in.last_line(), "result: failed: the installed copy did not pass the signature check");
  EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(in.leftovers());
  EXPECT_NE(read_all(in.job.log).find("verify: refused"), std::string::npos);
}

// The mv function shadows the command, and "command mv" gets past it without calling itself. It
// fails just when the second argument is the staged path, so moving the old tree aside and back
// still works.
TEST(Installer, AFailedMoveRestoresThePreviousApp) {
  Install in;
  // Tests run as root, whom no folder mode stops, so mv itself fails for the staged tree.
  const std::string defs = std::string(definitions()) + R"SH(
mv() { if [ "$2" = "$STAGED" ]; then return 1; fi; command mv "$@"; }
)SH";
  EXPECT_EQ(in.run(defs), 1);
  EXPECT_EQ(in.last_line(), "result: failed: the new version cannot be moved into place");
  EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(in.leftovers());
  EXPECT_TRUE(fs::is_directory(in.job.staged));
}

TEST(Installer, ArgumentsAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::function<void(Job&)> change;
    std::string result;
  } cases[] = {
      {[](Job& j) { j.team = "ABCDEFGHI"; }, "result: failed: the team ID is not valid"},
      {[](Job& j) { j.team = "abcdefghij"; }, "result: failed: the team ID is not valid"},
      {[](Job& j) { j.staged = "relative/Tovrel.app"; }, "result: failed: the path of the new version is not valid"},
      {[](Job& j) { j.installed = "/opt/Tovrel"; }, "result: failed: the path of the installed app is not valid"},
  };
  for (const auto& c : cases) {
    Install in;
    c.change(in.job);
    EXPECT_EQ(in.run(), 2);
    EXPECT_EQ(in.last_line(), c.result);
    EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho old\n");
  }
  Install in;
  // The process id and the flag are changed in the argument list because the job's integer and
  // bool cannot hold "12x" or "2".
  auto args = shell_arguments(in.job, std::string(definitions()) + std::string(steps()));
  args.erase(args.begin());
  args[3] = "12x";  // the process id
  EXPECT_EQ(tovrel::testing::run_process("/bin/sh", args).exit_status, 2);
  EXPECT_EQ(in.last_line(), "result: failed: the process ID is not valid");
  args[3] = std::to_string(in.job.pid);
  args.back() = "2";
  EXPECT_EQ(tovrel::testing::run_process("/bin/sh", args).exit_status, 2);
  EXPECT_EQ(in.last_line(), "result: failed: the relaunch flag is not valid");
  // With the old log gone, its absence afterwards shows that the refused relative path led to no
  // write at the job's log either; the exit status alone reports the refusal.
  fs::remove(in.job.log);
  args[7] = "install.log";  // a relative log
  EXPECT_EQ(tovrel::testing::run_process("/bin/sh", args).exit_status, 2);
  EXPECT_FALSE(fs::exists(in.job.log));
}

TEST(Installer, ATreeOnAnotherDeviceIsCopiedAndThenRemoved) {
  struct stat shm{}, tmp{};
  tovrel::testing::TempDir other_place;
  // Equal st_dev values mean one file system, where a plain rename would do and the copying path
  // would not run.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(other_place.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system to copy across";
  Install in;
  const fs::path shm_dir = fs::path("/dev/shm") / ("tovrel-install-test-" + std::to_string(::getpid()));
  fs::create_directories(shm_dir);
  // A rename cannot cross file systems, so the tree is first moved out of the update folder and
  // then copied to the other device with cp.
  fs::rename(in.job.staged.parent_path() / "Tovrel.app", in.dir / "moved.app");
  ASSERT_EQ(tovrel::testing::run_process("/usr/bin/cp", {"-R", (in.dir / "moved.app").string(), (shm_dir / "Tovrel.app").string()}).exit_status, 0);
  in.job.staged = shm_dir / "Tovrel.app";
  EXPECT_EQ(in.run(), 0);
  EXPECT_EQ(in.last_line(), "result: ok");
  EXPECT_EQ(in.installed_marker(), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(in.job.staged));
  // This folder lies outside the fixture's temporary folder and has to be removed by hand.
  fs::remove_all(shm_dir);
}

}  // namespace
}  // namespace tovrel::desktop::update::install
