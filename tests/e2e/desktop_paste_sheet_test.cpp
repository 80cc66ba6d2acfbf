// The paste sheet in the real window at its default size, as a hand meets it: the pointer
// rests on "Add" while a dotenv from the X clipboard is pasted and read, the sheet grows
// to list what it found, and "Add" stays where the pointer is, so a click there adds the
// credentials. Where the button is comes from the window's accessibility list, read by
// another process as a screen reader reads it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/x_clipboard.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::settled_button;
using tovrel::testing::XvfbWindow;

TEST(DesktopPasteSheet, AddStaysUnderThePointerWhileThePastedTextIsReadAndAClickThereAddsIt) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is missing";
  if (const auto reason = tovrel::testing::read_window_cannot_run()) GTEST_SKIP() << *reason;
  AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());

  const tovrel::testing::XClipboard clipboard(
      "STRIPE_SECRET_KEY=sk_test_4eC39HqLyjWDarjtT1zdp7dcTestOnly\n"
      "GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a\n"
      "DATABASE_URL=postgres://app:s3cretpass@db.example.com:5432/orders\n");
  ASSERT_TRUE(clipboard.ready());

  std::vector<unsigned char> list;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+n"}), 0);
  const auto empty = settled_button(accessibility, "Add");
  ASSERT_TRUE(empty) << "the paste sheet shows no Add";
  // The pointer arrives on the greyed button, and the text is pasted and read under it.
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", std::to_string(empty->centre_x()), std::to_string(empty->centre_y())}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+v"}), 0);
  const auto found = settled_button(accessibility, "Add 3");
  ASSERT_TRUE(found) << "the pasted text was not read as three credentials";
  EXPECT_EQ(found->centre_y(), empty->centre_y()) << "Add moved while the text was read";
  EXPECT_EQ(found->y + found->height, empty->y + empty->height);
  EXPECT_NEAR(found->centre_x(), empty->centre_x(), found->width / 2 - 2) << "the label grew off the pointer";

  // The hand clicks where the button was when the pointer arrived.
  ASSERT_EQ(XvfbWindow::click(empty->centre_x(), empty->centre_y()), 0);
  EXPECT_EQ(tovrel::testing::wait_for_texts(accessibility, {"3 items", "Stripe test", "GitHub token", "Orders database"}, 30s), "")
      << "the click where Add was did not add the pasted credentials";
  w.close_window();
}

}  // namespace
