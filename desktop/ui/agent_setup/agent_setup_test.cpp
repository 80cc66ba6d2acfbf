/*
 * Runs the real setup code against small shell scripts that stand in for the app's program, so
 * pipes, process groups, signals and exit codes are exercised for real. FakeSetup lays out an app
 * folder, a home and a host folder in a temporary directory; the script records its arguments and
 * PATH there, and the tests read those files afterwards. The last test drives the same scripts
 * through SetupState and its worker thread.
 */
#include "desktop/ui/agent_setup/agent_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::agent_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "tovrel_agt_0123456789abcdef";

// A file that does not exist reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_exec(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of this statement, before the file is made
  // executable; a script still open for writing could not be run.
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// An app folder with a fake program that records what it was given, then runs `body`
// (which may use "$6", the status file); the two tools beside it; a host program on PATH.
class FakeSetup {
 public:
  explicit FakeSetup(const std::string& body, bool with_hook = true, bool with_claude = true) {
    fs::create_directories(dir_.path() / "app");
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "home");
    // The arguments and PATH are recorded before the body runs, so they are there even if the body
    // hangs or fails. A missing args file therefore shows that no child ran.
    write_exec(dir_.path() / "app" / "tovrel",
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/args'\necho \"$PATH\" > '{0}/path'\n{1}\n",
                           dir_.path().string(), body));
    write_exec(dir_.path() / "app" / "tovrel-mcp", "#!/bin/sh\n");
    if (with_hook) write_exec(dir_.path() / "app" / "tovrel-hook", "#!/bin/sh\n");
    if (with_claude) {
      write_exec(dir_.path() / "bin" / "claude", "#!/bin/sh\n");
      write_exec(dir_.path() / "bin" / "codex", "#!/bin/sh\n");
    }
  }
  SetupPlaces places(std::chrono::milliseconds deadline = 10s) const {
    // An injected home and path keep the run away from the user's own folders. The path includes
    // /usr/bin so that the scripts find cat and sleep.
    return SetupPlaces{dir_.path() / "app" / "tovrel", (dir_.path() / "home").string(),
                       (dir_.path() / "bin").string() + ":/usr/bin", deadline, std::nullopt};
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  Outcome run(std::string_view token = kToken, std::chrono::milliseconds deadline = 10s) const {
    std::atomic<bool> stop_flag{false};
    return setup(false, SecretText(token), stop_flag, places(deadline));
  }

 private:
  tovrel::testing::TempDir dir_;
};

TEST(AgentSetup, TheTokenGoesOnStandardInputAndTheArgumentsNameTheStatusFile) {
  // $0 is the program in the app folder, so the parent of its folder is the temporary root that
  // at() refers to.
  FakeSetup real("cat > \"$(dirname \"$0\")/../stdin\"\nprintf ok > \"$6\"\nexit 0");
  const auto outcome = real.run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(read(real.at("stdin")), kToken);  // no line end
  std::istringstream args(read(real.at("args")));
  std::vector<std::string> got;
  for (std::string line; std::getline(args, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 5)),
            (std::vector<std::string>{"setup", "claude", "--token-stdin", "--write", "--desktop-status"}));
  EXPECT_FALSE(fs::exists(got[5]));  // the private folder went with the run
  // Only the beginning is compared; the complete order of the search path has its own test below.
  EXPECT_TRUE(read(real.at("path")).starts_with(real.at("home").string() + "/.local/bin:/opt/homebrew/bin:"));
}

TEST(AgentSetup, TheChildLearnsTheAgentItsTokenIsForOnlyWhenTheRunNamesOne) {
  tovrel::testing::ScopedEnv stale{"TOVREL_SETUP_AGENT_ID", "999"};  // never passed on from the app's own
  // The form with "-unset" prints that word only for a variable that is absent, so an empty value
  // would not pass as a missing one.
  FakeSetup fake("echo \"${TOVREL_SETUP_AGENT_ID-unset}\" > \"$(dirname \"$0\")/../agent\"\ncat > /dev/null\nexit 0");
  std::atomic<bool> stop_flag{false};
  auto places = fake.places();
  places.agent_id = 42;
  ASSERT_TRUE(setup(false, SecretText(kToken), stop_flag, places));
  EXPECT_EQ(read(fake.at("agent")), "42\n");
  places.agent_id.reset();
  ASSERT_TRUE(setup(false, SecretText(kToken), stop_flag, places));
  EXPECT_EQ(read(fake.at("agent")), "unset\n");
}

TEST(AgentSetup, AFailedStageIsToldByItsExactCode) {
  struct Case {
    std::string written;
    std::string sentence;
  };
  const Case cases[] = {
      {"config_invalid", "The host configuration is not valid. Correct it in Advanced setup, then try again."},
      {"hooks_disabled", "The host settings disable all hooks. Enable hooks in the host settings, then try again."},
      {"config_invalid\\n",
       "Setup failed. Some settings can be saved. Check the host installation, then try again or use Advanced setup."},
      {"ok",
       "Setup failed. Some settings can be saved. Check the host installation, then try again or use Advanced setup."},
      {"",
       "Setup failed. Some settings can be saved. Check the host installation, then try again or use Advanced setup."},
  };
  for (const auto& c : cases) {
    // The nonzero exit is what makes setup read the file; "ok" and an empty file then both lead to
    // the general sentence.
    FakeSetup fake(fmt::format("cat > /dev/null\nprintf '{}' > \"$6\"\nexit 1", c.written));
    const auto outcome = fake.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.sentence) << c.written;
  }
}

TEST(AgentSetup, TokensAndToolsAreCheckedBeforeAnyChildStarts) {
  FakeSetup fake("cat > /dev/null\nexit 0");
  // The prefix alone is exactly the lower limit of 11 bytes and is accepted.
  EXPECT_TRUE(fake.run("tovrel_agt_"));  // 11 bytes with the prefix
  // The accepted run left its record, so it is removed; the check further down then proves that
  // neither refused token started a child.
  fs::remove(fake.at("args"));
  // 11 bytes of prefix and 1014 more make 1025, one over the limit.
  EXPECT_EQ(fake.run(std::string("tovrel_agt_") + std::string(1014, 'a')).error(),
            "The token is not valid. Use Advanced setup.");
  EXPECT_EQ(fake.run("not_a_token_at_all").error(), "The token is not valid. Use Advanced setup.");
  EXPECT_FALSE(fs::exists(fake.at("args")));

  FakeSetup no_hook("exit 0", false);
  EXPECT_EQ(no_hook.run().error(), "The app package needs tovrel-hook. Reinstall the complete Tovrel.app package.");
  FakeSetup no_claude("exit 0", true, false);
  std::atomic<bool> stop_flag{false};
  auto places = no_claude.places();
  places.path = no_claude.at("bin").string();  // /usr/bin and /bin are still searched, and hold no claude
  // search_path adds fixed system folders that the test cannot replace. Where the machine has the
  // host installed in one of them, the check is skipped instead of failing.
  auto absent = [](std::string_view name) {
    for (std::string_view dir : {"/usr/bin", "/bin", "/usr/local/bin", "/opt/homebrew/bin"}) {
      if (fs::exists(fs::path(dir) / name)) return false;
    }
    return true;
  };
  if (absent("claude")) {
    EXPECT_EQ(setup(false, SecretText(kToken), stop_flag, places).error(), "Install Claude Code. Then try again.");
  }
  if (absent("codex")) {
    EXPECT_EQ(setup(true, SecretText(kToken), stop_flag, places).error(), "Install Codex. Then try again.");
  }
}

TEST(AgentSetup, TheSearchPathPutsTheUsualFoldersAroundTheAppsOwn) {
  EXPECT_EQ(search_path("/h", std::string("/a:/b")),
            "/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/a:/b:/h/.local/share/pi-node/current/bin:/usr/bin:/bin");
  EXPECT_EQ(search_path("/h", std::nullopt),
            "/h/.local/bin:/opt/homebrew/bin:/usr/local/bin:/h/.local/share/pi-node/current/bin:/usr/bin:/bin");
  // The colon in the home folder would split one entry into two, so no path is given.
  EXPECT_FALSE(search_path("/h:x", std::nullopt));
}

TEST(AgentSetup, AHangingChildIsKilledWithItsGroupAtTheDeadline) {
  // The script starts a second process in the same group and waits for it; killing only the script
  // would leave that sleep running for a minute.
  FakeSetup fake("sleep 60 &\necho $! > \"$(dirname \"$0\")/../grandchild\"\nwait");
  const auto outcome = fake.run(kToken, 300ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Setup stopped. Some settings can be saved. Try again or use Advanced setup.");
  const pid_t grandchild = std::stoi(read(fake.at("grandchild")));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // The killed process may remain as a zombie until its new parent reaps it, and kill with
    // signal 0 still succeeds then. State Z in its stat file therefore counts as gone. The loop
    // allows about one second for this.
    gone = ::kill(grandchild, 0) != 0 || read(fmt::format("/proc/{}/stat", grandchild)).find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(AgentSetup, TheChildGetsOnlyItsStandardStreamsAndAnEarlyExitIsNoSignal) {
  // Opened without close-on-exec, so only the close step in the spawn can keep it from the child.
  // The script looks for the same number among its own descriptors.
  const int marker = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(marker, 3);
  FakeSetup fake(fmt::format("[ -e /proc/$$/fd/{} ] && echo leaked > \"$(dirname \"$0\")/../leak\"\ncat > /dev/null\nexit 0", marker));
  EXPECT_TRUE(fake.run());
  EXPECT_FALSE(fs::exists(fake.at("leak")));
  ::close(marker);

  // Standard input closed before the token arrives: the write fails, the test lives on.
  FakeSetup early("exec 0<&-\nsleep 1\nexit 3");
  std::atomic<bool> stop_flag{false};
  const auto outcome = setup(false, SecretText(kToken), stop_flag, early.places());
  ASSERT_FALSE(outcome);
  // Both answers are valid because the two processes race. If the script closes its input first,
  // the write fails; if the token is already in the pipe, exit status 3 with an empty status file
  // gives the general sentence.
  EXPECT_TRUE(outcome.error() == "Cannot send the token to setup. Try again or use Advanced setup." ||
              outcome.error().starts_with("Setup failed."))
      << outcome.error();
}

TEST(SetupState, OneRunAtATimeAndResetStopsIt) {
  FakeSetup hang("sleep 60");
  SetupState state;
  std::atomic<int> repaints{0};
  state.start(false, kToken, [&] { ++repaints; }, hang.places());
  EXPECT_TRUE(state.in_progress());
  state.start(true, kToken, {}, hang.places());  // ignored while one runs
  // The ignored call asked for Codex, so an unchanged host shows that it left the running one
  // alone.
  EXPECT_EQ(state.host, kClaudeCode);
  const auto before = std::chrono::steady_clock::now();
  state.reset();
  // The script sleeps for 60 seconds and the run's deadline is 10, so a return within 2 seconds
  // can only come from the stop flag.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(state.in_progress());
  // poll was never called for the stopped run, so its outcome was dropped with the shared state.
  EXPECT_FALSE(state.result);

  FakeSetup done("cat > /dev/null\nprintf ok > \"$6\"\nexit 0");
  state.start(true, kToken, [&] { ++repaints; }, done.places());
  EXPECT_EQ(state.host, kCodex);
  // Polls for about 5 seconds at most, in place of the window's frames.
  for (int i = 0; i < 500 && !state.poll(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->host, kCodex);
  EXPECT_TRUE(state.result->outcome);
  // poll has joined the worker, so the repaint of this run has already returned. The stopped run
  // may have added one as well, hence "at least".
  EXPECT_GE(repaints.load(), 1);
}

}  // namespace
}  // namespace tovrel::desktop::ui::agent_setup
