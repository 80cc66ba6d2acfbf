// Remote access through the real window on a temporary HOME, with the app's own node on the
// in-process relay: the owner switches it on, passes the owner check, and the node starts
// on Funnel; switching it off stops the node. Tailscale is a scripted command line.
#include "app/desktop/node_host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/bouncer_fixture.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "vault/devices/cloud_device_records.hpp"
#include "node/embedded/embedded.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "tests/support/owner_check_driver.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;

// Drives the app's window against a real node object. The fixture shares the node with the host,
// so a test can compare what the app reports with the node's own state.
class RemoteAccessSwitch : public bouncer_testing::BouncerPages {
 protected:
  void SetUp() override {
    open_vault();
    node::NodeOptions options;
    options.dir = h.home() / "node";
    options.backend = std::make_shared<tovrel_relay::embedded::EmbeddedRelay>();
    options.keys = std::make_shared<node::master_key::NoKeychain>();
    options.tailscale = tailscale_;
    node_ = std::make_shared<node::Node>(std::move(options));
    // The host gets the same node that the tests query. Both app fields then point at this one
    // host, so they cannot disagree about the node.
    h.app().node_host = std::make_shared<NodeHost>(node_, h.app().owner.session.slot(), h.app().wake());
    h.app().remote_node = h.app().node_host;
    // The page is chosen before the first frame, because toggle() finds the switch only among the
    // elements in the access list.
    h.app().place() = Agents{};
  }
  // Runs after a failed ASSERT in a test too, so the host is stopped before the fixture's members
  // are destroyed.
  void TearDown() override { h.app().node_host->stop(); }

  // The result points into the kit's access list, so callers look the switch up again instead of
  // keeping it across frames. It is null when no such switch is listed.
  const ui::kit::AccessNode* toggle() {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == "Remote Access" && n.role == ui::kit::Role::Toggle) return &n;
    }
    return nullptr;
  }
  // The press is followed by a frame in the tests, which lets the app act on it. False means there
  // was no switch to press.
  bool press_toggle() {
    const auto* t = toggle();
    if (!t) return false;
    ui::kit::press(t->id);
    return true;
  }
  // Frames with time in between, on the app's clock and the wall's, as background tasks
  // finish on their own threads.
  // The wait is long: a first start makes the relay's store under a full key derivation.
  template <class F>
  bool frames_for(F&& done) {
    // The limit is on the wall clock because the background threads run in real time. Each pass
    // adds 100 ms to the app's clock for at least 20 ms of sleep, so 50 passes give the app five
    // seconds in little more than one.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      h.ui_frame();
      // Checked after the frame, so even a condition that already holds costs one frame, and it
      // sees what that frame drew.
      if (done()) return true;
      h.clocks().advance(100ms);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Kept here as well as in the node's options, so a test can ask whether the route is being
  // served. Its initializer runs before SetUp, which hands it to the node.
  std::shared_ptr<node::testing::ScriptedTailscale> tailscale_ = std::make_shared<node::testing::ScriptedTailscale>();
  std::shared_ptr<node::Node> node_;
};

TEST_F(RemoteAccessSwitch, TheOwnerTurnsRemoteAccessOnAndOffAndTheNodeFollows) {
  // The switch can be missing or disabled at first. The null test must come before the arrow, or
  // an early frame would dereference null.
  ASSERT_TRUE(frames_for([&] { return toggle() && toggle()->enabled; })) << "the first report arrives";
  EXPECT_FALSE(node_->is_running());

  ASSERT_TRUE(press_toggle());
  h.ui_frames(1);
  ASSERT_TRUE(h.app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  EXPECT_EQ(h.app().status_text, "Remote access is on. Give a remote agent the MCP address.");
  // The status text is already set while the node is still starting, so its running state has to
  // be waited for.
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  EXPECT_TRUE(tailscale_->serving());
  // The app's copy of the state can trail the node itself, so it gets its own wait before the
  // address is read from it.
  ASSERT_TRUE(frames_for([&] { return h.app().remote_state.running; }))
      << h.app().node_host->last_failure().value_or("");
  EXPECT_EQ(h.app().remote_state.funnel_address, "https://mac.tail1.ts.net:8443/mcp");

  ASSERT_TRUE(press_toggle());
  // Switching off is checked after a single frame with no owner check and no wait, unlike
  // switching on.
  h.ui_frames(1);
  EXPECT_EQ(h.app().status_text, "Remote access is off. No remote agent reaches this Mac.");
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving());
  // Twenty passes give two seconds of app time, a chance for a late task to start the node again.
  // frames_for would not do, since it returns as soon as its condition holds.
  for (int i = 0; i < 20; ++i) {
    h.ui_frame();
    h.clocks().advance(100ms);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(node_->is_running()) << "an off switch keeps the node stopped";
}

TEST_F(RemoteAccessSwitch, LockingTheVaultStopsTheNode) {
  // Writes the setting straight into the vault, so the node starts without the switch or the owner
  // check.
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  h.app().lock_vault();
  // The stop runs as a background task: the run goes first, then the Funnel route.
  EXPECT_TRUE(frames_for([&] { return !node_->is_running() && !tailscale_->serving(); }));
}

// An MCP client that walks the node's authorization flow over HTTP; its request on the node.
std::optional<node::backend::PendingConnect> client_asks(node::Node& node, const std::string& name) {
  // The port is taken from the running node, so callers wait for is_running() before they come
  // here.
  std::uint16_t port = 0;
  node.shared()->with_node([&](node::backend::RunningNode& n, const std::string&) { port = n.node_addr().port(); });
  const auto url = *http::parse_destination("http://127.0.0.1:" + std::to_string(port));
  auto send = [&](http::HttpMethod method, std::string path, std::string body) {
    http::HttpRequest request;
    request.method = method;
    request.path = std::move(path);
    // An empty text attaches no body at all, which is what the GET below needs.
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    return http::send_with(url, request, std::chrono::steady_clock::now() + 10s, nullptr);
  };
  const json::Json registration = {{"client_name", name}, {"redirect_uris", {"https://app.example/cb"}}};
  auto registered = send(http::HttpMethod::Post, "/oauth/register", registration.dump());
  if (!registered) return std::nullopt;
  const auto client = json::Json::parse(registered->body.view())["client_id"].get<std::string>();
  // An S256 challenge is 32 hash bytes in unpadded base64url, which makes 43 characters. The flow
  // stops before a token is asked for, so no verifier has to match it.
  if (!send(http::HttpMethod::Get,
            "/oauth/authorize?response_type=code&code_challenge_method=S256&code_challenge=" + std::string(43, 'A') +
                "&client_id=" + client,
            "")) {
    return std::nullopt;
  }
  // Polls up to 100 times with 20 ms between, about two seconds. Matching on the client id keeps
  // another client's waiting request from being returned.
  for (int i = 0; i < 100; ++i) {
    node.shared()->poll_connects();
    for (auto& waiting : node.pending_connects()) {
      if (waiting.client_id == client) return waiting;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST_F(RemoteAccessSwitch, TheOwnerAllowsAConnectRequestAfterTheOwnerCheckAndDeniesAnotherAtOnce) {
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");

  const auto request = client_asks(*node_, "Claude");
  ASSERT_TRUE(request);
  // Asking only opens the owner dialog; the connection is reported after the passphrase is
  // confirmed.
  h.app().ask_allow_connect(*request);
  h.ui_frames(1);
  ASSERT_TRUE(h.app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  EXPECT_EQ(h.app().status_text,
            "Claude is connected to this Mac. It sees no credential until you choose some in Agents.");
  h.app().session().with_vault([&](vault::Vault& v) { EXPECT_EQ(v.cloud_agents()->size(), 1u); });

  const auto other = client_asks(*node_, "Cursor");
  ASSERT_TRUE(other);
  // Denying takes effect within the call: no frame is drawn and no owner check is passed before
  // the result is read.
  h.app().deny_connect(other->id);
  EXPECT_EQ(h.app().status_text, "The connection is denied. Nothing was made.");
  // Empty means the allowed request has left the list as well as the denied one.
  EXPECT_TRUE(node_->pending_connects().empty());

  std::int64_t agent = 0;
  // The denied client made no agent, so the first entry is the allowed one. Disconnecting takes
  // this agent id from the vault, not the id of the connect request.
  h.app().session().with_vault([&](vault::Vault& v) { agent = v.cloud_agents()->front().id; });
  h.app().disconnect_remote_agent(agent);
  EXPECT_EQ(h.app().status_text, "The remote agent is disconnected. Its token stops working.");
}

}  // namespace
}  // namespace tovrel::desktop
