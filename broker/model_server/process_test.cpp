/*
 * Exercises the stopping of process groups with real shell children, then the text and conflict
 * helpers for launch agents. The process tests have each script write its pid to a file, wait for
 * that file, stop the child and ask the kernel whether the pid is still there.
 */
#include "broker/model_server/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::model_server {
namespace {

using namespace std::chrono_literals;

exec::Child start(const std::string& script) {
  exec::PreparedCommand command({"/bin/sh", "-c", script}, "/");
  // The scripts call tools such as sleep and setsid by bare name, so the child needs a PATH.
  command.set_env("PATH", SecretText("/usr/bin:/bin"));
  auto child = command.spawn();
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Signal 0 delivers nothing and only tests that the pid exists. A dead process that nobody reaped
// still counts, so these checks cover reaping too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t read_pid(const std::filesystem::path& file) {
  // Waits up to two seconds for the file. The extra 50 ms below is there because the shell creates
  // the file before echo fills it; an unreadable pid comes back as 0.
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ProcessGroupStop, TermFirstThenKillForWhatIgnoresIt) {
  tovrel::testing::TempDir dir;
  const auto pid_file = dir / "stubborn.pid";
  // The leader ends on TERM; a member of its group ignores it.
  auto child = start("sh -c 'trap \"\" TERM; echo $$ > " + pid_file.string() + "; while :; do sleep 0.05; done' & wait");
  const pid_t stubborn = read_pid(pid_file);
  ASSERT_GT(stubborn, 0);
  const auto began = std::chrono::steady_clock::now();
  terminate(std::move(child), 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the leader ended on TERM; no full grace is waited";
  EXPECT_FALSE(alive(stubborn));

  const auto ready = dir / "ignoring.pid";
  auto ignoring = start("trap '' TERM; echo $$ > " + ready.string() + "; while :; do sleep 0.05; done");
  const auto pid = ignoring.pid();
  // The trap is set before the pid is written, so once the file exists TERM is already ignored.
  ASSERT_EQ(read_pid(ready), pid);
  const auto started = std::chrono::steady_clock::now();
  terminate(std::move(ignoring), 300ms);
  // The leader itself ignores TERM here, so the whole grace must pass before KILL.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(alive(pid));
}

TEST(ProcessGroupStop, AChildThatLeftItsGroupIsEndedToo) {
  tovrel::testing::TempDir dir;
  const auto pid_file = dir / "detached.pid";
  // setsid gives the process a group of its own, out of reach of group signals. `exec` keeps the
  // pid, so the file names the sleep itself.
  auto child = start("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 300' & wait");
  const pid_t detached = read_pid(pid_file);
  ASSERT_GT(detached, 0);
  terminate(std::move(child), 1s);
  EXPECT_FALSE(alive(detached));
}

TEST(LaunchAgentCommands, WordsAreQuotedForAPosixShell) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/Users/me/Library/LaunchAgents/a-b_c.plist", "/Users/me/Library/LaunchAgents/a-b_c.plist"},
      {"with space", "'with space'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.in), c.out) << c.in;
  const LaunchAgent agent{"/Users/me/Library/Launch Agents/x.plist", "a.b", std::nullopt};
  EXPECT_EQ(remove_commands(agent), "launchctl bootout gui/$(id -u)/a.b\nrm '/Users/me/Library/Launch Agents/x.plist'");
}

TEST(LaunchAgentCommands, AnAgentCompetesWithTheAppsOwnStart) {
  tovrel::testing::TempDir dir;
  std::ofstream(dir / "base.safetensors") << "w";
  LaunchAgent agent{"/a.plist", "a", (dir / "base.safetensors").string()};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(conflict(agent, StartMode::External)));
  EXPECT_EQ(std::get<StartMode>(conflict(agent, StartMode::WhenNeeded)), StartMode::WhenNeeded);
  // A missing base model is reported in every mode, even Off, since that check comes before the
  // mode.
  agent.base_model = (dir / "missing.safetensors").string();
  EXPECT_EQ(std::get<std::string>(conflict(agent, StartMode::Off)), *agent.base_model);
}

}  // namespace
}  // namespace tovrel::broker::model_server
