// tovrel-sandbox started as the owner starts it in a terminal, with real bubblewrap: the
// host inside cannot read the vault files but reaches the broker through its socket.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/agent_broker.hpp"
#include "tests/support/process.hpp"

namespace tovrel {
namespace {

using testing::AgentBroker;
using testing::ScopedEnv;

const std::filesystem::path kMacOS = std::filesystem::path(TOVREL_APP_MACOS_DIR);

TEST(SandboxProgram, TheHostCannotReadTheVaultButReachesTheBroker) {
  AgentBroker broker;
  const std::filesystem::path data = paths::data_dir();
  ASSERT_TRUE(std::filesystem::exists(data / "vaults" / "broker.db"));
  std::filesystem::create_directories(broker.home() / ".config" / "tovrel");
  const std::string input =
      R"({"hook_event_name":"UserPromptSubmit","prompt":"Deploy the site","cwd":"/work/app","session_id":"s"})";
  const std::string script = "if cat \"$1\" >/dev/null 2>&1; then echo readable; else echo hidden; fi; "
                             "ls -A \"$2\"; printf '%s' \"$3\" | \"$4\"; echo \"hook=$?\"";
  ScopedEnv token("TOVREL_AGENT_TOKEN", broker.token());
  ScopedEnv socket("TOVREL_BROKER_SOCKET", broker.socket().string());
  ScopedEnv session("TOVREL_SESSION", "owner-session-secret");
  const auto result = testing::run_process(
      kMacOS / "tovrel-sandbox",
      {"--", "/bin/sh", "-c", script, "sh", (data / "vaults" / "broker.db").string(), data.string(), input,
       (kMacOS / "tovrel-hook").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The data directory is an empty folder inside; the hook's prompt reached the broker.
  EXPECT_EQ(result.out, "hidden\nhook=0\n") << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::filesystem::exists(broker.home() / ".config" / "tovrel" / "hook-health-claude-code.json"));
}

TEST(SandboxProgram, TheOwnersSessionNeverReachesTheHost) {
  testing::TempHome home;
  ScopedEnv session("TOVREL_SESSION", "owner-session-secret");
  const auto result = testing::run_process(kMacOS / "tovrel-sandbox", {"--", "/bin/sh", "-c", "echo \"[$TOVREL_SESSION]\""});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "[]\n");
  const auto version = testing::run_process(kMacOS / "tovrel-sandbox", {"--version"});
  EXPECT_EQ(version.out, "tovrel-sandbox 0.5.20\n");
  const auto bad = testing::run_process(kMacOS / "tovrel-sandbox", {"--socket"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err, "tovrel-sandbox: --socket needs a value\n");
}

// An agent host could otherwise plant a file that runs outside the sandbox at the owner's
// next login; the places are guarded whether or not they existed before.
TEST(SandboxProgram, TheHostCannotPlantWhatRunsAtTheNextLogin) {
  testing::TempHome home;
  std::ofstream(home.path() / ".bashrc") << "# the owner's own\n";
  const std::vector<std::string> planted = {".profile",     ".bash_profile", ".bash_login", ".bashrc",
                                            ".zprofile",    ".zshrc",        ".ssh/authorized_keys",
                                            ".config/autostart/agent.desktop", ".config/systemd/user/agent.service"};
  std::string script;
  for (const auto& place : planted) {
    script += "if (echo planted >> \"$HOME/" + place + "\") 2>/dev/null; then echo " + place + "=written; fi; ";
  }
  script += "echo kept > \"$HOME/notes\" && echo notes=written";
  const auto result = testing::run_process(kMacOS / "tovrel-sandbox", {"--", "/bin/sh", "-c", script});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "notes=written\n") << result.err;
  for (const auto& place : planted) {
    std::ifstream in(home.path() / place);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.find("planted"), std::string::npos) << place;
  }
  std::ifstream bashrc(home.path() / ".bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "# the owner's own\n");
}

}  // namespace
}  // namespace tovrel
