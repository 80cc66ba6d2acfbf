// Two Macs in two real windows, each the app tree's `tovrel` under a virtual X server with a
// HOME and a Secret Service of its own, and the account service of the built `tovrel relay`
// in a process of its own on loopback. A hand makes the account on the first Mac and clicks "Add a Device…" and "Copy";
// on the second it clicks "Add This Computer to an Account…", types the code and "Continue"; the
// first then shows the joining Mac, the hand confirms it with the passphrase, and the second
// Mac holds the account. Last the first Mac removes the second. The account files of both
// Macs tell what each believes. At each screen a reader in another process reads the texts
// from the window's accessibility list, as a screen reader would, and the two Macs' six words
// are compared there; the screens are kept as pictures in the test's folder. In a second
// road the first Mac syncs its vault through a store of the account, the second opens it
// from its vault menu with no link, and an item added on the first Mac reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "connect/account_client/state.hpp"
#include "sync/state.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/e2e/connect_windows.hpp"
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
using tovrel::testing::account_of;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::XvfbWindow;

// Where the 1180 by 800 window lays out what the hand clicks on the pages: Settings ›
// Connect and its two first buttons, the signed-in account's "Add a Device…" and the
// second device's revoke button. What a sheet shows is clicked where the window's
// accessibility list places it, as a hand clicks what it sees: a sheet keeps its buttons
// where it settled, which is not the middle of the window once its content changed.
using namespace tovrel::testing::connect_spots;
constexpr int kJoiningJoinX = 854, kJoiningJoinY = 283;
constexpr int kAddDeviceX = 619, kAddDeviceY = 368;
// The name the owner gives the second Mac on its join sheet.
constexpr std::string_view kSecondName = "Bo's laptop";
constexpr int kRevokeRowX = 940, kRevokeRowY = 356;

bool knows(const XvfbWindow& w, const std::string& key, bool removed) {
  auto state = account_of(w);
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

// Two Macs of one account: the first makes it from Settings › Connect and adds the second
// with its code after both show the same words. The account service runs beside them.
struct JoinedMacs {
  explicit JoinedMacs(std::string_view pictures) : look(pictures) {}

  // Starts the service and both windows and joins the second Mac to the first's account.
  void join() {
    ASSERT_TRUE(first_access.ready()) << "the accessibility bus did not start";
    const std::uint16_t port = tovrel::testing::free_port();
    tovrel::testing::HostedService::write_settings(relay_dir.path(), port);
    relay.emplace(relay_dir.path());
    ASSERT_TRUE(relay->started()) << (relay->signal_and_wait(SIGKILL), relay->errors());
    service.emplace("TOVREL_CONNECT_URL", "http://127.0.0.1:" + std::to_string(port));

    // The first Mac makes the account.
    ASSERT_NO_FATAL_FAILURE(first.start(TOVREL_EXE));
    ASSERT_NO_FATAL_FAILURE(first.create_vault());
    std::vector<unsigned char> connect, sheet, words, account, link;
    ASSERT_NO_FATAL_FAILURE(open_connect(first, connect));
    ASSERT_EQ(look.check(first, first_access, "first-none",
                         {"Tovrel Connect", "Not on Connect", "Create a Connect Account\u2026", "Add This Computer to an Account\u2026"}),
              "");
    ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
    ASSERT_TRUE(first.settled(sheet, &connect));
    ASSERT_EQ(look.check(first, first_access, "first-create", {"Create a Connect Account", "Your Name", "Create Account"}), "");
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Your name", kServiceStep, "entry"));
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Create Account"));
    ASSERT_TRUE(tovrel::testing::eventually([&] { return account_of(first).has_value(); }, kServiceStep)) << "no account was made";
    // The sheet of the words replaces the form.
    ASSERT_EQ(look.check(first, first_access, "first-words",
                         {"Save Your Recovery Code", "Shown once. Save it in another password manager.", "Account ID",
                          "Recovery Code", "I Saved It"}),
              "");
    words = first.screen();
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "I Saved It"));
    ASSERT_TRUE(first.settled(account, &words));
    ASSERT_EQ(look.check(first, first_access, "first-account", {"Tovrel Connect", "Devices", "Add a Device\u2026"}), "");
    ASSERT_TRUE(enabled(first_access, "Add a Device\u2026"));
    ASSERT_EQ(XvfbWindow::click(kAddDeviceX, kAddDeviceY), 0);
    // The code's sheet counts down and never settles.
    ASSERT_EQ(look.check(first, first_access, "first-link",
                         {"Add a Device",
                          "On the new device, choose Add This Computer to an Account (on a computer) or scan this code (on the iPhone).",
                          "Expires In", "Waiting for the other device\u2026"}),
              "");
    link = first.screen();
    ASSERT_NE(link, account) << "no code; the screen is in " << look.picture("first-link");
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Copy the code"));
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
    second_keychain.emplace();
    second_access.emplace();  // on the second Mac's session
    ASSERT_TRUE(second_access->ready()) << "the second accessibility bus did not start";
    second.emplace();
    ASSERT_NO_FATAL_FAILURE(second->start(TOVREL_EXE));
    ASSERT_NO_FATAL_FAILURE(second->create_vault());
    std::vector<unsigned char> none, form, waiting;
    ASSERT_NO_FATAL_FAILURE(open_connect(*second, none));
    ASSERT_EQ(look.check(*second, *second_access, "second-none", {"Not on Connect", "Add This Computer to an Account\u2026"}), "");
    ASSERT_EQ(XvfbWindow::click(kJoiningJoinX, kJoiningJoinY), 0);
    ASSERT_TRUE(second->settled(form, &none));
    ASSERT_EQ(look.check(*second, *second_access, "second-join",
                         {"Add This Computer to an Account",
                          "On a device of the account, choose Add a Device\u2026, then paste its code here.", "Code",
                          "This computer", "Continue"}),
              "");
    // The owner names this computer, as on the create sheet: the name field holds the host's
    // name until the hand types over it; then the code goes into its field.
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*second_access, "Computer", kServiceStep, "entry"));
    ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "ctrl+a"}), 0);
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(kSecondName)}), 0);
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*second_access, "tovrel_alk_", kServiceStep, "password text"));
    ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "8", code}), 0);
    look.keep(*second, second->screen(), "second-named");
    ASSERT_TRUE(enabled(*second_access, "Continue"));
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*second_access, "Continue"));
    const bool sent = tovrel::testing::eventually(
        [&] { return fs::exists(second->data() / "connect" / "pending-join.json"); }, kServiceStep);
    look.keep(*second, second->screen(), "second-continued");
    ASSERT_TRUE(sent) << "the second Mac did not ask to join; its screen is in " << look.picture("second-continued");
    // Its spinner turns while it waits.
    constexpr std::string_view kBothShow = "Both devices show these words.";
    ASSERT_EQ(look.check(*second, *second_access, "second-waiting", {std::string(kBothShow), "only if they match."}), "");
    waiting = second->screen();
    const std::string second_words = tovrel::testing::names_after(tovrel::testing::accessible_objects(*second_access), kBothShow, 2);

    // The first Mac shows the joining Mac within a poll; the hand compares the six words and
    // confirms it.
    first.use();
    std::vector<unsigned char> asked;
    constexpr std::string_view kAsks = "asks to join your Tovrel Connect account. Confirm only if the other device shows the same words.";
    ASSERT_EQ(look.check(first, first_access, "first-asked",
                         {"\"" + std::string(kSecondName) + "\" Asks to Join", std::string(kAsks), "Refuse", "Confirm\u2026"}),
              "")
        << "nobody asked to join, or not under the name its owner gave";
    const std::string first_words = tovrel::testing::names_after(tovrel::testing::accessible_objects(first_access), kAsks, 2);
    EXPECT_EQ(std::count(first_words.begin(), first_words.end(), ' '), 5) << "six words: " << first_words;
    ASSERT_EQ(first_words, second_words) << "the two Macs show other words";
    ASSERT_TRUE(enabled(first_access, "Confirm\u2026"));
    ASSERT_TRUE(first.settled(asked));
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Confirm\u2026"));
    ASSERT_NO_FATAL_FAILURE(pass_owner_check(first, asked));
    second->use();
    ASSERT_TRUE(tovrel::testing::eventually([&] { return account_of(*second).has_value(); }, kServiceStep))
        << "the second Mac did not join; its screen is in " << look.picture("second-waiting");
    second_key = account_of(*second)->public_key;
    EXPECT_EQ(account_of(*second)->account_id, account_of(first)->account_id);
    EXPECT_EQ(look.check(*second, *second_access, "second-added", {"This Computer Is Added", "It is a device of the Connect account now."}),
              "");
    first.use();
    ASSERT_TRUE(first.settled(added));
    ASSERT_EQ(look.check(first, first_access, "first-added", {"Added", "It is a device of your Connect account now.", "Done"}), "");
    ASSERT_TRUE(enabled(first_access, "Done"));
    ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Done"));
    ASSERT_TRUE(tovrel::testing::eventually([&] { return knows(first, second_key, false); }, kServiceStep));
  }

  AccessibilityBus first_access;  // on the first Mac's session
  tovrel::testing::ScreenLook look;
  tovrel::testing::TempDir relay_dir;
  std::optional<tovrel::testing::HostedService> relay;
  std::optional<tovrel::testing::ScopedEnv> service;
  XvfbWindow first;
  std::optional<tovrel::testing::SecretSession> second_keychain;
  std::optional<AccessibilityBus> second_access;  // on the second Mac's session
  std::optional<XvfbWindow> second;
  std::string second_key;                // the second Mac's device key, as the first lists it
  std::vector<unsigned char> added;      // the first Mac's "Added" sheet
};

// Whether the windows of these tests can run here; the reason when not.
std::optional<std::string> cannot_run() {
  if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0) return "xvfb-run, xdotool or xclip is not installed";
  if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
    return "no D-Bus session with a Secret Service can start here";
  if (!AccessibilityBus::available()) return "at-spi2-core or python3-pyatspi is not installed";
  return std::nullopt;
}

TEST(ConnectJoinWindow, ASecondMacJoinsAfterTheWordsMatchAndTheFirstRemovesIt) {
  if (const auto reason = cannot_run()) GTEST_SKIP() << *reason;
  JoinedMacs macs("connect-join");
  ASSERT_NO_FATAL_FAILURE(macs.join());
  AccessibilityBus& first_access = macs.first_access;
  tovrel::testing::ScreenLook& look = macs.look;
  XvfbWindow &first = macs.first, &second = *macs.second;
  const std::string& second_key = macs.second_key;
  const std::vector<unsigned char>& added = macs.added;

  // The first Mac removes the second.
  std::vector<unsigned char> listed, revoke;
  ASSERT_TRUE(first.settled(listed, &added));
  ASSERT_EQ(look.check(first, first_access, "first-listed", {"Devices", "This computer", "Revoke\u2026"}), "");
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
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(first_access, "Revoke\u2026", kServiceStep, "push button"));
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

// Settings › Vault of the first Mac, its sync picker and the picker's "Tovrel Connect".
using tovrel::testing::open_connect;

// The sync state of a vault's relay link, once its rounds reached the store.
std::uint64_t remote_version(const XvfbWindow& w, const tovrel::json::Json& link) {
  if (!link.is_object()) return 0;
  auto state = tovrel::sync::state::read(w.data() / "sync" / (link.value("state", "") + ".json"));
  return state && *state ? (*state)->last_remote_version : 0;
}

// The first Mac syncs its vault through a store of the account; the second, a device of the
// same account, finds it under "Use a vault from Tovrel Connect…" and opens it with the
// vault's passphrase, with no link; an item added on the first Mac then reaches the second.
TEST(ConnectJoinWindow, AVaultSyncedThroughTheAccountOnOneMacOpensOnTheOtherAndAnItemAddedThereFollows) {
  if (const auto reason = cannot_run()) GTEST_SKIP() << *reason;
  JoinedMacs macs("connect-sync");
  ASSERT_NO_FATAL_FAILURE(macs.join());
  XvfbWindow &first = macs.first, &second = *macs.second;
  const AccessibilityBus& second_access = *macs.second_access;
  tovrel::testing::ScreenLook& look = macs.look;

  // The first Mac turns Tovrel Connect sync on for its vault.
  first.use();
  std::vector<unsigned char> listed, vault, picker;
  ASSERT_TRUE(first.settled(listed, &macs.added));
  ASSERT_EQ(XvfbWindow::click(kVaultRowX, kVaultRowY), 0);
  ASSERT_TRUE(first.settled(vault, &listed));
  ASSERT_EQ(XvfbWindow::click(kPickerX, kPickerY), 0);
  ASSERT_TRUE(first.settled(picker, &vault));
  look.keep(first, picker, "first-picker");
  ASSERT_EQ(XvfbWindow::click(kConnectEntryX, kConnectEntryY), 0);
  tovrel::json::Json store;
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        store = tovrel::testing::relay_link(first, "Work");
        return store.is_object() && store.value("connect", false) && remote_version(first, store) > 0;
      },
      kServiceStep))
      << "the vault's copy did not reach a store of the account: " << store.dump();
  look.keep(first, first.screen(), "first-synced");
  const std::string team = store.value("team_id", "");

  // The second Mac uses it from the vault menu, with the vault's passphrase.
  second.use();
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Done"));
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::lock_and_unlock(second));
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Vault Work"));
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Use a vault from Tovrel Connect\u2026"));
  ASSERT_EQ(look.check(second, second_access, "second-stores",
                       {"Vaults in Tovrel Connect", "Your vault", "Use This Vault\u2026"}, 90s),
            "");
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Use This Vault\u2026"));
  ASSERT_EQ(look.check(second, second_access, "second-ready",
                       {"Use the passphrase of the vault on the other computer.", "Use this vault"}, 90s),
            "");
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Vault passphrase"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_TRUE(tovrel::testing::click_named(second_access, "Use this vault"));
  tovrel::json::Json copy;
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        copy = tovrel::testing::relay_link(second, "", team);
        return copy.is_object() && remote_version(second, copy) > 0 &&
               second.status() == "Tovrel is running. The vault is unlocked.";
      },
      kServiceStep))
      << "the second Mac lists no synced copy: " << tovrel::testing::registry_of(second).dump();
  EXPECT_TRUE(copy.value("connect", false));
  std::vector<unsigned char> opened;
  ASSERT_TRUE(second.settled(opened));
  look.keep(second, opened, "second-opened");
  const std::uint64_t opened_at = remote_version(second, copy);

  // A key pasted on the first Mac becomes an item there, and the second Mac's copy takes it.
  first.use();
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::lock_and_unlock(first));
  tovrel::testing::ChildProcess clipboard("/usr/bin/xclip", {"-selection", "clipboard", "-quiet"});
  ASSERT_TRUE(clipboard.write("GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a\n"));
  clipboard.close_input();
  ASSERT_TRUE(tovrel::testing::eventually(
      [] {
        return tovrel::testing::run_process("/usr/bin/xclip", {"-selection", "clipboard", "-o"}).out.starts_with("GITHUB_");
      },
      10s));
  std::vector<unsigned char> items, sheet, pasted, added;
  ASSERT_TRUE(first.settled(items));
  for (const auto& [keys, shot, before] : {std::tuple{"ctrl+n", &sheet, &items}, std::tuple{"ctrl+v", &pasted, &sheet},
                                          std::tuple{"ctrl+s", &added, &pasted}}) {
    ASSERT_EQ(XvfbWindow::xdotool({"key", keys}), 0);
    ASSERT_TRUE(first.settled(*shot, before)) << "the screen did not change after " << keys;
  }
  look.keep(first, added, "first-added-item");
  ASSERT_TRUE(tovrel::testing::eventually([&] { return remote_version(second, copy) > opened_at; }, 240s))
      << "the second Mac's copy took no round after the item";

  second.use();
  second.close_window();
  first.use();
  first.close_window();
  EXPECT_EQ(tovrel::testing::items_found(copy.value("path", ""), "GitHub token"), 1u)
      << "the item added on the first Mac is in the second Mac's copy";
}

}  // namespace
