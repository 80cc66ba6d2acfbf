// A Mac's node reached by its public name through the hosted service, with the real
// programs only: the built `tovrel relay` with its tunnel broker, public ingress on port 443
// and ACME listener on port 80 (in a network namespace of the test's own), Debian's pebble as
// the certificate authority, and the app tree's `tovrel` under a virtual X server, clicked as
// a hand does. The owner makes a Connect account, switches Tovrel Connect and Remote Access
// on in Agents; the node registers, gets its name in the node zone and a certificate for it
// from pebble through the relay's ACME listener. The official MCP client then reaches
// https://NAME/mcp through the ingress (the name mapped to loopback in its own name table,
// pebble's root trusted), signs in with OAuth once the owner allows it in Decisions, and
// lists the tools.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "node/acme/pebble_fixture.hpp"
#include "tests/e2e/connect_windows.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/e2e/own_network.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::XvfbWindow;
using tovrel::json::Json;

constexpr std::string_view kZone = "nodes.test";

// Where the 1180 by 800 window lays out Settings › Connect, the two switches of Agents, and
// Decisions with its Allow. The sheets' fields and buttons (the account's, the owner
// check's) are clicked where the window's accessibility list places them: a sheet keeps its
// buttons where it settled, which is not the middle of the window once its content changed.
using namespace tovrel::testing::connect_spots;
constexpr int kAgentsX = 66, kAgentsY = 316;
constexpr int kDecisionsX = 73, kDecisionsY = 282;
constexpr int kSwitchX = 1118, kRemoteAccessY = 175, kConnectY = 300;
constexpr int kAllowX = 1122, kAllowY = 749;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The status of a JSON-RPC initialize at https://NAME/mcp through the ingress, the
// certificate checked against `roots`.
std::string mcp_status(const std::string& name, const fs::path& roots) {
  return tovrel::testing::run_process(
             "/usr/bin/curl",
             {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert", roots.string(), "--resolve",
              name + ":443:127.0.0.1", "-H", "content-type: application/json", "-H",
              "accept: application/json, text/event-stream", "-d",
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})",
              "https://" + name + "/mcp"})
      .out;
}

// The screen once it differs from `before`, a moment later. Spinners and count-downs keep
// some pages from ever settling, so this waits for the change alone.
std::vector<unsigned char> changed_from(const XvfbWindow& w, const std::vector<unsigned char>& before) {
  std::vector<unsigned char> shot;
  if (!tovrel::testing::eventually([&] { return (shot = w.screen()) != before; }, 30s)) return {};
  std::this_thread::sleep_for(1s);
  return w.screen();
}

// The owner check over the window: the passphrase typed, then Confirm.
void confirm_it_is_me(XvfbWindow& w, const tovrel::testing::AccessibilityBus& bus,
                      const std::vector<unsigned char>& before) {
  ASSERT_FALSE(changed_from(w, before).empty()) << "no owner check showed";
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(bus, "Confirm", 60s, "push button"));
}

TEST(ConnectPublicName, AMacsNodeGetsItsNameAndCertificateAndAnMcpClientReachesItThroughTheIngress) {
  if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  if (!tovrel::testing::pebble_installed()) GTEST_SKIP() << "Debian's pebble is not installed";
  if (std::string_view(TOVREL_NODE).empty()) GTEST_SKIP() << "no node program";
  // The switches' places and the node's routes are those of a Mac without Tailscale.
  if (fs::exists("/usr/bin/tailscale") || fs::exists("/usr/local/bin/tailscale"))
    GTEST_SKIP() << "Tailscale is installed here";
  if (!tovrel::testing::own_network()) GTEST_SKIP() << "no network namespace can be made here";
  if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
    GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
  if (!tovrel::testing::AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  tovrel::testing::AccessibilityBus accessibility;
  ASSERT_TRUE(accessibility.ready()) << "the accessibility bus did not start";

  // The hosted service with its tunnel, on the ports a public one has.
  tovrel::testing::TempDir relay_dir;
  const std::uint16_t port = tovrel::testing::free_port();
  std::ofstream(relay_dir.path() / "relay.json")
      << R"({"public_url": "http://127.0.0.1:)" << port << R"(", "listen": "127.0.0.1:)" << port
      << R"(", "tunnel": true, "tunnel_ingress": "127.0.0.1:443", "tunnel_acme": "127.0.0.1:80", "node_zone": ")"
      << kZone << R"(", "accounts_per_day": 100, "accounts_max": 200})";
  tovrel::testing::HostedService relay(relay_dir.path());
  ASSERT_TRUE(relay.started()) << (relay.signal_and_wait(SIGKILL), relay.errors());

  // Pebble checks its http-01 challenges on port 80 of the name, which is the relay's.
  tovrel::testing::TempDir pebble_dir;
  const auto pki = tovrel::testing::TestPki::make("localhost");
  tovrel::testing::Pebble pebble(pebble_dir.path(), 80, pki);
  const fs::path pebble_tls = pebble_dir.path() / "listener-ca.pem";
  std::ofstream(pebble_tls) << pki.ca.pem();

  tovrel::testing::ScopedEnv service("TOVREL_CONNECT_URL", "http://127.0.0.1:" + std::to_string(port));
  tovrel::testing::ScopedEnv zone("TOVREL_CONNECT_NODE_ZONE", std::string(kZone));
  tovrel::testing::ScopedEnv acme("TOVREL_CONNECT_ACME_DIRECTORY", pebble.directory());
  tovrel::testing::ScopedEnv roots("SSL_CERT_FILE", pebble_tls.string());

  XvfbWindow w;
  ASSERT_NO_FATAL_FAILURE(w.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(w.create_vault());

  // Settings › Connect › "Create a Connect Account…".
  std::vector<unsigned char> list, settings, connect, sheet, words;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(kConnectRowX, kConnectRowY), 0);
  ASSERT_TRUE(w.settled(connect, &settings));
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(w.settled(sheet, &connect)) << "no sheet opened";
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "Your name", 60s, "entry"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", "Ada"}), 0);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "Create Account"));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return fs::exists(w.data() / "connect" / "account.json"); }, 30s));
  // The sheet of the words replaces the form.
  words = changed_from(w, sheet);
  ASSERT_FALSE(words.empty());
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(accessibility, "I Saved It"));

  // Agents › Tovrel Connect: the node registers and gets its name in the zone.
  const auto saved = changed_from(w, words);
  ASSERT_FALSE(saved.empty()) << "the words stayed";
  ASSERT_EQ(XvfbWindow::click(kAgentsX, kAgentsY), 0);
  ASSERT_FALSE(changed_from(w, saved).empty()) << "Agents did not open";
  ASSERT_EQ(XvfbWindow::click(kSwitchX, kConnectY), 0);
  const fs::path node_file = w.data() / "desktop-node" / "connect" / "node.json";
  std::string name;
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        const auto text = read_file(node_file);
        const auto parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("public_name")) return false;
        name = parsed["public_name"].get<std::string>();
        return true;
      },
      60s))
      << "the node never registered: " << relay.errors();
  ASSERT_TRUE(name.ends_with("." + std::string(kZone))) << name;

  // Remote Access, after the owner check, opens the node's public route behind that name.
  std::this_thread::sleep_for(1s);
  const auto route_on = w.screen();
  ASSERT_EQ(XvfbWindow::click(kSwitchX, kRemoteAccessY), 0);
  ASSERT_NO_FATAL_FAILURE(confirm_it_is_me(w, accessibility, route_on));

  // The certificate the node got from pebble answers at the ingress by the name.
  const fs::path pebble_root = pebble_dir.path() / "root.pem";
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        const auto root = tovrel::testing::run_process("/usr/bin/curl", {"-sk", "--max-time", "10", pebble.root_url()});
        if (root.exit_status != 0 || root.out.find("BEGIN CERTIFICATE") == std::string::npos) return false;
        std::ofstream(pebble_root) << root.out;
        return true;
      },
      30s));
  // Unsigned, the node asks for its OAuth (401). The ingress takes 30 new connections a
  // minute from one address: one try every 3 s.
  std::string status;
  const auto reached = [&] {
    for (int tries = 0; tries < 40; ++tries) {
      if ((status = mcp_status(name, pebble_root)) == "401") return true;
      std::this_thread::sleep_for(3s);
    }
    return false;
  };
  if (!reached()) {
    w.keep_screen("public-name");
    const std::string log = read_file(pebble_dir.path() / "pebble.log");
    // curl's own word for the last try: refused, reset, a handshake or a certificate fault.
    const auto verbose = tovrel::testing::run_process(
        "/usr/bin/curl", {"-sSv", "-o", "/dev/null", "--max-time", "10", "--cacert", pebble_root.string(), "--resolve",
                          name + ":443:127.0.0.1", "https://" + name + "/mcp"});
    std::string app_log;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(w.home() / ".local" / "state" / "tovrel" / "logs", ec)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = read_file(entry.path());
      app_log += "\n== " + entry.path().filename().string() + "\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    FAIL() << "GET https://" << name << "/mcp through the ingress gave " << status << "; the screen is in "
           << (fs::temp_directory_path() / "tovrel-public-name.png") << "; pebble's log ends with "
           << log.substr(log.size() > 1500 ? log.size() - 1500 : 0) << "\ncurl: " << verbose.err
           << "\nthe node's file: " << read_file(node_file) << "\nthe app's logs:" << app_log << "\nthe service: " << (relay.signal_and_wait(SIGTERM), relay.errors());
  }

  // The MCP client by the name: https on port 443, its name table in a mount namespace.
  const fs::path hosts = pebble_dir.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << name << "\n";
  const std::string script = TOVREL_E2E_SOURCE_DIR "/mcp/public_name_sdk.mjs";
  tovrel::testing::ChildProcess sdk(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$1\" \"$2\"", hosts.string(), TOVREL_NODE,
       script},
      {{"TOVREL_MCP_URL", "https://" + name + "/mcp"},
       {"TOVREL_MCP_CLIENT_DIR", TOVREL_MCP_CLIENT_DIR},
       {"NODE_EXTRA_CA_CERTS", pebble_root.string()}});
  const auto waiting = sdk.read_line(60s);
  ASSERT_EQ(waiting, "waiting") << sdk.error_output();

  // The owner allows the cloud agent in Decisions.
  const auto before_decisions = w.screen();
  ASSERT_EQ(XvfbWindow::click(kDecisionsX, kDecisionsY), 0);
  const auto allow = changed_from(w, before_decisions);
  ASSERT_FALSE(allow.empty()) << "Decisions did not open";
  ASSERT_EQ(XvfbWindow::click(kAllowX, kAllowY), 0);
  ASSERT_NO_FATAL_FAILURE(confirm_it_is_me(w, accessibility, allow));

  const auto line = sdk.read_line(120s);
  ASSERT_EQ(sdk.wait(30s), 0) << sdk.error_output();
  ASSERT_TRUE(line);
  const auto seen = Json::parse(*line);
  EXPECT_EQ(seen["authorization"], "https://" + name);
  EXPECT_EQ(seen["server"], "tovrel-relay");
  EXPECT_EQ(seen["tools"], Json::array({"tovrel_list_access", "tovrel_request_run", "tovrel_run_status"}));
  // Closing the window would keep the app open for the cloud agent; Quit ends it.
  w.quit();
}

}  // namespace
