// The window's life from outside: a stop signal (a log-out, a service stop, a terminal's
// Ctrl+C or hang-up) ends the app in the order closing the window does, and the window's
// preferences in "ui.json" outlive a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;
using tovrel::testing::XvfbWindow;

using tovrel::testing::kTovrel;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether another process may take the vault file's lock, as a second app would.
bool vault_free(const fs::path& vault) {
  const int fd = ::open(vault.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

fs::path only_vault(const fs::path& data) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(data / "vaults")) {
    if (e.path().extension() == ".db") found = e.path();
  }
  return found;
}

class DesktopStopSignal : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
  XvfbWindow w_;
};

TEST_P(DesktopStopSignal, EndsTheAppAsClosingTheWindowDoes) {
  ASSERT_NO_FATAL_FAILURE(w_.start(kTovrel));
  ASSERT_NO_FATAL_FAILURE(w_.create_vault());
  const fs::path& data = w_.data();
  for (const char* socket : {"broker.sock", "owner.sock", "browser.sock"}) {
    EXPECT_TRUE(fs::exists(data / socket)) << socket;
  }
  const fs::path vault = only_vault(data);
  ASSERT_FALSE(vault.empty());
  const pid_t app = w_.program_pid();
  ASSERT_GT(app, 0);

  ASSERT_EQ(::kill(app, GetParam()), 0);
  ASSERT_TRUE(w_.wait_for_exit(60s)) << "the app did not end";
  ASSERT_TRUE(WIFEXITED(w_.exit_status()));
  EXPECT_EQ(WEXITSTATUS(w_.exit_status()), 0) << "the app did not end by itself";
  for (const char* socket : {"broker.sock", "owner.sock", "browser.sock"}) {
    EXPECT_FALSE(fs::exists(data / socket)) << socket << " is left behind";
  }
  EXPECT_TRUE(vault_free(vault));
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& sent) { return std::string(sigabbrev_np(sent.param)); });

TEST(DesktopPreferences, TheHiddenSidebarIsWrittenAndReadBackAtTheNextStart) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  XvfbWindow w;
  const fs::path prefs = w.data() / "ui.json";
  ASSERT_NO_FATAL_FAILURE(w.start(kTovrel));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  EXPECT_FALSE(fs::exists(prefs)) << "nothing changed yet";
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+alt+s"}), 0);
  ASSERT_TRUE(eventually([&] { return read_file(prefs).find("\"sidebar_hidden\": true") != std::string::npos; }, 10s))
      << read_file(prefs);
  EXPECT_EQ(fs::status(prefs).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NO_FATAL_FAILURE(w.close_window());

  // The second start reads the file: the same shortcut now shows the sidebar again.
  ASSERT_NO_FATAL_FAILURE(w.start(kTovrel));
  ASSERT_TRUE(eventually([&] { return w.status() == "Tovrel is running. The vault is locked."; }, 30s)) << w.status();
  std::this_thread::sleep_for(500ms);  // the unlock page puts the focus in the passphrase
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "5", "790"}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(eventually([&] { return w.status() == "Tovrel is running. The vault is unlocked."; }, 30s)) << w.status();
  EXPECT_NE(read_file(prefs).find("\"sidebar_hidden\": true"), std::string::npos);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+alt+s"}), 0);
  EXPECT_TRUE(eventually([&] { return read_file(prefs).find("\"sidebar_hidden\": false") != std::string::npos; }, 10s))
      << read_file(prefs);
  ASSERT_NO_FATAL_FAILURE(w.close_window());
}

}  // namespace
