// The window as the owner meets it, under a virtual X server with Mesa's software
// renderer: the welcome page captured from outside (Xvfb's frame buffer file) matches the
// stored picture, and keys typed through xdotool create a vault, lock it with Ctrl+L and
// unlock it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/owner_line.hpp"
#include "tests/support/xvfb_app.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;

using tovrel::testing::ask_line;

const fs::path kTovrel = fs::path(TOVREL_BIN_DIR) / "tovrel";
const fs::path kReference = fs::path(TOVREL_E2E_DATA_DIR) / "welcome.png";
constexpr int kWidth = 1180, kHeight = 800;
constexpr int kChannelTolerance = 16;
constexpr double kPixelsOffAllowed = 0.005;

std::string fmt_size() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

std::string status_of(const fs::path& socket) {
  const std::string answer = ask_line(socket, R"({"v":1,"command":{"cmd":"status"}})");
  const auto at = answer.find("\"message\":\"");
  if (at == std::string::npos) return answer;
  const auto from = at + 11;
  return answer.substr(from, answer.find('"', from) - from);
}

// The picture's pixels as RGB bytes, read through ImageMagick (an XWD dump or a PNG).
std::vector<unsigned char> rgb_of(const std::string& source) {
  auto r = tovrel::testing::run_process("/usr/bin/env", {"convert", source, "-depth", "8", "rgb:-"});
  return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

struct Comparison {
  std::size_t off = 0;
  std::vector<unsigned char> diff;  // red where a pixel is off, the reference dimmed elsewhere
};

Comparison compare(const std::vector<unsigned char>& shot, const std::vector<unsigned char>& reference) {
  Comparison c;
  c.diff.resize(reference.size());
  for (std::size_t p = 0; p + 2 < reference.size() && p + 2 < shot.size(); p += 3) {
    bool off = false;
    for (int ch = 0; ch < 3; ++ch) off |= std::abs(int(shot[p + ch]) - int(reference[p + ch])) > kChannelTolerance;
    c.off += off;
    for (int ch = 0; ch < 3; ++ch) c.diff[p + ch] = off ? (ch == 0 ? 255 : 0) : reference[p + ch] / 3;
  }
  return c;
}

void write_png(const fs::path& raw_dir, const std::vector<unsigned char>& rgb, const fs::path& png) {
  const fs::path raw = raw_dir / "diff.rgb";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  (void)tovrel::testing::run_process("/usr/bin/env", {"convert", "-size", fmt_size(), "-depth", "8", "rgb:" + raw.string(), png.string()});
}

TEST(DesktopStart, TheWelcomePageMatchesItsPictureAndKeysCreateLockAndUnlockAVault) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
  tovrel::testing::TempHome home;
  const fs::path data = home.path() / "Library" / "Application Support" / "Tovrel";
  const fs::path fb = home.path() / "fb";
  fs::create_directories(fb);
  const fs::path display_file = home.path() / "display";
  tovrel::testing::ScopedEnv no_owner_socket("TOVREL_OWNER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv no_broker_socket("TOVREL_BROKER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv software_gl("LIBGL_ALWAYS_SOFTWARE", std::string("1"));
  const char* asan = std::getenv("ASAN_OPTIONS");
  tovrel::testing::ScopedEnv no_driver_leaks("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");

  tovrel::testing::XvfbApp child(kTovrel, "-screen 0 " + fmt_size() + "x24 -fbdir " + fb.string(), display_file);
  ASSERT_TRUE(child.started());

  const fs::path socket = data / "owner.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(socket) && child.has_display(); }, 60s));
  const auto [display, authority] = child.display();
  tovrel::testing::ScopedEnv x_authority("XAUTHORITY", authority);
  tovrel::testing::ScopedEnv x_display("DISPLAY", display);

  // The page is settled once two captures a moment apart are the same.
  const std::string dump = "xwd:" + (fb / "Xvfb_screen0").string();
  std::vector<unsigned char> shot, before;
  ASSERT_TRUE(eventually([&] {
    before = std::move(shot);
    shot = rgb_of(dump);
    return shot.size() == std::size_t(kWidth) * kHeight * 3 && shot == before;
  }, 30s));
  const auto reference = rgb_of(kReference.string());
  ASSERT_EQ(reference.size(), shot.size());
  const Comparison c = compare(shot, reference);
  if (double(c.off) > kPixelsOffAllowed * kWidth * kHeight) {
    const fs::path out = fs::temp_directory_path() / "tovrel-welcome-diff.png";
    write_png(home.path(), c.diff, out);
    write_png(home.path(), shot, fs::temp_directory_path() / "tovrel-welcome-shot.png");
    ADD_FAILURE() << c.off << " pixels are off; the difference is in " << out;
  }

  auto xdotool = [](std::vector<std::string> a) {
    return tovrel::testing::run_process("/usr/bin/xdotool", a).exit_status;
  };
  ASSERT_EQ(xdotool({"mousemove", "5", "790"}), 0);  // keyboard focus follows the pointer without a window manager
  EXPECT_EQ(status_of(socket), "Tovrel is running. No vault is open.");
  ASSERT_EQ(xdotool({"key", "--delay", "150", "Tab", "Return"}), 0);  // "Create my first vault"
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(xdotool({"type", "--delay", "40", "Work"}), 0);
  ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
  ASSERT_EQ(xdotool({"type", "--delay", "40", "correct horse battery staple"}), 0);
  ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
  ASSERT_EQ(xdotool({"type", "--delay", "40", "correct horse battery staple"}), 0);
  ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
  EXPECT_TRUE(eventually([&] { return status_of(socket) == "Tovrel is running. The vault is unlocked."; }, 30s))
      << status_of(socket);

  ASSERT_EQ(xdotool({"key", "ctrl+l"}), 0);
  EXPECT_TRUE(eventually([&] { return status_of(socket) == "Tovrel is running. The vault is locked."; }, 10s))
      << status_of(socket);

  std::this_thread::sleep_for(500ms);  // the unlock page puts the focus in the passphrase
  ASSERT_EQ(xdotool({"type", "--delay", "40", "correct horse battery staple"}), 0);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  EXPECT_TRUE(eventually([&] { return status_of(socket) == "Tovrel is running. The vault is unlocked."; }, 30s))
      << status_of(socket);

  ASSERT_TRUE(tovrel::testing::ask_window_to_close(display, "Tovrel"));
  ASSERT_TRUE(child.wait_for(60s)) << "the window did not close";
  EXPECT_TRUE(WIFEXITED(child.status()));
}

}  // namespace
