// The window's menu bar as a screen reader meets it: read from another process over the
// real accessibility bus, each menu and its items are listed with their names, roles and
// whether they can be chosen, and the reader's press of an item does what a click on it
// does, while a greyed item answers no press.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::AccessibleRecord;
using tovrel::testing::XvfbWindow;

// The reader's press of the menu item named `name`; its exit status (0 when it was pressed).
int press_item(const AccessibilityBus& bus, const std::string& name, std::chrono::seconds limit) {
  return tovrel::testing::run_process("/usr/bin/env",
                                      bus.reader_command("press", "Tovrel", {name, "--role", "menu item"}, limit), {},
                                      limit + 30s)
      .exit_status;
}

TEST(DesktopMenuBar, ItsMenusAndItemsAreListedForReadersAndAPressedItemActsAsAClick) {
  if (const auto reason = tovrel::testing::read_window_cannot_run()) GTEST_SKIP() << *reason;
  AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  std::vector<unsigned char> list;
  ASSERT_TRUE(w.settled(list));

  // With the vault open on its list and no text being edited.
  struct Entry {
    std::string name, role;
    bool enabled;
  };
  const std::vector<Entry> expected = {
      {"Tovrel", "menu", true},          {"Hide Tovrel", "menu item", true},
      {"Quit Tovrel", "menu item", true}, {"File", "menu", true},
      {"New Credential\u2026", "menu item", true}, {"New Folder\u2026", "menu item", true},
      {"Edit", "menu", true},            {"Cut", "menu item", false},
      {"Item", "menu", true},            {"Move to Folder\u2026", "menu item", false},
      {"Folder", "menu", true},          {"Rename\u2026", "menu item", false},
  };
  std::vector<AccessibleRecord> seen;
  const auto find = [&](const Entry& e) -> const AccessibleRecord* {
    for (const auto& r : seen)
      if (r.name == e.name && r.role == e.role) return &r;
    return nullptr;
  };
  const bool listed = tovrel::testing::eventually(
      [&] {
        seen = tovrel::testing::accessible_objects(accessibility);
        for (const auto& e : expected) {
          const AccessibleRecord* r = find(e);
          if (!r || r->has("enabled") != e.enabled) return false;
        }
        return true;
      },
      30s, 300ms);
  for (const auto& e : expected) {
    const AccessibleRecord* r = find(e);
    EXPECT_TRUE(r != nullptr) << e.role << " \"" << e.name << "\" is not listed";
    if (r) {
      EXPECT_EQ(r->has("enabled"), e.enabled) << e.name;
    }
  }
  ASSERT_TRUE(listed);
  // The menus sit on the bar along the window's top edge.
  for (const auto& e : expected) {
    const AccessibleRecord* r = find(e);
    if (e.role != "menu") continue;
    ASSERT_EQ(r->bounds.size(), 4u) << e.name;
    EXPECT_GT(r->bounds[2], 0) << e.name;
    EXPECT_LT(r->bounds[1], 40) << e.name;
  }

  // A greyed item offers no press; an enabled one does what its click does.
  EXPECT_NE(press_item(accessibility, "Cut", 3s), 0) << "the greyed Cut answered a press";
  ASSERT_EQ(press_item(accessibility, "New Credential\u2026", 30s), 0);
  EXPECT_TRUE(tovrel::testing::settled_button(accessibility, "Add").has_value())
      << "pressing New Credential… opened no sheet";
  ASSERT_EQ(XvfbWindow::xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        for (const auto& r : tovrel::testing::accessible_objects(accessibility))
          if (r.name == "Add" && r.role == "push button") return false;
        return true;
      },
      30s));
  ASSERT_EQ(press_item(accessibility, "Quit Tovrel", 30s), 0);
  EXPECT_TRUE(w.wait_for_exit(60s)) << "pressing Quit Tovrel did not end the app";
}

}  // namespace
