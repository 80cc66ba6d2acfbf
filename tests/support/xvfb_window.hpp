// The real window under xvfb-run for end-to-end tests: the program started with a
// temporary HOME and private sockets, its X display reached by the test too, keys and
// clicks through xdotool, the screen read from Xvfb's frame buffer file, and the owner
// socket asked for the app's status. One per test; the window is closed as a window
// manager would close it.
//
// Thread-safety: the test's thread only.
#pragma once

#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb_app.hpp"

namespace tovrel::testing {

class XvfbWindow {
 public:
  static constexpr int kWidth = 1180, kHeight = 800;
  static constexpr std::string_view kPassphrase = "correct horse battery staple";

  // Whether the programs these tests need are installed.
  static bool available() { return ::access("/usr/bin/xvfb-run", X_OK) == 0 && ::access("/usr/bin/xdotool", X_OK) == 0; }
  static std::string size_text() { return std::to_string(kWidth) + "x" + std::to_string(kHeight); }

  // Starts `program` with `args` and waits for its owner socket and display.
  void start(const std::filesystem::path& program, const std::vector<std::string>& args = {}) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(fb_);
    // A second start in the same home waits for its own display, not the last one's.
    std::filesystem::remove(home_.path() / "display");
    data_ = paths::data_dir();
    socket_ = data_ / "owner.sock";
    child_.emplace(program, "-screen 0 " + size_text() + "x24 -fbdir " + fb_.string(), home_.path() / "display", args);
    ASSERT_TRUE(child_->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_) && child_->has_display(); }, 60s));
    std::tie(display_, authority_) = child_->display();
    x_authority_.emplace("XAUTHORITY", authority_);
    x_display_.emplace("DISPLAY", display_);
  }

  static int xdotool(std::vector<std::string> args) { return run_process("/usr/bin/xdotool", args).exit_status; }
  // A primary click at a point of the window, which lies at the screen's top left, held
  // as a hand holds it; 0 when it was given.
  static int click(int x, int y) { return hand_click({x, y, std::nullopt}) ? 0 : 1; }

  // The screen's pixels as RGB bytes.
  std::vector<unsigned char> screen() const { return rgb_of("xwd:" + (fb_ / "Xvfb_screen0").string()); }
  // The screen once two captures a moment apart are the same; with `other_than`, once it
  // also differs from that picture.
  bool settled(std::vector<unsigned char>& shot, const std::vector<unsigned char>* other_than = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::vector<unsigned char> before;
    return eventually([&] {
      before = std::move(shot);
      shot = screen();
      return shot.size() == std::size_t(kWidth) * kHeight * 3 && shot == before && (!other_than || shot != *other_than);
    }, limit);
  }
  // The first settled picture once the window is on the screen: before it is mapped, the
  // empty screen settles too.
  bool shown(std::vector<unsigned char>& shot) const {
    using namespace std::chrono_literals;
    return eventually([&] { return settled(shot) && !uniform(shot); }, 60s);
  }
  // Whether every pixel of a picture has the same colour (an empty screen).
  static bool uniform(const std::vector<unsigned char>& rgb) {
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3)
      if (rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2]) return false;
    return true;
  }
  // Writes RGB bytes of the screen's size as a PNG.
  void write_png(const std::vector<unsigned char>& rgb, const std::filesystem::path& png) const {
    const std::filesystem::path raw = home_.path() / "picture.rgb";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    (void)run_process("/usr/bin/env", {"convert", "-size", size_text(), "-depth", "8", "rgb:" + raw.string(), png.string()});
  }
  // The settled screen as "tovrel-{name}.png" in the temporary folder, for a failure's reader.
  void keep_screen(const std::string& name) const {
    using namespace std::chrono_literals;
    std::vector<unsigned char> shot;
    (void)settled(shot, nullptr, 5s);
    write_png(shot, std::filesystem::temp_directory_path() / ("tovrel-" + name + ".png"));
  }
  // A picture's pixels as RGB bytes, read through ImageMagick (an XWD dump or a PNG).
  static std::vector<unsigned char> rgb_of(const std::string& source) {
    auto r = run_process("/usr/bin/env", {"convert", source, "-depth", "8", "rgb:-"});
    return std::vector<unsigned char>(r.out.begin(), r.out.end());
  }

  // The "message" of the app's answer to a status request on its owner socket.
  std::string status() const {
    const std::string answer = ask_line(socket_, R"({"v":1,"command":{"cmd":"status"}})");
    const auto at = answer.find("\"message\":\"");
    if (at == std::string::npos) return answer;
    const auto from = at + 11;
    return answer.substr(from, answer.find('"', from) - from);
  }

  // "Create my first vault" on the welcome page, named "Work", under kPassphrase.
  void create_vault() {
    using namespace std::chrono_literals;
    // Keys sent before the window is mapped go to the root window and are lost: the first
    // page must be on the screen first.
    std::vector<unsigned char> shot;
    ASSERT_TRUE(shown(shot)) << "the window never showed";
    ASSERT_EQ(xdotool({"mousemove", "5", "790"}), 0);  // keyboard focus follows the pointer without a window manager
    EXPECT_EQ(status(), "Tovrel is running. No vault is open.");
    ASSERT_EQ(xdotool({"key", "--delay", "150", "Tab", "Return"}), 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(xdotool({"type", "--delay", "40", "Work"}), 0);
    for (int field = 0; field < 2; ++field) {
      ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
      ASSERT_EQ(xdotool({"type", "--delay", "40", std::string(kPassphrase)}), 0);
    }
    ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
    ASSERT_TRUE(eventually([&] { return status() == "Tovrel is running. The vault is unlocked."; }, 30s)) << status();
  }

  // The passphrase typed on the unlock page of a vault that the app found at start.
  void unlock() {
    using namespace std::chrono_literals;
    std::vector<unsigned char> shot;
    ASSERT_TRUE(shown(shot)) << "the window never showed";
    ASSERT_EQ(xdotool({"mousemove", "5", "790"}), 0);  // keyboard focus follows the pointer without a window manager
    ASSERT_EQ(xdotool({"type", "--delay", "40", std::string(kPassphrase)}), 0);
    ASSERT_EQ(xdotool({"key", "--delay", "150", "Return"}), 0);
    ASSERT_TRUE(eventually([&] { return status() == "Tovrel is running. The vault is unlocked."; }, 30s)) << status();
  }

  // Ids of the app's windows (the main one first, then a floating prompt), as xdotool finds
  // them by name.
  static std::vector<std::string> app_windows() {
    const auto found = run_process("/usr/bin/xdotool", {"search", "--name", "^Tovrel$"});
    std::vector<std::string> out;
    std::istringstream lines(found.out);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) out.push_back(id);
    }
    return out;
  }

  void close_window() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(ask_window_to_close(display_, "Tovrel"));
    ASSERT_TRUE(child_->wait_for(60s)) << "the window did not close";
    EXPECT_TRUE(WIFEXITED(child_->status()));
  }
  // Quits as the menu's Quit does (Ctrl+Q): the app ends even where closing the window would
  // keep it open for cloud agents.
  void quit() {
    using namespace std::chrono_literals;
    ASSERT_EQ(xdotool({"key", "ctrl+q"}), 0);
    ASSERT_TRUE(child_->wait_for(60s)) << "the app did not quit";
    EXPECT_TRUE(WIFEXITED(child_->status()));
  }

  // Points xdotool and the X programs the test runs at this window's display again, after
  // another window started since.
  void use() {
    x_display_.reset();
    x_authority_.reset();
    x_authority_.emplace("XAUTHORITY", authority_);
    x_display_.emplace("DISPLAY", display_);
  }

  // The running program's process id, from its owner socket; 0 when it does not answer.
  pid_t program_pid() const { return socket_server_pid(socket_); }
  // Waits for the program and its display to end; its wait status is then `exit_status()`.
  bool wait_for_exit(std::chrono::milliseconds limit) { return child_ && child_->wait_for(limit); }
  int exit_status() const { return child_ ? child_->status() : -1; }

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& data() const { return data_; }

 private:
  TempHome home_;
  // The app's data folder as HOME and XDG_DATA_HOME name it when the app starts.
  std::filesystem::path data_ = home_.path() / ".local" / "share" / "tovrel";
  const std::filesystem::path fb_ = home_.path() / "fb";
  std::filesystem::path socket_ = data_ / "owner.sock";
  ScopedEnv no_owner_socket_{"TOVREL_OWNER_SOCKET", std::nullopt};
  ScopedEnv no_broker_socket_{"TOVREL_BROKER_SOCKET", std::nullopt};
  ScopedEnv software_gl_{"LIBGL_ALWAYS_SOFTWARE", std::string("1")};
  // The software GL driver keeps allocations to the end of the process, which the leak
  // checker cannot tell from ours; the app core's own leaks are checked headless.
  ScopedEnv no_driver_leaks_{"ASAN_OPTIONS",
                             std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0"};
  std::optional<XvfbApp> child_;
  std::string display_, authority_;
  std::optional<ScopedEnv> x_authority_, x_display_;
};

}  // namespace tovrel::testing
