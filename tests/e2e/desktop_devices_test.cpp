// The Devices page of the real window, started from an app tree under a virtual X server:
// the owner opens Settings > Devices, adds an iPhone through "Add an iPhone or a Mac…"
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

#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::run_process;
using tovrel::testing::XvfbWindow;

const fs::path kPython = "/usr/bin/python3";
const fs::path kPhone = fs::path(TOVREL_E2E_DATA_DIR).parent_path() / "phone" / "companion_phone.py";
constexpr const char* kNamespace = "tovrel-phone";

// The programs in an app tree of their own (hard links, no space), the helper included:
// it owns the clipboard the link is copied to.
fs::path installed_tree(const fs::path& root) {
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

std::string clipboard() {
  return run_process("/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
}

// Where the window, 1180 by 800 points, lays out what the owner clicks (the layout the
// headless page test presses).
constexpr int kDevicesRowX = 366, kDevicesRowY = 199;
constexpr int kAddX = 646, kAddY = 482;
constexpr int kCopyX = 776, kCopyY = 479;
constexpr int kDoneX = 781, kDoneY = 455;
constexpr int kRevokeRowX = 783, kRevokeRowY = 439;
constexpr int kRevokeX = 685, kRevokeY = 445;

// A click on the settled screen, as a hand clicks what it sees. A click that opens or closes
// something is done once the screen changed and settled again: under load a fixed pause may
// end before the page drew, and the next click then meets nothing.
void click(const XvfbWindow& w, int x, int y, bool changes = true) {
  std::vector<unsigned char> before, after;
  ASSERT_TRUE(w.settled(before));
  ASSERT_EQ(XvfbWindow::click(x, y), 0);
  if (changes) {
    ASSERT_TRUE(w.settled(after, &before)) << "the click at " << x << ", " << y << " changed nothing";
  } else {
    std::this_thread::sleep_for(400ms);
  }
}

void type_passphrase() {
  // The phone's request reaches the window, its check opens and the field takes the focus.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
}

TEST(DesktopDevices, TheOwnerAddsAnIPhoneThroughTheSheetSeesItListedAndRevokesIt) {
  if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xvfb-run, xdotool or xclip is missing";
  if (run_process(kPython, {"-c", "import cryptography"}).exit_status != 0) GTEST_SKIP() << "python3-cryptography is missing";
  PhoneNetwork network;
  if (::geteuid() != 0 || !network.up()) GTEST_SKIP() << "no network namespace can be made for the phone";

  XvfbWindow w;
  const fs::path tovrel = installed_tree(w.home());
  ASSERT_NO_FATAL_FAILURE(w.start(tovrel));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());
  std::vector<unsigned char> shot, before;
  ASSERT_TRUE(w.settled(shot));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  before = shot;
  ASSERT_TRUE(w.settled(shot, &before)) << "Ctrl+, changed nothing";
  ASSERT_NO_FATAL_FAILURE(click(w, kDevicesRowX, kDevicesRowY));
  ASSERT_NO_FATAL_FAILURE(click(w, kAddX, kAddY));
  ASSERT_NO_FATAL_FAILURE(click(w, kCopyX, kCopyY, false));
  std::string link;
  ASSERT_TRUE(tovrel::testing::eventually([&] { return (link = clipboard()).find("&s=") != std::string::npos; }, 10s))
      << "no link was copied";

  const std::string state = (w.home() / "phone.json").string();
  auto accepted = phone({"pair", state}, link);
  ASSERT_EQ(accepted["status"], 200) << accepted;
  ASSERT_NO_FATAL_FAILURE(type_passphrase());
  ASSERT_TRUE(tovrel::testing::eventually([&] { return phone({"poll", state})["body"]["state"] == "paired"; }, 20s));
  ASSERT_TRUE(w.settled(shot));
  ASSERT_NO_FATAL_FAILURE(click(w, kDoneX, kDoneY));
  ASSERT_TRUE(w.settled(shot));
  const fs::path listed = fs::temp_directory_path() / "tovrel-devices-listed.png";
  w.write_png(shot, listed);
  EXPECT_EQ(phone({"get", state, "/v1/status"})["status"], 200);

  ASSERT_NO_FATAL_FAILURE(click(w, kRevokeRowX, kRevokeRowY));
  ASSERT_NO_FATAL_FAILURE(click(w, kRevokeX, kRevokeY));
  ASSERT_NO_FATAL_FAILURE(type_passphrase());
  ASSERT_TRUE(tovrel::testing::eventually([&] { return phone({"get", state, "/v1/status"})["status"] == 401; }, 20s))
      << "the iPhone still reaches the Mac; the listed page is in " << listed;
  w.close_window();
}

}  // namespace
