// The whole browser road with a real browser: Debian's Chromium, headless, with a test
// extension loaded unpacked, finds tovrel-browser-host through the native-messaging
// manifest that Tovrel writes for it, and the running app (the built program under a
// virtual X server) answers the extension through its browser socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "browser/install.hpp"
#include "common/json.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_app.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

using testing::kAppMacOs;
const fs::path kChromium = "/usr/lib/chromium/chromium";  // what /usr/bin/chromium starts
const fs::path kExtension = fs::path(TOVREL_E2E_DATA_DIR) / "browser-extension";

// The answer the extension logged for `cmd`: its console line reads
// `"tovrel-test-answer <cmd> <json>", source: …`.
std::optional<Json> logged_answer(const std::string& log, const std::string& cmd) {
  const std::string marker = "tovrel-test-answer " + cmd + " ";
  const auto at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + marker.size();
  const auto end = log.find("\", source:", begin);
  if (end == std::string::npos) return std::nullopt;
  auto parsed = json::parse_strict(log.substr(begin, end - begin));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

TEST(BrowserChromium, TheExtensionsStatusReachesTheRunningAppAndComesBack) {
  if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (scripts/bootstrap.sh installs it)";
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempHome home;
  const fs::path data = home.path() / ".local" / "share" / "tovrel";
  testing::ScopedEnv no_owner_socket("TOVREL_OWNER_SOCKET", std::nullopt);
  testing::ScopedEnv no_browser_socket("TOVREL_BROWSER_SOCKET", std::nullopt);
  testing::ScopedEnv no_broker_socket("TOVREL_BROKER_SOCKET", std::nullopt);
  // As in the window test: the software GL driver's allocations are not the app's leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv no_driver_leaks("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");

  testing::XvfbApp app(kAppMacOs / "tovrel", "-screen 0 1280x1024x24", home.path() / "display");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "browser.sock"); }, 60s))
      << "the browser socket did not appear";

  // The manifest the settings' Connect button writes, for Chromium's folder in this HOME.
  const auto* chromium = browser::install::find("chromium");
  ASSERT_NE(chromium, nullptr);
  const auto written = browser::install::connect(home.path(), *chromium, kAppMacOs / "tovrel-browser-host");
  ASSERT_TRUE(written) << written.error().message;

  std::vector<std::string> args = {
      kChromium.string(), "--headless=new", "--user-data-dir=" + (home.path() / ".config/chromium").string(),
      "--load-extension=" + kExtension.string(), "--disable-extensions-except=" + kExtension.string(),
      "--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
      "--disable-component-update", "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr",
      "--log-level=0", "about:blank"};
  // Chromium refuses its sandbox to root; only this test lets it run without one.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // A session of its own, so that ending it reaches every Chromium process.
  testing::ChildProcess browser("/usr/bin/setsid", args);
  std::string log;
  const bool done = testing::eventually(
      [&] {
        log += browser.error_output().substr(log.size());
        return log.find("tovrel-test-done") != std::string::npos;
      },
      90s, 200ms);
  ::kill(-browser.pid(), SIGTERM);
  if (browser.wait(20s) < 0) ::kill(-browser.pid(), SIGKILL);
  ASSERT_TRUE(done) << "the extension did not finish; the browser's log:\n" << log;

  const auto status = logged_answer(log, "status");
  ASSERT_TRUE(status) << log;
  EXPECT_EQ((*status)["ok"], true) << status->dump();
  EXPECT_EQ((*status)["message"], "No vault is open in Tovrel.");
  EXPECT_EQ((*status)["data"]["vault"], "none");
  EXPECT_EQ((*status)["data"]["version"], "0.5.20");

  // The browser check ran the guard on the host's browser: an unpacked extension makes this
  // instance one that other programs may control, and the app names it.
  const auto bypass = logged_answer(log, "bypass_status");
  ASSERT_TRUE(bypass) << log;
  ASSERT_EQ((*bypass)["ok"], true) << bypass->dump();
  const auto& identity = (*bypass)["data"]["identity"];
  ASSERT_TRUE(identity.is_object()) << bypass->dump();
  EXPECT_EQ(identity["bundle_id"], "org.chromium.Chromium");
  const auto& switches = identity["unsafe_switches"];
  EXPECT_NE(std::find(switches.begin(), switches.end(), "load-extension"), switches.end()) << identity.dump();
}

}  // namespace
}  // namespace tovrel
