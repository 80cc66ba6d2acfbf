// A sheet's buttons in the real window at its default size, as a hand meets them: the
// pointer rests on "Continue" of Settings › Connect › "Add This Computer to an Account…",
// the hand clicks, and the sheet answers with an error line under its buttons. The buttons
// stay where they were, so the hand's next click where "Cancel" was presses Cancel. Where
// the buttons are comes from the window's accessibility list, read by another process as a
// screen reader reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/connect_windows.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::settled_button;
using tovrel::testing::XvfbWindow;

TEST(DesktopSheet, ItsButtonsStayUnderThePointerWhenAnErrorLineShowsUnderThemAndAClickThereStillPressesThem) {
  if (const auto reason = tovrel::testing::read_window_cannot_run()) GTEST_SKIP() << *reason;
  AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";
  // The account service is a loopback port that nobody serves: the code is refused before
  // anything is sent.
  const tovrel::testing::ScopedEnv service("TOVREL_CONNECT_URL",
                                           "http://127.0.0.1:" + std::to_string(tovrel::testing::free_port()));

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  std::vector<unsigned char> connect;
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::open_connect(w, connect));
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "Add This Computer to an Account", 60s));
  ASSERT_EQ(tovrel::testing::wait_for_texts(accessibility, {"On a device of the account, choose Add a Device"}, 30s), "");
  // The code field has the focus of the fresh sheet.
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "tovrel_alk_not-a-code"}), 0);

  const auto go = settled_button(accessibility, "Continue");
  const auto cancel = settled_button(accessibility, "Cancel");
  ASSERT_TRUE(go && cancel) << "the sheet shows no Continue and Cancel";
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", std::to_string(go->centre_x()), std::to_string(go->centre_y())}), 0);
  ASSERT_EQ(XvfbWindow::click(go->centre_x(), go->centre_y()), 0);
  ASSERT_EQ(tovrel::testing::wait_for_texts(accessibility, {"That value is not valid."}, 30s), "")
      << "the click on Continue showed no error";

  const auto go_after = settled_button(accessibility, "Continue");
  const auto cancel_after = settled_button(accessibility, "Cancel");
  ASSERT_TRUE(go_after && cancel_after) << "the buttons went with the error";
  EXPECT_EQ(*go_after, *go) << "Continue moved from " << go->y << " to " << go_after->y << " when the error showed";
  EXPECT_EQ(*cancel_after, *cancel) << "Cancel moved from " << cancel->y << " to " << cancel_after->y;

  // The hand clicks where Cancel was before the error: the sheet closes.
  ASSERT_EQ(XvfbWindow::click(cancel->centre_x(), cancel->centre_y()), 0);
  EXPECT_TRUE(tovrel::testing::eventually(
      [&] {
        // The page under it may still say what went wrong.
        for (const auto& r : tovrel::testing::accessible_objects(accessibility))
          if (r.name.starts_with("On a device of the account") || r.name == "Continue") return false;
        return true;
      },
      30s))
      << "the click where Cancel was did not close the sheet";
  w.close_window();
}

}  // namespace
