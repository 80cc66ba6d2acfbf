// The real window under a virtual X server: start-up binds private sockets, the owner
// socket answers, the window shows, and closing it runs the shutdown that removes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/xvfb_app.hpp"
#include "tests/support/process.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;

using tovrel::testing::ask_line;

using tovrel::testing::kTovrel;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(DesktopWindow, OpensWithPrivateSocketsAnswersStatusAndClosesInOrder) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  tovrel::testing::TempHome home;
  const fs::path data = home.path() / ".local" / "share" / "tovrel";
  const fs::path display_file = home.path() / "display";
  tovrel::testing::ScopedEnv no_owner_socket("TOVREL_OWNER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv no_broker_socket("TOVREL_BROKER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv no_browser_socket("TOVREL_BROWSER_SOCKET", std::nullopt);
  // The software GL driver keeps allocations to the end of the process, which the leak
  // checker cannot tell from ours in its unwinding; the app core's own leaks are checked
  // by the headless tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  tovrel::testing::ScopedEnv no_driver_leaks("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");

  tovrel::testing::XvfbApp child(kTovrel, "-screen 0 1280x1024x24", display_file);
  ASSERT_TRUE(child.started());

  // The browser socket starts just after the owner socket: wait for the last of the three.
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "owner.sock") && fs::exists(data / "browser.sock") &&
                                      child.has_display(); }, 60s))
      << "the owner and browser sockets did not appear";
  EXPECT_EQ(mode_of(data) & 07777, 0700u);
  for (const char* name : {"owner.sock", "broker.sock", "browser.sock"}) {
    EXPECT_TRUE(S_ISSOCK(mode_of(data / name))) << name;
    EXPECT_EQ(mode_of(data / name) & 07777, 0600u) << name;
  }

  const std::string status = ask_line(data / "owner.sock", R"({"v":1,"command":{"cmd":"status"}})");
  EXPECT_EQ(status.rfind(R"({"ok":true,"code":"ok","message":"Tovrel is running. No vault is open.","data":{"type":"status",)",
                         0),
            0u)
      << status;
  EXPECT_NE(status.find(R"("vault":"none","vault_path":null,"broker":"running")"), std::string::npos) << status;

  const auto [display, authority] = child.display();
  tovrel::testing::ScopedEnv x_authority("XAUTHORITY", authority);
  tovrel::testing::ScopedEnv x_display("DISPLAY", display);
  // The window named "Tovrel" is on the screen: dump it, and keep a picture of the screen.
  const fs::path dump = home.path() / "window.xwd";
  EXPECT_TRUE(eventually([&] {
    return tovrel::testing::run_process("/usr/bin/xwd", {"-name", "Tovrel", "-silent", "-out", dump.string()})
               .exit_status == 0;
  }, 20s));
  EXPECT_GT(fs::file_size(dump), 1180u * 800u);  // at least one byte per pixel of the window
  const fs::path shot = home.path() / "screen.png";
  if (::access("/usr/bin/import", X_OK) == 0) {
    EXPECT_EQ(tovrel::testing::run_process("/usr/bin/import", {"-window", "root", shot.string()}).exit_status, 0);
    EXPECT_TRUE(fs::exists(shot));
  }

  ASSERT_TRUE(tovrel::testing::ask_window_to_close(display, "Tovrel"));
  ASSERT_TRUE(child.wait_for(60s)) << "the window did not close";
  EXPECT_TRUE(WIFEXITED(child.status()));
  EXPECT_EQ(WEXITSTATUS(child.status()), 0);
  EXPECT_FALSE(fs::exists(data / "owner.sock"));
  EXPECT_FALSE(fs::exists(data / "broker.sock"));
  EXPECT_FALSE(fs::exists(data / "browser.sock"));
  // Only HOME set: the XDG defaults under it, and never a macOS folder.
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

// The empty strip at the top of the welcome page, below the menu bar, is the window's title bar: a hand's drag
// on it moves the window with the pointer, and the window stays where the button came up.
TEST(DesktopWindow, DraggingTheTopStripMovesTheWindow) {
  if (!tovrel::testing::XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  tovrel::testing::XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(kTovrel));
  std::vector<unsigned char> shot;
  ASSERT_TRUE(w.shown(shot)) << "the window never showed";
  const std::string display = std::getenv("DISPLAY");
  ASSERT_EQ(tovrel::testing::window_position(display, "Tovrel"), std::pair(0, 0));

  ASSERT_TRUE(tovrel::testing::hand_drag({600, 40, std::nullopt}, {720, 100, std::nullopt}));
  EXPECT_TRUE(eventually([&] { return tovrel::testing::window_position(display, "Tovrel") == std::pair(120, 60); }, 10s))
      << "the window lies at " << tovrel::testing::window_position(display, "Tovrel").value_or(std::pair(-1, -1)).first;
  // A drag that starts below the strip, on the page itself, leaves the window where it is.
  ASSERT_TRUE(tovrel::testing::hand_drag({720, 400, std::nullopt}, {820, 500, std::nullopt}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tovrel::testing::window_position(display, "Tovrel"), std::pair(120, 60));
  w.close_window();
}

// The X server ending under the window of an open vault: the program ends at once with
// status 1, before its threads could meet destructors run under them, and the next start
// in the same home serves again, its left-over sockets replaced, the vault intact.
TEST(DesktopWindow, EndsAtOnceWhenTheDisplayGoesAwayAndStartsAgainAfter) {
  if (!tovrel::testing::XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  // A sanitizer report ends the program with its own status, told apart from the 1 expected.
  const char* asan = std::getenv("ASAN_OPTIONS");
  tovrel::testing::ScopedEnv asan_status("ASAN_OPTIONS", std::string(asan ? asan : "") + ":exitcode=86");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  tovrel::testing::ScopedEnv ubsan_status("UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":exitcode=86");
  tovrel::testing::XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(kTovrel));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  const std::string display = std::getenv("DISPLAY");
  ASSERT_EQ(tovrel::testing::run_process("/usr/bin/pkill", {"-TERM", "-f", "^Xvfb " + display + " "}).exit_status, 0);
  ASSERT_TRUE(w.wait_for_exit(60s)) << "the program did not end with its display";
  ASSERT_TRUE(WIFEXITED(w.exit_status()));
  EXPECT_EQ(WEXITSTATUS(w.exit_status()), 1);
  EXPECT_TRUE(fs::exists(w.data() / "owner.sock"));  // left behind by the abrupt end

  ASSERT_NO_FATAL_FAILURE(w.start(kTovrel));
  EXPECT_TRUE(eventually([&] { return w.status() == "Tovrel is running. The vault is locked."; }, 30s)) << w.status();
}

}  // namespace
