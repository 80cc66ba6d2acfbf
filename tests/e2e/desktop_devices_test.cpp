// The Devices page of the real window, started from an app tree under a virtual X server:
// the owner opens Settings > Devices, adds an iPhone through "Add an iPhone or a Computer…"
// (the independent Python phone reads the copied link and pairs over the network), confirms
// it with the passphrase, sees it listed, and revokes it. The listener admits no peer of
// this machine, so the phone runs in a network namespace of its own behind a veth pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::accessible_objects;
using tovrel::testing::click_named;
using tovrel::testing::run_process;
using tovrel::testing::SecretSession;
using tovrel::testing::wait_for_texts;
using tovrel::testing::XvfbWindow;

const fs::path kPython = "/usr/bin/python3";
const fs::path kPhone = fs::path(TOVREL_E2E_DATA_DIR).parent_path() / "phone" / "companion_phone.py";
constexpr const char* kNamespace = "tovrel-phone";

// The programs in an app tree of their own (hard links, no space), the helper included:
// it owns the clipboard the link is copied to.
fs::path installed_agent_tree(const fs::path& root) {
  const fs::path macos = root / "prefix" / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (std::string_view tool : {"tovrel", "tovrel-helper", "tovrel-mcp", "tovrel-hook", "tovrel-sandbox"}) {
    const fs::path built = (tool == "tovrel" ? fs::path(TOVREL_BIN_DIR) : fs::path(TOVREL_APP_MACOS_DIR)) / tool;
    if (fs::exists(built)) fs::create_hard_link(built, macos / tool);
  }
  return macos / "tovrel";
}

int ip(std::vector<std::string> args) { return run_process("/usr/sbin/ip", std::move(args)).exit_status; }

// A network namespace for the phone with a veth link to this one; removed again at the end.
class PhoneNetwork {
 public:
  bool up() {
    (void)ip({"netns", "del", kNamespace});
    return ip({"netns", "add", kNamespace}) == 0 &&
           ip({"link", "add", "tvmac0", "type", "veth", "peer", "name", "tvphone0", "netns", kNamespace}) == 0 &&
           ip({"addr", "add", "10.213.0.1/30", "dev", "tvmac0"}) == 0 && ip({"link", "set", "tvmac0", "up"}) == 0 &&
           ip({"-n", kNamespace, "addr", "add", "10.213.0.2/30", "dev", "tvphone0"}) == 0 &&
           ip({"-n", kNamespace, "link", "set", "tvphone0", "up"}) == 0 &&
           ip({"-n", kNamespace, "link", "set", "lo", "up"}) == 0 &&
           ip({"-n", kNamespace, "route", "add", "default", "via", "10.213.0.1"}) == 0;
  }
  ~PhoneNetwork() {
    (void)ip({"link", "del", "tvmac0"});
    (void)ip({"netns", "del", kNamespace});
  }
};

// One step of the phone, run inside its namespace; its JSON answer.
nlohmann::json phone(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> all = {"netns", "exec", kNamespace, kPython.string(), kPhone.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto result = run_process("/usr/sbin/ip", all, input);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Connects from the phone's namespace to this computer's listener port (a new vault's 48620);
// exit status 0 when something accepts.
int reach_listener() {
  return run_process("/usr/sbin/ip", {"netns", "exec", kNamespace, kPython.string(), "-c",
                                      "import socket; socket.create_connection(('10.213.0.1', 48620), 5).close()"})
      .exit_status;
}

std::string clipboard() {
  return run_process("/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
}

// Where the window, 1180 by 800 points, lays out the Devices row of Settings' list; the
// rest is clicked where the window's accessibility list places it, as a hand clicks what
// it sees once it shows.
constexpr int kDevicesRowX = 366, kDevicesRowY = 199;

// Clicks the enabled widget named `name` once it shows; a failure names what was there.
void tap(const AccessibilityBus& bus, std::string_view name) {
  if (click_named(bus, name, 60s)) return;
  std::string shown;
  for (const auto& r : accessible_objects(bus)) shown += " [" + r.name + " | " + r.role + "]";
  FAIL() << "no enabled " << name << " on the screen among" << shown;
}

// Answers the owner check once it is open: the phone's request or the owner's click reaches
// the window in its own time, and a passphrase typed before the field shows is lost.
void pass_owner_check(const AccessibilityBus& bus) {
  ASSERT_EQ(wait_for_texts(bus, {"Confirm that it is you"}, 60s), "") << "no owner check opened";
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
}

TEST(DesktopDevices, TheOwnerAddsAnIPhoneThroughTheSheetSeesItListedAndRevokesIt) {
  if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xvfb-run, xdotool or xclip is missing";
  if (run_process(kPython, {"-c", "import cryptography"}).exit_status != 0) GTEST_SKIP() << "python3-cryptography is missing";
  PhoneNetwork network;
  if (::geteuid() != 0 || !network.up()) GTEST_SKIP() << "no network namespace can be made for the phone";
  if (!SecretSession::available() || !SecretSession::shared()) GTEST_SKIP() << "no D-Bus session can start here";
  if (!AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";

  XvfbWindow w;
  const fs::path tovrel = installed_agent_tree(w.home());
  ASSERT_NO_FATAL_FAILURE(w.start(tovrel));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  std::vector<unsigned char> list, settings;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(kDevicesRowX, kDevicesRowY), 0);
  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Add an iPhone or a Computer\u2026"));
  // The sheet opens no port until the owner turns the listener on.
  ASSERT_EQ(wait_for_texts(accessibility, {"Turn On Listener"}, 60s), "");
  EXPECT_NE(reach_listener(), 0) << "the listener answered before the owner turned it on";
  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Turn On Listener"));
  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Copy"));
  EXPECT_EQ(reach_listener(), 0) << "the probe reaches no listener at all, so its silence before says nothing";
  std::string link;
  ASSERT_TRUE(tovrel::testing::eventually([&] { return (link = clipboard()).find("&s=") != std::string::npos; }, 10s))
      << "no link was copied";

  const std::string state = (w.home() / "phone.json").string();
  auto accepted = phone({"pair", state}, link);
  ASSERT_EQ(accepted["status"], 200) << accepted;
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(accessibility));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return phone({"poll", state})["body"]["state"] == "paired"; }, 60s));
  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Done"));
  std::vector<unsigned char> shot;
  ASSERT_TRUE(w.settled(shot));
  const fs::path listed = fs::temp_directory_path() / "tovrel-devices-listed.png";
  w.write_png(shot, listed);
  EXPECT_EQ(phone({"get", state, "/v1/status"})["status"], 200);

  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Revoke\u2026"));
  // The sheet's "Revoke" lies over the row's "Revoke…", which the same name would find.
  ASSERT_EQ(wait_for_texts(accessibility, {"To use it again, pair it again."}, 60s), "");
  ASSERT_NO_FATAL_FAILURE(tap(accessibility, "Revoke"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(accessibility));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return phone({"get", state, "/v1/status"})["status"] == 401; }, 60s))
      << "the iPhone still reaches the Mac; the listed page is in " << listed;
  w.close_window();
}

}  // namespace
