// One-click host setup as the window runs it: the setup worker starts the app tree's own
// program with the `setup` command, hands it a token on standard input, and the host's
// files it writes read back as set up. The host program is a stand-in on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/agent_setup/agent_setup.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = tovrel::desktop::ui::agent_setup;
namespace onboarding = tovrel::desktop::ui::agent_onboarding;
using namespace std::chrono_literals;

const fs::path kTovrel = fs::path(TOVREL_BIN_DIR) / "tovrel";
const fs::path kMacOS = fs::path(TOVREL_APP_MACOS_DIR);
const std::string kToken = "tovrel_agt_" + std::string(64, 'c');

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The app tree as an install lays it out: the main program beside its tools. Hard links
// keep each program's canonical path inside the tree without copying it.
fs::path app_tree(const fs::path& root) {
  const fs::path macos = root / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  fs::create_hard_link(kTovrel, macos / "tovrel");
  for (const char* tool : {"tovrel-mcp", "tovrel-hook"}) fs::create_hard_link(kMacOS / tool, macos / tool);
  return macos / "tovrel";
}

TEST(HostSetup, TheAppsOwnSetupCommandLeavesBothHostsSetUpButUnverified) {
  tovrel::testing::TempHome home;
  tovrel::testing::TempDir install;
  const fs::path program = app_tree(install.path());
  tovrel::testing::ScopedEnv no_claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  tovrel::testing::ScopedEnv no_codex_home("CODEX_HOME", std::nullopt);
  const fs::path bin = home.path() / ".local" / "bin";
  fs::create_directories(bin);
  for (const char* host : {"claude", "codex"}) {
    std::ofstream(bin / host) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / host, fs::perms::owner_all);
  }
  EXPECT_EQ(onboarding::host_health(home.path(), false).state, onboarding::kNotConnected);

  for (const bool codex : {false, true}) {
    setup::SetupPlaces places;
    places.program = program;
    places.agent_id = 7;
    std::atomic<bool> stop{false};
    const auto outcome = setup::setup(codex, tovrel::SecretText(kToken), stop, places);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto health = onboarding::host_health(home.path(), codex);
    EXPECT_EQ(health.state, onboarding::kSetUp) << health.detail;
    EXPECT_FALSE(health.action);
    const std::string word = codex ? "codex" : "claude";
    const fs::path folder = home.path() / ".config" / "tovrel";
    const auto record = nlohmann::json::parse(read(folder / ("connection-" + word + ".json")));
    EXPECT_EQ(record["agent_id"], "7");
    struct stat st {};
    ASSERT_EQ(::stat((folder / ("tovrel-mcp-" + word + ".sh")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The wrapper starts the tool of the tree that ran the setup.
    EXPECT_NE(read(folder / ("tovrel-mcp-" + word + ".sh")).find((program.parent_path() / "tovrel-mcp").string()),
              std::string::npos);
  }
  // The token is only in the two private wrappers, never in the host's own files.
  EXPECT_EQ(read(home.path() / ".claude.json").find(kToken), std::string::npos);
  EXPECT_EQ(read(home.path() / ".codex" / "config.toml").find(kToken), std::string::npos);
}

}  // namespace
