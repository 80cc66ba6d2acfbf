// The hosted account made in the real window: the app tree's `tovrel` under a virtual X
// server, its account service the built `tovrel relay` in a process of its own on loopback
// (TOVREL_CONNECT_URL) and its key store a private Secret Service. A hand clicks Settings › Connect › "Create a Connect
// Account…", types the name and clicks "Create Account"; the account file is made and the
// recovery words show. A reader in another process reads each screen's texts from the
// window's accessibility list, as a screen reader would; the screens are kept as pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Where the 1180 by 800 window lays out Settings › Connect (the list row) and its "Create
// a Connect Account…" button; the sheet's name field and "Create Account" button are
// clicked where the window's accessibility list places them.
using namespace tovrel::testing::connect_spots;

// Whether the window of these tests can run here; the reason when not.
std::optional<std::string> account_window_cannot_run() {
  if (!XvfbWindow::available()) return "xvfb-run or xdotool is not installed";
  if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
    return "no D-Bus session with a Secret Service can start here";
  if (!tovrel::testing::AccessibilityBus::available()) return "at-spi2-core or python3-pyatspi is not installed";
  return std::nullopt;
}

TEST(ConnectWindow, TheOwnerMakesAnAccountAndSeesTheRecoveryWords) {
  if (const auto reason = account_window_cannot_run()) GTEST_SKIP() << *reason;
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
                        "Add This Computer to an Account\u2026", "Recover an Account\u2026"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(w.settled(sheet, &connect)) << "no sheet opened; the screen is in " << look.picture("none");
  ASSERT_EQ(look.check(w, accessibility, "create",
                       {"Create a Connect Account", "No password and no email: the key of this computer, in the Secret Service, signs in.",
                        "Your Name", "This computer", "The name shows to the members of a family or team.", "Create Account"}),
            "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "Your name", 60s, "entry"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
  ASSERT_TRUE(tovrel::testing::click_named(accessibility, "Create Account"));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return fs::exists(account_file); }, 30s))
      << "no account was made; the screen is in " << look.picture("create");
  // The sheet of the words replaces the form.
  EXPECT_EQ(look.check(w, accessibility, "words",
                       {"Save Your Recovery Code", "Shown once. Save it in another password manager.", "Account ID",
                        "Save both. You need them together to recover the account.", "Recovery Code", "I Saved It"}),
            "");
  w.close_window();
}

// The README's hosted block, as an operator types it: its relay.json and its
// TOVREL_CONNECT_URL, with the one change that the tests' port stands for 8445 (others may
// use that one). Before it, the service of a public_url that the window does not use: the
// window says which address it signed for and what the service expects, and the service's
// log says it too.
struct ReadmeBlock {
  std::string settings;  // relay.json's one line
  std::string url;       // the window's TOVREL_CONNECT_URL
};

ReadmeBlock readme_block(std::uint16_t port) {
  std::ifstream in(std::string(TOVREL_E2E_SOURCE_DIR) + "/../../README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto section = readme.find("## The hosted service");
  const auto heredoc = readme.find("relay.json <<'JSON'\n", section);
  const auto json_from = readme.find('\n', heredoc) + 1;
  const auto json_to = readme.find("\nJSON\n", json_from);
  const auto url_at = readme.find("TOVREL_CONNECT_URL=", json_to);
  const auto url_from = url_at + std::string_view("TOVREL_CONNECT_URL=").size();
  const auto url_to = readme.find(' ', url_from);
  if (section == std::string::npos || heredoc == std::string::npos || json_to == std::string::npos ||
      url_at == std::string::npos || url_to == std::string::npos) {
    return {};
  }
  const auto with_port = [&](std::string text) {
    for (auto at = text.find("8445"); at != std::string::npos; at = text.find("8445", at)) {
      text.replace(at, 4, std::to_string(port));
    }
    return text;
  };
  return {with_port(readme.substr(json_from, json_to - json_from)), with_port(readme.substr(url_from, url_to - url_from))};
}

TEST(ConnectWindow, TheReadmesHostedBlockAsTypedServesTheWindowAndAnOtherOriginIsNamedOnBothSides) {
  if (const auto reason = account_window_cannot_run()) GTEST_SKIP() << *reason;
  tovrel::testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";
  const std::uint16_t port = tovrel::testing::free_port();
  const ReadmeBlock block = readme_block(port);
  ASSERT_FALSE(block.settings.empty()) << "the README has no hosted block";
  const std::string loopback = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(block.url, loopback) << "the README's window does not reach the service on this machine";

  // The operator's folder under its HOME, as the block makes it.
  tovrel::testing::TempDir home;
  const fs::path data = home.path() / ".local/share/tovrel/relay";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const auto write_settings = [&](const std::string& text) {
    std::ofstream(data / "relay.json", std::ios::trunc) << text << "\n";
    fs::permissions(data / "relay.json", fs::perms::owner_read | fs::perms::owner_write);
  };
  write_settings(R"({"public_url": "https://connect.example.com", "listen": "127.0.0.1:)" + std::to_string(port) + "\"}");
  std::optional<tovrel::testing::HostedService> relay(data);
  ASSERT_TRUE(relay->started()) << (relay->signal_and_wait(SIGKILL), relay->errors());
  tovrel::testing::ScopedEnv service("TOVREL_CONNECT_URL", block.url);

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  const fs::path account_file = w.data() / "connect" / "account.json";
  tovrel::testing::ScreenLook look("connect-readme");
  std::vector<unsigned char> connect, sheet;
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::open_connect(w, connect));
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(w.settled(sheet, &connect)) << "no sheet opened; the screen is in " << look.picture("none");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "Your name", 60s, "entry"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
  ASSERT_TRUE(tovrel::testing::click_named(accessibility, "Create Account"));
  EXPECT_EQ(look.check(w, accessibility, "other-origin",
                       {"this computer signed for " + loopback + ", the address it reaches the service by",
                        "of this Connect, https://connect.example.com. An app signs for the address it reaches the "
                        "service by: set the app's TOVREL_CONNECT_URL to https://connect.example.com, or this "
                        "service's public_url to the address the app uses."}),
            "");
  EXPECT_FALSE(fs::exists(account_file));
  ASSERT_EQ(relay->signal_and_wait(SIGTERM), 0);
  EXPECT_NE(relay->errors().find("refused a device signature that is not over this service's origin "
                                 "https://connect.example.com"),
            std::string::npos)
      << relay->errors();

  // The README's own settings: the same window makes its account.
  write_settings(block.settings);
  relay.emplace(data);
  ASSERT_TRUE(relay->started()) << (relay->signal_and_wait(SIGKILL), relay->errors());
  const auto status = tovrel::testing::run_process(TOVREL_EXE, {"relay", "--status", "--data-dir", data.string()});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("Public URL: " + loopback + "\nListens on: 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Ready: yes\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('{'), std::string::npos) << "readiness in words, not JSON: " << status.out;
  // The refusal's words may move the sheet's buttons: the hand finds the button again.
  ASSERT_TRUE(tovrel::testing::click_named(accessibility, "Create Account"));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return fs::exists(account_file); }, 90s))
      << "no account was made; the screen is in " << look.picture("other-origin");
  EXPECT_EQ(look.check(w, accessibility, "words", {"Save Your Recovery Code", "Account ID", "I Saved It"}), "");
  w.close_window();
}

}  // namespace
