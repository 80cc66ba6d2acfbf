#include "platform/accessibility_bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleRecord;

using testing::PrivateSessionBus;

AccessibleNode node(AccessibleRole role, std::string name) {
  AccessibleNode n;
  n.role = role;
  n.name = std::move(name);
  return n;
}

// The window's side of the wake: the bridge's threads ask for a frame, the frame loop waits
// for that.
struct Wakes {
  std::mutex mutex;
  std::condition_variable asked;
  int count = 0;

  void wake() {
    std::lock_guard lock(mutex);
    ++count;
    asked.notify_all();
  }
  // Waits for a wake after the `seen` ones; false after `limit`.
  bool wait_past(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return asked.wait_for(lock, limit, [&] { return count > seen; });
  }
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Makes a bridge and waits for its look for the bus to end: the wake it sends then asks
// the window for the frame that takes the answer up.
std::unique_ptr<AccessibilityBridge> settled_bridge(const std::shared_ptr<Wakes>& wakes = std::make_shared<Wakes>()) {
  auto bridge = session_accessibility_bridge([wakes] { wakes->wake(); });
  EXPECT_TRUE(wakes->wait_past(0, 10s)) << "the look for the bus never ended";
  bridge->pump();
  return bridge;
}

TEST(AccessibilityBridge, StaysOffWithoutAnAccessibilityBus) {
  PrivateSessionBus plain;
  ASSERT_TRUE(plain.ready());
  struct Case {
    const char* what;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"no session bus", std::nullopt},
      {"a session bus that is gone", std::string("unix:path=/nonexistent/tovrel-test.bus")},
      {"a session bus without an accessibility bus", plain.address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.session);
    testing::ScopedEnv direct("AT_SPI_BUS_ADDRESS", std::nullopt);
    auto bridge = settled_bridge();
    EXPECT_FALSE(bridge->active());
    bridge->publish(AccessibleWindow{"Tovrel", 0, 0, 10, 10, false, {node(AccessibleRole::Button, "Lock")}});
    bridge->pump();
    EXPECT_FALSE(bridge->active());
  }
}

// The in-process window: it sleeps until the bridge asks for a frame and then pumps, as the
// window's frame loop does, while a reader in another process walks the tree.
class Window {
 public:
  Window(AccessibilityBridge& bridge, std::shared_ptr<Wakes> wakes) : bridge_(bridge), wakes_(std::move(wakes)) {}

  // Runs frames until `reader` ends; its exit status, or -1 after `limit`.
  int frames_until_done(testing::ChildProcess& reader, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const int seen = wakes_->seen();
      bridge_.pump();
      if (const int code = reader.wait(0ms); code >= 0) return code;
      // A frame of its own now and then, as input would bring: the reader's end is not a wake.
      (void)wakes_->wait_past(seen, 200ms);
    }
    return -1;
  }

  // Runs the reader with `args` to its end; its standard output.
  std::string read(const std::vector<std::string>& args) {
    testing::ChildProcess reader("/usr/bin/env", args);
    const int code = frames_until_done(reader);
    std::string out;
    while (auto line = reader.read_line(1s)) out += *line + "\n";
    if (code != 0) ADD_FAILURE() << "the reader ended with " << code << ": " << reader.error_output();
    return out;
  }

 private:
  AccessibilityBridge& bridge_;
  std::shared_ptr<Wakes> wakes_;
};

const AccessibleRecord* find(const std::vector<AccessibleRecord>& records, std::string_view name) {
  for (const auto& r : records)
    if (r.name == name) return &r;
  return nullptr;
}

TEST(AccessibilityBridge, AReaderInAnotherProcessSeesTheWindowsNamesRolesStatesAndBounds) {
  if (!testing::AccessibilityBus::available()) GTEST_SKIP() << "AT-SPI's bus launcher or python3-pyatspi is not installed";
  // One session for the whole program: atk-bridge's D-Bus library keeps its session
  // connection for the life of the process, as an app has one session.
  static PrivateSessionBus session;
  ASSERT_TRUE(session.ready());
  testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", session.address());
  testing::ScopedEnv direct("AT_SPI_BUS_ADDRESS", std::nullopt);
  static testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";

  auto wakes = std::make_shared<Wakes>();
  auto bridge = settled_bridge(wakes);
  ASSERT_TRUE(bridge->active());
  AccessibleWindow w{"Tovrel", 0, 0, 1180, 800, true, {}};
  AccessibleNode create = node(AccessibleRole::Button, "Create Account");
  create.x = 600, create.y = 470, create.width = 120, create.height = 28;
  AccessibleNode name = node(AccessibleRole::Entry, "Name");
  name.value = "Ada";
  name.focused = true;
  AccessibleNode passphrase = node(AccessibleRole::PasswordEntry, "Passphrase");
  AccessibleNode sync = node(AccessibleRole::ToggleButton, "Sync this vault");
  sync.checked = true;
  AccessibleNode off = node(AccessibleRole::Button, "Remove");
  off.enabled = false;
  AccessibleNode more = node(AccessibleRole::Disclosure, "Details");
  more.expanded = false;
  w.nodes = {create, name, passphrase, sync, off, more, node(AccessibleRole::Label, "Recovery words")};
  bridge->publish(w);
  Window app(*bridge, wakes);

  auto records = testing::parse_records(app.read(accessibility.reader_command("list", "Tovrel")));
  ASSERT_EQ(records.size(), w.nodes.size() + 1) << "the window and its widgets";
  EXPECT_EQ(records[0].role, "frame");
  struct Expect {
    const char* name;
    const char* role;
    std::vector<std::string> states;
  };
  const Expect expected[] = {
      {"Create Account", "push button", {"enabled"}},
      {"Name", "entry", {"enabled", "focused", "editable"}},
      {"Passphrase", "password text", {"enabled", "editable"}},
      {"Sync this vault", "toggle button", {"enabled", "checked"}},
      {"Remove", "push button", {}},
      {"Details", "toggle button", {"enabled"}},
      {"Recovery words", "label", {"enabled"}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const AccessibleRecord* r = find(records, e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->role, e.role);
    EXPECT_EQ(r->states, e.states);
  }
  EXPECT_EQ(find(records, "Create Account")->bounds, (std::vector<int>{600, 470, 120, 28}));
  EXPECT_EQ(find(records, "Name")->value, "Ada");
  EXPECT_EQ(find(records, "Passphrase")->value, "");

  // The next frames' lists: a name changes, a state changes, a widget goes.
  w.nodes[0].name = "Creating\u2026";
  w.nodes[3].checked = false;
  w.nodes.pop_back();
  bridge->publish(w);
  bridge->publish(w);
  records = testing::parse_records(app.read(accessibility.reader_command("list", "Tovrel")));
  EXPECT_EQ(records.size(), w.nodes.size() + 1);
  EXPECT_NE(find(records, "Creating\u2026"), nullptr);
  EXPECT_EQ(find(records, "Create Account"), nullptr);
  EXPECT_EQ(find(records, "Recovery words"), nullptr);
  ASSERT_NE(find(records, "Sync this vault"), nullptr);
  EXPECT_FALSE(find(records, "Sync this vault")->has("checked"));

  // A wait for a text that shows in a later frame ends once it shows.
  testing::ChildProcess waiter("/usr/bin/env", accessibility.reader_command("wait", "Tovrel", {"Recovery words"}, 60s));
  for (int i = 0; i < 20; ++i) {
    bridge->pump();
    ASSERT_EQ(waiter.wait(10ms), -1) << "the wait ended before the text showed";
  }
  w.nodes.push_back(node(AccessibleRole::Label, "Recovery words"));
  bridge->publish(w);
  EXPECT_EQ(app.frames_until_done(waiter), 0) << waiter.error_output();

  // A second window (the floating prompt) is in the tree beside the main one, and a reader's
  // press of its button reaches the window as that window's press of that widget.
  AccessibleWindow prompt{"Tovrel", 370, 32, 440, 320, false, {node(AccessibleRole::Label, "builder · on this computer · 1 of 1")}};
  AccessibleNode allow = node(AccessibleRole::Button, "Allow Once");
  allow.id = 77;
  AccessibleNode deny = node(AccessibleRole::Button, "Deny");
  deny.id = 78;
  prompt.nodes.push_back(allow);
  prompt.nodes.push_back(deny);
  bridge->publish(std::vector<AccessibleWindow>{w, prompt});
  records = testing::parse_records(app.read(accessibility.reader_command("list", "Tovrel")));
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.role == "frame"; }), 2);
  ASSERT_NE(find(records, "Allow Once"), nullptr);
  EXPECT_EQ(find(records, "Allow Once")->bounds, (std::vector<int>{0, 0, 0, 0}));
  (void)bridge->take_presses();
  (void)app.read(accessibility.reader_command("press", "Tovrel", {"Allow Once"}));
  EXPECT_EQ(bridge->take_presses(), (std::vector<AccessiblePress>{{1, 77}}));
  // A label has no press, and the prompt's closing takes its window out of the tree.
  testing::ChildProcess label_press("/usr/bin/env", accessibility.reader_command("press", "Tovrel", {"Recovery words"}, 2s));
  EXPECT_NE(app.frames_until_done(label_press), 0);
  EXPECT_TRUE(bridge->take_presses().empty());
  bridge->publish(w);
  records = testing::parse_records(app.read(accessibility.reader_command("list", "Tovrel")));
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.role == "frame"; }), 1);
  EXPECT_EQ(find(records, "Allow Once"), nullptr);
}

}  // namespace
}  // namespace tovrel::platform
