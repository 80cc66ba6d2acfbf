// Where the real app keeps its files: the data folder and the log folder that the owner's
// XDG variables name, nothing in the home folder beside them, and never a macOS folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/agent_at_window.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = agent::wire;
using testing::eventually;
using testing::ScopedEnv;
using testing::XvfbWindow;

// Every file below `root`, relative to it, for a failure's message.
std::string listing(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out += "\n  " + fs::relative(it->path(), root).string();
  }
  return out;
}

TEST(DesktopFolders, TheAppKeepsItsDataAndLogsInTheXdgFoldersTheOwnerSet) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  XvfbWindow w;
  testing::TempDir elsewhere;
  const fs::path data_home = elsewhere.path() / "data";
  const fs::path state_home = elsewhere.path() / "state";
  ScopedEnv data_env("XDG_DATA_HOME", data_home.string());
  ScopedEnv state_env("XDG_STATE_HOME", state_home.string());
  ScopedEnv no_model("TOVREL_BOUNCER_URL", std::nullopt);
  const fs::path data = data_home / "tovrel";
  std::string token;
  ASSERT_TRUE(testing::vault_with_agent(data, "builder", token));

  ASSERT_NO_FATAL_FAILURE(w.start(testing::kTovrel));
  ASSERT_NO_FATAL_FAILURE(w.unlock());
  for (const char* name : {"owner.sock", "broker.sock", "browser.sock"}) {
    EXPECT_TRUE(eventually([&] { return fs::exists(data / name); }, 30s)) << name << listing(elsewhere.path());
  }
  // An agent's run of an item that is not there is refused, and the decision is logged.
  wire::Run run;
  run.items = {4242};
  run.command = {"/bin/true"};
  run.cwd = w.home().string();
  run.purpose = "check the folders";
  run.user_request = "check the folders";
  auto pending = testing::ask_broker(data, token, wire::Action(std::move(run)));
  const json::Json answer = testing::answer_of(pending);
  EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
  const fs::path decisions = state_home / "tovrel" / "logs" / "bouncer-decisions.log";
  EXPECT_TRUE(eventually([&] { return fs::exists(decisions); }, 20s)) << listing(elsewhere.path());
  w.close_window();

  // The home folder holds only what the test itself put there (the virtual screen).
  for (const char* name : {"Library", ".local"}) {
    EXPECT_FALSE(fs::exists(w.home() / name)) << name << listing(w.home());
  }
  EXPECT_FALSE(fs::exists(data / "owner.sock"));
  EXPECT_TRUE(fs::exists(data / "vaults" / "e2e.db"));
}

}  // namespace
}  // namespace tovrel
