// Folder sync in the real window between two HOMEs whose Dropbox folders are one shared
// folder, each app started from an app tree of its own under a virtual X server: on the
// first Mac the owner picks Dropbox in Settings > Vault > Sync and adds a credential; on the
// second Mac the owner opens "Use a vault from another computer…", selects the synced file, types
// the passphrase, and finds the credential in the vault the window opened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;
using tovrel::testing::XvfbWindow;

fs::path installed_helper_tree(const fs::path& root) {
  const fs::path macos = root / "prefix" / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (std::string_view tool : {"tovrel", "tovrel-helper"}) {
    const fs::path built = (tool == "tovrel" ? fs::path(TOVREL_BIN_DIR) : fs::path(TOVREL_APP_MACOS_DIR)) / tool;
    if (fs::exists(built)) fs::create_hard_link(built, macos / tool);
  }
  return macos / "tovrel";
}

// Where the window, 1180 by 800 points, lays out what the owner clicks (the layout the
// headless sync screens test presses).
constexpr int kPickerX = 1001, kPickerY = 439;        // the open vault's sync picker in Settings > Vault
constexpr int kAnotherMacX = 590, kAnotherMacY = 505;  // "Use a vault from another computer…" on the welcome page
constexpr int kFileRowX = 590, kFileRowY = 474;        // the synced file in the list

void click(const XvfbWindow& w, int x, int y) {
  std::vector<unsigned char> before, after;
  ASSERT_TRUE(w.settled(before));
  ASSERT_EQ(XvfbWindow::click(x, y), 0);
  ASSERT_TRUE(w.settled(after, &before)) << "the click at " << x << "," << y << " changed nothing";
}

// A request of the command line on the app's owner socket, answered once the window has it.
std::future<tovrel::json::Json> ask(const XvfbWindow& w, const std::string& token, const std::string& command) {
  const std::string line =
      "{\"v\":1," + (token.empty() ? std::string() : "\"session\":\"" + token + "\",") + "\"command\":" + command + "}";
  const fs::path socket = w.data() / "owner.sock";
  return std::async(std::launch::async, [socket, line] {
    auto parsed = tovrel::json::Json::parse(tovrel::testing::ask_line(socket, line), nullptr, false);
    return parsed.is_discarded() ? tovrel::json::Json() : parsed;
  });
}

// A command-line session; the owner types the passphrase into the check the window opened.
std::string login(const XvfbWindow& w) {
  auto pending = ask(w, "", R"({"cmd":"login"})");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  EXPECT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
  if (pending.wait_for(30s) != std::future_status::ready) return {};
  const auto answer = pending.get();
  if (!answer.is_object() || !answer.value("ok", false)) return {};
  return answer["data"]["token"].get<std::string>();
}

TEST(DesktopFolderSyncWindow, AVaultSyncedThroughASharedFolderOpensOnASecondMacWithItsCredential) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is missing";
  tovrel::testing::TempDir shared;
  const fs::path file = shared.path() / "Tovrel" / "Work.tovrel";
  {
    XvfbWindow a;
    fs::create_directory_symlink(shared.path(), a.home() / "Dropbox");
    ASSERT_NO_FATAL_FAILURE(a.start(installed_helper_tree(a.home())));
    std::vector<unsigned char> shot, before;
    ASSERT_TRUE(a.settled(shot)) << "the welcome page did not settle";
    ASSERT_NO_FATAL_FAILURE(a.create_vault());
    ASSERT_TRUE(a.settled(shot));
    ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
    before = shot;
    ASSERT_TRUE(a.settled(shot, &before)) << "Ctrl+, changed nothing";
    // The picker's list: Off, Dropbox, Tovrel relay, Choose folder…; Dropbox is the second.
    ASSERT_NO_FATAL_FAILURE(click(a, kPickerX, kPickerY));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Tab"}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 20s)) << "no synced file in the shared folder";
    const auto first = fs::last_write_time(file);

    const std::string token = login(a);
    ASSERT_FALSE(token.empty()) << "the command line got no session";
    const auto added = ask(a, token,
                           R"({"cmd":"item_add","item":{"name":"Mail","kind":"custom","field_name":"api_secret",)"
                           R"("secret":"s3cret"}})")
                           .get();
    ASSERT_EQ(added.value("ok", false), true) << added.dump();
    // The sync thread puts the change into the synced file.
    ASSERT_TRUE(eventually([&] { return fs::last_write_time(file) != first; }, 30s)) << "the change did not reach the file";
    a.close_window();
  }

  XvfbWindow b;
  fs::create_directory_symlink(shared.path(), b.home() / "Dropbox");
  ASSERT_NO_FATAL_FAILURE(b.start(installed_helper_tree(b.home())));
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "5", "790"}), 0);
  ASSERT_NO_FATAL_FAILURE(click(b, kAnotherMacX, kAnotherMacY));
  ASSERT_NO_FATAL_FAILURE(click(b, kFileRowX, kFileRowY));
  // The passphrase field of the selected file has the keyboard focus.
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
  ASSERT_TRUE(eventually([&] { return b.status() == "Tovrel is running. The vault is unlocked."; }, 60s)) << b.status();

  const std::string token = login(b);
  ASSERT_FALSE(token.empty()) << "the command line got no session";
  const auto listed = ask(b, token, R"({"cmd":"item_list"})").get();
  ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  EXPECT_NE(listed.dump().find("\"Mail\""), std::string::npos) << listed.dump();
  b.close_window();
}

}  // namespace
