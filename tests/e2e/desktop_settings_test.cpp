// The Settings place of the real window, started from an app tree, under a virtual X
// server: Ctrl+, opens it, a click
// on "Tools" and one on "Install tools…" make the four command-line links in the temporary
// HOME, and the linked `tovrel status` answers through the running window's owner socket.
// The screen is kept as a picture of the place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::XvfbWindow;

constexpr const char* kTools[] = {"tovrel", "tovrel-mcp", "tovrel-hook", "tovrel-sandbox"};

// The four programs in an app tree of their own, as an installed Tovrel.app holds them:
// hard links to the built ones, so the tree costs no space.
fs::path installed_tool_tree(const fs::path& root) {
  const fs::path macos = root / "prefix" / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (std::string_view tool : kTools) {
    const fs::path built = (tool == "tovrel" ? fs::path(TOVREL_BIN_DIR) : fs::path(TOVREL_APP_MACOS_DIR)) / tool;
    fs::create_hard_link(built, macos / tool);
  }
  return macos / "tovrel";
}

// Where the window, 1180 by 800 points, lays out the "Tools" row of the section list and
// the "Install tools…" button of its section (the same layout the headless tests press).
constexpr int kToolsRowX = 366, kToolsRowY = 361;
constexpr int kInstallX = 1069, kInstallY = 193;

TEST(DesktopSettings, CtrlCommaOpensSettingsAndInstallToolsMakesLinksThatAnswerStatus) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  XvfbWindow w;
  const fs::path tovrel = installed_tool_tree(w.home());
  ASSERT_NO_FATAL_FAILURE(w.start(tovrel));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());

  std::vector<unsigned char> list, settings, tools, installed;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(kToolsRowX, kToolsRowY), 0);
  ASSERT_TRUE(w.settled(tools, &settings)) << "the Tools section did not show";
  ASSERT_EQ(XvfbWindow::click(kInstallX, kInstallY), 0);
  const fs::path bin = w.home() / ".local" / "bin";
  const bool linked = tovrel::testing::eventually([&] { return fs::is_symlink(bin / "tovrel-sandbox"); }, 20s);
  ASSERT_TRUE(w.settled(installed, &tools));
  const fs::path shot = fs::temp_directory_path() / "tovrel-settings-tools.png";
  w.write_png(installed, shot);
  ASSERT_TRUE(linked) << "no links were made; the screen is in " << shot;

  for (const char* tool : kTools) {
    std::error_code ec;
    EXPECT_EQ(fs::canonical(bin / tool, ec), tovrel.parent_path() / tool) << tool;
  }
  // The link, run as the owner runs it from ~/.local/bin, reaches the running window.
  const auto status = tovrel::testing::run_process(bin / "tovrel", {"status"});
  EXPECT_EQ(status.exit_status, 0) << status.out;
  EXPECT_NE(status.out.find("The vault is unlocked."), std::string::npos) << status.out;
  w.close_window();
}

}  // namespace
