// The hosted account made in the real window: the app tree's `tovrel` under a virtual X
// server, its account service the built `tovrel relay` in a process of its own on loopback
// (TOVREL_CONNECT_URL) and its key store a private Secret Service. A hand clicks Settings › Connect › "Create a Connect
// Account…", types the name and clicks "Create Account"; the account file is made and the
// recovery words show. A reader in another process reads each screen's texts from the
// window's accessibility list, as a screen reader would; the screens are kept as pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/connect_windows.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/screen_look.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::XvfbWindow;

// Where the 1180 by 800 window lays out Settings › Connect (the list row), its "Create a
// Connect Account…" button, and the sheet's name field and "Create Account" button.
using namespace tovrel::testing::connect_spots;

TEST(ConnectWindow, TheOwnerMakesAnAccountAndSeesTheRecoveryWords) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
    GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
  if (!tovrel::testing::AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  tovrel::testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";
  tovrel::testing::TempDir relay_dir;
  const std::uint16_t port = tovrel::testing::free_port();
  tovrel::testing::HostedService::write_settings(relay_dir.path(), port);
  tovrel::testing::HostedService relay(relay_dir.path());
  ASSERT_TRUE(relay.started()) << (relay.signal_and_wait(SIGKILL), relay.errors());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  tovrel::testing::ScopedEnv service("TOVREL_CONNECT_URL", origin);

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  const fs::path account_file = w.data() / "connect" / "account.json";
  tovrel::testing::ScreenLook look("connect-window");

  std::vector<unsigned char> list, settings, connect, sheet;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(kConnectRowX, kConnectRowY), 0);
  ASSERT_TRUE(w.settled(connect, &settings));
  ASSERT_EQ(look.check(w, accessibility, "none",
                       {"Tovrel Connect", "Not on Connect", "Create a Connect Account\u2026",
                        "Add This Mac to an Account\u2026", "Recover an Account\u2026"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(w.settled(sheet, &connect)) << "no sheet opened; the screen is in " << look.picture("none");
  ASSERT_EQ(look.check(w, accessibility, "create",
                       {"Create a Connect Account", "No password and no email: the key of this Mac, in the Secret Service, signs in.",
                        "Your Name", "This Mac", "The name shows to the members of a family or team.", "Create Account"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kNameX, kNameY), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
  ASSERT_EQ(XvfbWindow::click(kCreateAccountX, kCreateAccountY), 0);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return fs::exists(account_file); }, 30s))
      << "no account was made; the screen is in " << look.picture("create");
  // The sheet of the words replaces the form.
  EXPECT_EQ(look.check(w, accessibility, "words",
                       {"Save Your Recovery Code", "Shown once. Save it in another password manager.", "Account ID",
                        "Save both. You need them together to recover the account.", "Recovery Code", "I Saved It"}),
            "");
  w.close_window();
}

}  // namespace
