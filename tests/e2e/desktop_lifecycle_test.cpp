// The window with the helper programs of its own app tree, under a virtual X server, in a
// session as a desktop gives it: a session bus with a Secret Service (gnome-keyring) that
// keeps the stored policies, and a logind stand-in on a private bus passed as the system
// bus. The owner picks the policies in Settings; the Keychain helper stores them, the
// lifecycle helper's event stream locks the vault at a session lock, and a copied code is
// on the X clipboard until its time is up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "tests/e2e/desktop_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::ChildProcess;
using tovrel::testing::DesktopSession;
using tovrel::testing::installed_tree;
using tovrel::testing::eventually;
using tovrel::testing::run_process;
using tovrel::testing::ScopedEnv;
using tovrel::testing::XvfbWindow;

constexpr const char* kAutoLock = "com.ostrun.tovrel.auto-lock";
constexpr const char* kOwnerPolicy = "com.ostrun.tovrel.owner-policy";
constexpr const char* kLockedStatus = "Tovrel is running. The vault is locked.";

class DesktopLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (!DesktopSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or python3-dbus is not installed";
    session_.emplace(w_.home());
    ASSERT_TRUE(session_->ready()) << "the session bus, the keyring or the logind stand-in did not start";
    ASSERT_NO_FATAL_FAILURE(w_.start(installed_tree(w_.home())));
    ASSERT_NO_FATAL_FAILURE(w_.create_vault());
  }

  // Opens Settings on its Security section.
  void open_security() {
    std::vector<unsigned char> before, settings, security;
    ASSERT_TRUE(w_.settled(before));
    ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
    ASSERT_TRUE(w_.settled(settings, &before)) << "Ctrl+, changed nothing";
    ASSERT_EQ(XvfbWindow::click(kSecurityRowX, kSecurityRowY), 0);
    const bool shown = w_.settled(security, &settings);
    w_.write_png(shown ? security : settings, fs::temp_directory_path() / "tovrel-lifecycle-security.png");
    ASSERT_TRUE(shown) << "the Security section did not show";
  }

  // Opens the picker at a point and chooses its entry `index` by keyboard: the first Tab
  // takes the focus into the open list, each further one to the next entry.
  void choose(int x, int y, int index) {
    std::vector<unsigned char> before, open;
    ASSERT_TRUE(w_.settled(before));
    ASSERT_EQ(XvfbWindow::click(x, y), 0);
    const bool opened = w_.settled(open, &before);
    w_.write_png(opened ? open : before, fs::temp_directory_path() / "tovrel-lifecycle-picker.png");
    ASSERT_TRUE(opened) << "the picker did not open";
    for (int i = 0; i <= index; ++i) ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Tab"}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
  }

  // One owner-socket request of the command line, answered once the window has its answer.
  std::future<tovrel::json::Json> ask(const std::string& command) {
    std::string line = "{\"v\":1," + (token_.empty() ? std::string() : "\"session\":\"" + token_ + "\",") +
                       "\"command\":" + command + "}";
    const fs::path socket = w_.data() / "owner.sock";
    return std::async(std::launch::async, [socket, line] {
      const std::string answer = tovrel::testing::ask_line(socket, line);
      auto parsed = tovrel::json::Json::parse(answer, nullptr, false);
      return parsed.is_discarded() ? tovrel::json::Json(answer) : parsed;
    });
  }

  // The owner types the passphrase into the owner check that the window opened; a check
  // opened from a picker has its field clicked first, one the command line opened has the
  // focus in its field already.
  void confirm_owner_check(std::optional<int> field_y = std::nullopt) {
    std::this_thread::sleep_for(1500ms);
    keep_screen("owner-check");
    if (field_y) {
      ASSERT_EQ(XvfbWindow::click(kPassphraseX, *field_y), 0);
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
  }

  // The answer once the window gave it; a request still waiting is ended by closing the
  // window, so the test does not wait on it for good.
  std::optional<tovrel::json::Json> answer_of(std::future<tovrel::json::Json>& pending) {
    if (pending.wait_for(30s) == std::future_status::ready) return pending.get();
    keep_screen("no-answer");
    w_.close_window();
    return std::nullopt;
  }

  // The X clipboard's text, as another program reads it; empty when nothing holds it.
  static std::string clipboard() {
    return run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).out;
  }

  void keep_screen(const std::string& name) {
    std::vector<unsigned char> shot;
    (void)w_.settled(shot, nullptr, 5s);
    w_.write_png(shot, fs::temp_directory_path() / ("tovrel-lifecycle-" + name + ".png"));
  }

  // Where the window, 1180 by 800 points, lays out the Security row of the section list,
  // the two pickers of its section, and the passphrase field of an owner check whose
  // sentence takes two lines.
  static constexpr int kSecurityRowX = 366, kSecurityRowY = 145;
  static constexpr int kFrequencyX = 888, kFrequencyY = 331;
  static constexpr int kAutoLockX = 832, kAutoLockY = 455;
  static constexpr int kPassphraseX = 663, kTwoLineCheckFieldY = 402;

  XvfbWindow w_;
  std::optional<DesktopSession> session_;
  std::string token_;
};

TEST_F(DesktopLifecycle, TheSessionPolicyIsStoredAndASessionLockLocksTheVault) {
  ASSERT_NO_FATAL_FAILURE(open_security());
  EXPECT_EQ(DesktopSession::stored(kAutoLock, "inactivity-v1"), "") << "a policy was stored before the owner chose one";
  // "Never" is in force; "When the computer locks or sleeps" is the fifth choice.
  ASSERT_NO_FATAL_FAILURE(choose(kAutoLockX, kAutoLockY, 4));
  const bool saved = eventually(
      [] { return DesktopSession::stored(kAutoLock, "inactivity-v1").find("\"session\"") != std::string::npos; }, 20s);
  if (!saved) keep_screen("auto-lock");
  ASSERT_TRUE(saved) << DesktopSession::stored(kAutoLock, "inactivity-v1");
  // The stored value is in force once the helper read it back; no input reaches the window now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w_.status(), "Tovrel is running. The vault is unlocked.");
  ASSERT_EQ(DesktopSession::session_call("Lock"), 0);
  EXPECT_TRUE(eventually([&] { return w_.status() == kLockedStatus; }, 10s)) << w_.status();
  w_.close_window();
}

TEST_F(DesktopLifecycle, AScreenLockerThatLocksByItselfLocksTheVaultToo) {
  ASSERT_NO_FATAL_FAILURE(open_security());
  ASSERT_NO_FATAL_FAILURE(choose(kAutoLockX, kAutoLockY, 4));
  ASSERT_TRUE(eventually(
      [] { return DesktopSession::stored(kAutoLock, "inactivity-v1").find("\"session\"") != std::string::npos; }, 20s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(DesktopSession::session_call("SetLockedHint", {"b", "true"}), 0);
  EXPECT_TRUE(eventually([&] { return w_.status() == kLockedStatus; }, 10s)) << w_.status();
  w_.close_window();
}

// The shortest timed policy, as an owner who walks away meets it: 15 minutes with no input to
// the window or the X server. Its own fixture name, so that the test command can start it
// first and give it its own time limit.
class DesktopLifecycleTimed : public DesktopLifecycle {};

TEST_F(DesktopLifecycleTimed, FifteenMinutesWithoutInputLockTheVaultAndNotBefore) {
  ASSERT_NO_FATAL_FAILURE(open_security());
  // "15 minutes" is the second choice; the Return that picks it is the owner's last input.
  ASSERT_NO_FATAL_FAILURE(choose(kAutoLockX, kAutoLockY, 1));
  const auto last_input = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [] { return DesktopSession::stored(kAutoLock, "inactivity-v1").find("\"15m\"") != std::string::npos; }, 20s))
      << DesktopSession::stored(kAutoLock, "inactivity-v1");
  // Half a minute before the limit the vault is still open, although nothing happened for
  // fourteen and a half minutes; the command line's status asks over the socket, which is
  // no input to the window.
  std::this_thread::sleep_until(last_input + 870s);
  EXPECT_EQ(w_.status(), "Tovrel is running. The vault is unlocked.");
  EXPECT_TRUE(eventually([&] { return w_.status() == kLockedStatus; }, 90s, 1s)) << w_.status();
  w_.close_window();
}

TEST_F(DesktopLifecycle, WithNeverASessionLockLeavesTheVaultOpen) {
  std::this_thread::sleep_for(2s);  // the stored policy (none: Never) has been read
  ASSERT_EQ(DesktopSession::session_call("Lock"), 0);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(w_.status(), "Tovrel is running. The vault is unlocked.");
  w_.close_window();
}

TEST_F(DesktopLifecycle, TheOwnerCheckFrequencyIsSavedAfterTheOwnerCheck) {
  ASSERT_NO_FATAL_FAILURE(open_security());
  // "Every time" is in force; "1 minute" is the second choice, and the change asks the owner.
  ASSERT_NO_FATAL_FAILURE(choose(kFrequencyX, kFrequencyY, 1));
  ASSERT_NO_FATAL_FAILURE(confirm_owner_check(kTwoLineCheckFieldY));
  const bool saved = eventually(
      [] { return DesktopSession::stored(kOwnerPolicy, "frequency-v1").find("\"1m\"") != std::string::npos; }, 20s);
  if (!saved) keep_screen("frequency");
  EXPECT_TRUE(saved) << DesktopSession::stored(kOwnerPolicy, "frequency-v1");
  w_.close_window();
}

TEST_F(DesktopLifecycle, ACopiedCodeIsOnTheXClipboardUntilItsTimeIsUp) {
  auto login = ask(R"({"cmd":"login"})");
  ASSERT_NO_FATAL_FAILURE(confirm_owner_check());
  const auto session = answer_of(login);
  ASSERT_TRUE(session) << "the login got no answer";
  ASSERT_EQ(session->value("ok", false), true) << session->dump();
  token_ = (*session)["data"]["token"].get<std::string>();
  const auto added = ask(R"({"cmd":"item_add","item":{"name":"Mail","kind":"custom","field_name":"api_secret",)"
                         R"("secret":"s3cret","details":[{"label":"One-time password",)"
                         R"("value":"otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP","hidden":true}]}})").get();
  ASSERT_EQ(added.value("ok", false), true) << added.dump();

  auto copy = ask(R"({"cmd":"code","item":"Mail","copy":true})");
  ASSERT_NO_FATAL_FAILURE(confirm_owner_check());
  const auto copied = answer_of(copy);
  ASSERT_TRUE(copied) << "the copy got no answer";
  ASSERT_EQ(copied->value("ok", false), true) << copied->dump();
  EXPECT_EQ((*copied)["data"]["copied"], true);
  const auto seconds = (*copied)["data"]["seconds_left"].get<std::uint64_t>();
  const std::string code = clipboard();
  EXPECT_EQ(code.size(), 6u) << code;
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}).out,
            "secret");
  // Taken back after its time, with no input to the window.
  const auto deadline = std::chrono::seconds(seconds + 5);
  EXPECT_TRUE(eventually([] { return clipboard().empty(); }, deadline)) << clipboard();
  w_.close_window();
}

}  // namespace
