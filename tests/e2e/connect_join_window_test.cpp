// Two Macs in two real windows, each the app tree's `tovrel` under a virtual X server with a
// HOME and a Secret Service of its own, and the account service of the built `tovrel relay`
// in a process of its own on loopback. A hand makes the account on the first Mac and clicks "Add a Device…" and "Copy";
// on the second it clicks "Add This Mac to an Account…", types the code and "Continue"; the
// first then shows the joining Mac, the hand confirms it with the passphrase, and the second
// Mac holds the account. Last the first Mac removes the second. The account files of both
// Macs tell what each believes. At each screen a reader in another process reads the texts
// from the window's accessibility list, as a screen reader would, and the two Macs' six words
// are compared there; the screens are kept as pictures in the test's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "connect/account/state.hpp"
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
using tovrel::connect::account::AccountState;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::XvfbWindow;

// Where the 1180 by 800 window lays out what the hand clicks: Settings › Connect and its
// two first buttons, the account form, the recovery words' "I Saved It", the signed-in
// account's "Add a Device…", the code's "Copy", the joining Mac's "Confirm…", the added
// device's "Done", the second device's revoke button and the revoke sheet's button; on the
// second Mac the code field and "Continue".
constexpr int kConnectRowX = 366, kConnectRowY = 253;
constexpr int kCreateX = 672, kCreateY = 283;
constexpr int kJoinX = 854, kJoinY = 283;
constexpr int kNameX = 620, kNameY = 373;
constexpr int kCreateAccountX = 739, kCreateAccountY = 488;
constexpr int kSavedX = 758, kSavedY = 522;
constexpr int kAddDeviceX = 619, kAddDeviceY = 368;
constexpr int kCopyX = 766, kCopyY = 441;
constexpr int kCodeX = 590, kCodeY = 404;
constexpr int kContinueX = 760, kContinueY = 451;
constexpr int kConfirmX = 758, kConfirmY = 507;
constexpr int kDoneX = 772, kDoneY = 457;
constexpr int kRevokeRowX = 940, kRevokeRowY = 356;
constexpr int kRevokeX = 758, kRevokeY = 460;

std::optional<AccountState> state_of(const XvfbWindow& w) {
  auto state = AccountState::load(w.data() / "connect" / "account.json", AccountState::Repair::in_memory);
  if (!state || !*state) return std::nullopt;
  return std::move(**state);
}

bool knows(const XvfbWindow& w, const std::string& key, bool removed) {
  auto state = state_of(w);
  if (!state) return false;
  const auto& list = removed ? state->left : state->known;
  return std::find(list.begin(), list.end(), key) != list.end();
}

// How long the hand waits for what a step of the account service brings (an account, a
// join, a list): the sanitizer build on a loaded machine makes keys and calls slowly.
constexpr auto kServiceStep = 90s;

// Waits until the window's widget whose name starts with `name` is enabled, as a hand
// waits for a greyed button: the Connect screen greys its buttons while one of its tasks
// runs, and a click on a greyed button does nothing.
bool enabled(const AccessibilityBus& bus, std::string_view name) {
  return tovrel::testing::eventually(
      [&] {
        const auto records = tovrel::testing::accessible_objects(bus);
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& r) { return r.name.starts_with(name) && r.has("enabled"); });
      },
      kServiceStep, 200ms);
}

// Opens Settings › Connect in the window the hand works in.
void open_connect(XvfbWindow& w, std::vector<unsigned char>& shot) {
  std::vector<unsigned char> list, settings;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(kConnectRowX, kConnectRowY), 0);
  ASSERT_TRUE(w.settled(shot, &settings));
}

// The owner check opened by the last click, answered with the passphrase; a dialog whose
// field did not take the focus gets a click on it first.
void pass_owner_check(XvfbWindow& w, const std::vector<unsigned char>& before,
                      std::optional<std::pair<int, int>> field = std::nullopt) {
  std::vector<unsigned char> dialog;
  ASSERT_TRUE(w.settled(dialog, &before)) << "no owner check opened";
  if (field) {
    ASSERT_EQ(XvfbWindow::click(field->first, field->second), 0);
  }
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
}

TEST(ConnectJoinWindow, ASecondMacJoinsAfterTheWordsMatchAndTheFirstRemovesIt) {
  if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0)
    GTEST_SKIP() << "xvfb-run, xdotool or xclip is not installed";
  if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
    GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
  if (!AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  AccessibilityBus first_access;  // on the first Mac's session
  ASSERT_TRUE(first_access.ready()) << "the accessibility bus did not start";
  tovrel::testing::ScreenLook look("connect-join");
  tovrel::testing::TempDir relay_dir;
  const std::uint16_t port = tovrel::testing::free_port();
  tovrel::testing::HostedService::write_settings(relay_dir.path(), port);
  tovrel::testing::HostedService relay(relay_dir.path());
  ASSERT_TRUE(relay.started()) << (relay.signal_and_wait(SIGKILL), relay.errors());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  tovrel::testing::ScopedEnv service("TOVREL_CONNECT_URL", origin);

  // The first Mac makes the account.
  XvfbWindow first;
  ASSERT_NO_FATAL_FAILURE(first.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(first.create_vault());
  std::vector<unsigned char> connect, sheet, words, account, link;
  ASSERT_NO_FATAL_FAILURE(open_connect(first, connect));
  ASSERT_EQ(look.check(first, first_access, "first-none",
                       {"Tovrel Connect", "Not on Connect", "Create a Connect Account\u2026", "Add This Mac to an Account\u2026"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(first.settled(sheet, &connect));
  ASSERT_EQ(look.check(first, first_access, "first-create", {"Create a Connect Account", "Your Name", "Create Account"}), "");
  ASSERT_EQ(XvfbWindow::click(kNameX, kNameY), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
  ASSERT_EQ(XvfbWindow::click(kCreateAccountX, kCreateAccountY), 0);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return state_of(first).has_value(); }, kServiceStep)) << "no account was made";
  // The sheet of the words replaces the form.
  ASSERT_EQ(look.check(first, first_access, "first-words",
                       {"Save Your Recovery Code", "Shown once. Save it in another password manager.", "Account ID",
                        "Recovery Code", "I Saved It"}),
            "");
  words = first.screen();
  ASSERT_EQ(XvfbWindow::click(kSavedX, kSavedY), 0);
  ASSERT_TRUE(first.settled(account, &words));
  ASSERT_EQ(look.check(first, first_access, "first-account", {"Tovrel Connect", "Devices", "Add a Device\u2026"}), "");
  ASSERT_TRUE(enabled(first_access, "Add a Device\u2026"));
  ASSERT_EQ(XvfbWindow::click(kAddDeviceX, kAddDeviceY), 0);
  // The code's sheet counts down and never settles.
  ASSERT_EQ(look.check(first, first_access, "first-link",
                       {"Add a Device",
                        "On the new device, choose Add This Mac to an Account (on a Mac) or scan this code (on the iPhone).",
                        "Expires In", "Waiting for the other device\u2026"}),
            "");
  link = first.screen();
  ASSERT_NE(link, account) << "no code; the screen is in " << look.picture("first-link");
  ASSERT_EQ(XvfbWindow::click(kCopyX, kCopyY), 0);
  std::string code;
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        code = tovrel::testing::run_process("/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"})
                   .out;
        return code.starts_with("tovrel_alk_");
      },
      10s))
      << "the code did not reach the clipboard: " << code << "; " << first.status();
  look.keep(first, first.screen(), "first-copied");

  // The second Mac, another machine with a keychain of its own, asks to join with the code.
  tovrel::testing::SecretSession second_keychain;
  AccessibilityBus second_access;  // on the second Mac's session
  ASSERT_TRUE(second_access.ready()) << "the second accessibility bus did not start";
  XvfbWindow second;
  ASSERT_NO_FATAL_FAILURE(second.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(second.create_vault());
  std::vector<unsigned char> none, form, waiting;
  ASSERT_NO_FATAL_FAILURE(open_connect(second, none));
  ASSERT_EQ(look.check(second, second_access, "second-none", {"Not on Connect", "Add This Mac to an Account\u2026"}), "");
  ASSERT_EQ(XvfbWindow::click(kJoinX, kJoinY), 0);
  ASSERT_TRUE(second.settled(form, &none));
  ASSERT_EQ(look.check(second, second_access, "second-join",
                       {"Add This Mac to an Account",
                        "On a device of the account, choose Add a Device\u2026, then paste its code here.", "Continue"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kCodeX, kCodeY), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "8", code}), 0);
  ASSERT_TRUE(enabled(second_access, "Continue"));
  ASSERT_EQ(XvfbWindow::click(kContinueX, kContinueY), 0);
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] { return fs::exists(second.data() / "connect" / "pending-join.json"); }, kServiceStep))
      << "the second Mac did not ask to join";
  // Its spinner turns while it waits.
  constexpr std::string_view kBothShow = "Both devices show these words.";
  ASSERT_EQ(look.check(second, second_access, "second-waiting", {std::string(kBothShow), "only if they match."}), "");
  waiting = second.screen();
  const std::string second_words = tovrel::testing::names_after(tovrel::testing::accessible_objects(second_access), kBothShow, 2);

  // The first Mac shows the joining Mac within a poll; the hand compares the six words and
  // confirms it.
  first.use();
  std::vector<unsigned char> asked, added;
  constexpr std::string_view kAsks = "asks to join your Tovrel Connect account. Confirm only if the other device shows the same words.";
  ASSERT_EQ(look.check(first, first_access, "first-asked", {std::string(kAsks), "Refuse", "Confirm\u2026"}), "")
      << "nobody asked to join";
  const std::string first_words = tovrel::testing::names_after(tovrel::testing::accessible_objects(first_access), kAsks, 2);
  EXPECT_EQ(std::count(first_words.begin(), first_words.end(), ' '), 5) << "six words: " << first_words;
  ASSERT_EQ(first_words, second_words) << "the two Macs show other words";
  ASSERT_TRUE(enabled(first_access, "Confirm\u2026"));
  ASSERT_TRUE(first.settled(asked));
  ASSERT_EQ(XvfbWindow::click(kConfirmX, kConfirmY), 0);
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(first, asked));
  second.use();
  ASSERT_TRUE(tovrel::testing::eventually([&] { return state_of(second).has_value(); }, kServiceStep))
      << "the second Mac did not join; its screen is in " << look.picture("second-waiting");
  const std::string second_key = state_of(second)->public_key;
  EXPECT_EQ(state_of(second)->account_id, state_of(first)->account_id);
  EXPECT_EQ(look.check(second, second_access, "second-added", {"This Mac Is Added", "It is a device of the Connect account now."}),
            "");
  first.use();
  ASSERT_TRUE(first.settled(added));
  ASSERT_EQ(look.check(first, first_access, "first-added", {"Added", "It is a device of your Connect account now.", "Done"}), "");
  ASSERT_TRUE(enabled(first_access, "Done"));
  ASSERT_EQ(XvfbWindow::click(kDoneX, kDoneY), 0);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return knows(first, second_key, false); }, kServiceStep));

  // The first Mac removes the second.
  std::vector<unsigned char> listed, revoke;
  ASSERT_TRUE(first.settled(listed, &added));
  ASSERT_EQ(look.check(first, first_access, "first-listed", {"Devices", "This Mac", "Revoke\u2026"}), "");
  // The list's task that read the new device may still run: its buttons are grey until it ends.
  ASSERT_TRUE(enabled(first_access, "Revoke\u2026 "));
  ASSERT_TRUE(first.settled(listed));
  ASSERT_EQ(XvfbWindow::click(kRevokeRowX, kRevokeRowY), 0);
  ASSERT_TRUE(first.settled(revoke, &listed));
  ASSERT_EQ(look.check(first, first_access, "first-revoke",
                       {"Revoke ", "It leaves your Connect account and every vault copy at Connect. Its vaults stay on it.",
                        "Revoke\u2026", "Cancel"}),
            "");
  ASSERT_TRUE(enabled(first_access, "Revoke\u2026"));
  ASSERT_EQ(XvfbWindow::click(kRevokeX, kRevokeY), 0);
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(first, revoke));
  std::this_thread::sleep_for(3s);
  look.keep(first, first.screen(), "first-revoked");
  EXPECT_TRUE(tovrel::testing::eventually([&] { return knows(first, second_key, true); }, kServiceStep))
      << "the second Mac was not removed; the list is in " << look.picture("first-listed");

  second.use();
  second.close_window();
  first.use();
  first.close_window();
}

}  // namespace
