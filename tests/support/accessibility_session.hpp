// The accessibility side of a desktop session for tests: AT-SPI's bus launcher on the
// test's private session bus (the app finds the accessibility bus through it), and a reader
// in another process that sees the app's tree as a screen reader does
// (tests/support/accessibility_reader.py), and a hand that clicks a widget it finds there by
// name. The launcher and its bus end with the object.
//
// Thread-safety: the test's thread only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

// The test program's build names the folder of the reader script.
#ifndef TOVREL_TEST_SUPPORT_SOURCE_DIR
#error "TOVREL_TEST_SUPPORT_SOURCE_DIR names tests/support of the source tree"
#endif

namespace tovrel::testing {

inline const char* kAccessibilityReader = TOVREL_TEST_SUPPORT_SOURCE_DIR "/accessibility_reader.py";

class AccessibilityBus {
 public:
  static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

  // Whether AT-SPI's launcher and the Python reader's bindings are installed.
  static bool available() {
    static const bool found =
        ::access(kLauncher, X_OK) == 0 && ::access("/usr/bin/busctl", X_OK) == 0 &&
        run_process("/usr/bin/python3", {"-c", "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"})
                .exit_status == 0;
    return found;
  }

  // Starts the launcher on the session bus of this process's DBUS_SESSION_BUS_ADDRESS.
  AccessibilityBus() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) return;
    session_ = session;
    // No DISPLAY: the launcher would publish the bus on the X server's root window, which a
    // second display of the same test would not have.
    // A runtime folder of its own: the launcher puts the bus's socket at a fixed name in it,
    // which launchers of tests running side by side would otherwise take from each other.
    launcher_.emplace(kLauncher, std::vector<std::string>{"--launch-immediately", "--a11y=1"},
                      std::map<std::string, std::optional<std::string>>{
                          {"DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", runtime_.path().string()}});
    ready_ = eventually([&] { return !address().empty(); }, std::chrono::seconds(20));
  }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;
  // TERM lets the launcher end the bus it started; KILL would leave that bus behind.
  ~AccessibilityBus() {
    if (!launcher_) return;
    ::kill(launcher_->pid(), SIGTERM);
    (void)launcher_->wait(std::chrono::seconds(10));
  }

  bool ready() const { return ready_; }
  const std::string& session() const { return session_; }

  // The reader's command line (for /usr/bin/env) on this session, for the application
  // named `app`.
  std::vector<std::string> reader_command(std::string_view command, std::string_view app,
                                          const std::vector<std::string>& texts = {},
                                          std::chrono::seconds limit = std::chrono::seconds(30)) const {
    // No DISPLAY: the reader finds the bus through the session, as the app does.
    std::vector<std::string> args = {"-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + session_, "/usr/bin/python3",
                                     kAccessibilityReader, std::string(command), std::string(app)};
    args.insert(args.end(), texts.begin(), texts.end());
    if (command == "wait" || command == "press") {
      args.push_back("--timeout");
      args.push_back(std::to_string(limit.count()));
    }
    return args;
  }

  // The accessibility bus's address as the session bus hands it out; empty before it runs.
  std::string address() const {
    const auto answer = run_process("/usr/bin/busctl", {"--address=" + session_, "call", "org.a11y.Bus", "/org/a11y/bus",
                                                        "org.a11y.Bus", "GetAddress"});
    if (answer.exit_status != 0) return {};
    const auto from = answer.out.find('"');
    const auto to = answer.out.rfind('"');
    return from == std::string::npos || to <= from ? std::string() : answer.out.substr(from + 1, to - from - 1);
  }

 private:
  std::string session_;
  TempDir runtime_;
  std::optional<ChildProcess> launcher_;
  bool ready_ = false;
};

// Whether a window test that a reader reads can run here (a virtual X server, a D-Bus
// session with a Secret Service, AT-SPI and its Python bindings); the reason when not.
inline std::optional<std::string> read_window_cannot_run() {
  if (!XvfbWindow::available()) return "xvfb-run or xdotool is not installed";
  if (!SecretSession::available() || !SecretSession::shared()) return "no D-Bus session with a Secret Service can start here";
  if (!AccessibilityBus::available()) return "at-spi2-core or python3-pyatspi is not installed";
  return std::nullopt;
}

// One object of the app's tree as the reader saw it.
struct AccessibleRecord {
  std::string name, role, value;
  std::vector<std::string> states;
  std::vector<int> bounds;  // x, y, width, height in the window
  bool has(std::string_view state) const {
    for (const auto& s : states)
      if (s == state) return true;
    return false;
  }
};

// The reader's `list` output, one record a line.
inline std::vector<AccessibleRecord> parse_records(const std::string& lines) {
  std::vector<AccessibleRecord> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    AccessibleRecord r;
    r.name = j.value("name", "");
    r.role = j.value("role", "");
    r.value = j.value("value", "");
    r.states = j.value("states", std::vector<std::string>{});
    r.bounds = j.value("bounds", std::vector<int>{});
    out.push_back(std::move(r));
  }
  return out;
}

// Every object of the window of the app named `app` on `bus`, read from another process
// (the app answers from its own).
inline std::vector<AccessibleRecord> accessible_objects(const AccessibilityBus& bus, std::string_view app = "Tovrel") {
  return parse_records(run_process("/usr/bin/env", bus.reader_command("list", app)).out);
}

// Waits until each of `texts` is the name of an object of the app's window, or part of one.
// Empty when they all showed, else what the reader missed and the names it saw.
inline std::string wait_for_texts(const AccessibilityBus& bus, const std::vector<std::string>& texts,
                                  std::chrono::seconds limit = std::chrono::seconds(30), std::string_view app = "Tovrel") {
  const auto r = run_process("/usr/bin/env", bus.reader_command("wait", app, texts, limit), {},
                             limit + std::chrono::seconds(30));
  if (r.exit_status == 0) return {};
  return r.err.empty() ? "the reader ended with " + std::to_string(r.exit_status) : r.err;
}

// A widget's place in the window, as the reader gives it.
struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The bounds of the last push button named exactly `name` in the window's list (a sheet is
// listed after the page under it), once two readings in a row agree: the sheet has settled.
inline std::optional<Bounds> settled_button(const AccessibilityBus& bus, std::string_view name,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<Bounds> now, before;
  const auto read = [&]() -> std::optional<Bounds> {
    std::optional<Bounds> found;
    for (const auto& r : accessible_objects(bus)) {
      if (r.name == name && r.role == "push button" && r.bounds.size() == 4)
        found = Bounds{r.bounds[0], r.bounds[1], r.bounds[2], r.bounds[3]};
    }
    return found;
  };
  const bool still = eventually(
      [&] {
        before = std::exchange(now, read());
        return now && before && now->x == before->x && now->y == before->y && now->height == before->height;
      },
      limit, std::chrono::milliseconds(200));
  return still ? now : std::nullopt;
}

// Clicks the middle of the enabled widget on the screen whose name starts with `name`, once
// the window's accessibility list shows it (a greyed button waits, as a hand waits for it).
// Of several, the last one listed: a sheet is listed after the page under it. With `role`,
// only a widget of that role (a switch's "toggle button" rather than its row's label).
inline bool click_named(const AccessibilityBus& bus, std::string_view name,
                        std::chrono::milliseconds limit = std::chrono::seconds(90), std::string_view role = {}) {
  std::optional<std::pair<int, int>> at;
  const auto on_screen = [](const AccessibleRecord& r) {
    return r.bounds.size() == 4 && r.bounds[2] > 0 && r.bounds[3] > 0 && r.bounds[0] >= 0 && r.bounds[1] >= 0 &&
           r.bounds[0] + r.bounds[2] <= XvfbWindow::kWidth && r.bounds[1] + r.bounds[3] <= XvfbWindow::kHeight;
  };
  const bool found = eventually(
      [&] {
        at.reset();
        for (const auto& r : accessible_objects(bus)) {
          if (r.name.starts_with(name) && r.has("enabled") && on_screen(r) && (role.empty() || r.role == role))
            at.emplace(r.bounds[0] + r.bounds[2] / 2, r.bounds[1] + r.bounds[3] / 2);
        }
        return at.has_value();
      },
      limit, std::chrono::milliseconds(200));
  return found && XvfbWindow::click(at->first, at->second) == 0;
}

// click_named, as a step of a test: a failure names the widgets the window listed when no
// enabled one of that name (and role) showed on the screen in time.
inline void tap_named(const AccessibilityBus& bus, std::string_view name,
                      std::chrono::milliseconds limit = std::chrono::seconds(90), std::string_view role = {}) {
  if (click_named(bus, name, limit, role)) return;
  std::string shown;
  for (const auto& r : accessible_objects(bus)) shown += " [" + r.name + " | " + r.role + "]";
  FAIL() << "no enabled \"" << name << "\" " << role << " on the screen among" << shown;
}

// Clicks segment `index` of the `count` equal segments of the control whose name is
// `chosen` (a segmented control is named by its chosen segment), in the middle of that
// segment of the control's place as the window's accessibility list gives it.
inline void tap_segment(const AccessibilityBus& bus, std::string_view chosen, int index, int count) {
  // A reading of a loaded screen reader may miss the control's place: read again until it comes.
  std::vector<int> place;
  eventually(
      [&] {
        for (const auto& r : accessible_objects(bus)) {
          if (r.name == chosen && r.bounds.size() == 4) place = r.bounds;
        }
        return !place.empty();
      },
      std::chrono::seconds(30));
  if (place.empty()) FAIL() << "no control " << chosen << " with a place on the screen";
  ASSERT_EQ(XvfbWindow::click(place[0] + place[2] * (2 * index + 1) / (2 * count), place[1] + place[3] / 2), 0);
}

}  // namespace tovrel::testing
