// Remote access through the real window on a temporary HOME, with the app's own node on the
// in-process relay: the owner switches it on, passes the owner check, and the node starts
// on Funnel; switching it off stops the node. Tailscale is a scripted command line.
#include "app/desktop_app/node_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "tests/support/desktop_node.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/owner_line.hpp"
#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "vault/testing/devices_fixture.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;

// What the Agents page reads of the node's status: remote access is the public route, and
// the relay route comes with its switch, tunnel, name and certificate.
TEST(RemoteAccessReport, TheRelayRouteAndThePublicRouteAreReadFromTheNodeStatus) {
  namespace ap = ui::agents_page;
  using State = node::tunnel::TunnelState::Kind;
  // The first group of fields feeds the node status; running, status and certificate_problem are
  // what the page state must show for it.
  struct Case {
    const char* name;
    bool route_on;
    std::optional<node::tunnel::TunnelState> tunnel;
    node::tunnel::CertState cert;
    bool running;
    std::optional<ap::TunnelStatus> status;
    std::optional<std::string> certificate_problem;
  };
  const node::tunnel::CertState valid{node::tunnel::CertState::Kind::Valid, 1900000000, {}};
  const node::tunnel::CertState missing{node::tunnel::CertState::Kind::Problem, 0, "Tovrel has not asked for it yet"};
  // "relay alone" has a running node with the public route off, so remote access must read as not
  // running. "no tunnel" carries a valid certificate that is not used, because a certificate is
  // reported as part of a tunnel.
  const Case cases[] = {
      {"relay alone", false, node::tunnel::TunnelState{State::Online, {}}, valid, false,
       ap::TunnelStatus{ap::TunnelStatus::Kind::Up, {}}, std::nullopt},
      {"public route", true, node::tunnel::TunnelState{State::Starting, {}}, missing, true,
       ap::TunnelStatus{ap::TunnelStatus::Kind::Starting, {}}, "Tovrel has not asked for it yet"},
      {"lost", true, node::tunnel::TunnelState{State::Failed, "the service refused"}, valid, true,
       ap::TunnelStatus{ap::TunnelStatus::Kind::Lost, "the service refused"}, std::nullopt},
      {"no tunnel", true, std::nullopt, valid, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    node::NodeStatus status;
    // The node and its relay route run in each case, so the results differ just by the public
    // route's switch, the tunnel and the certificate.
    status.running = true;
    status.route_on = c.route_on;
    status.connect.route_on = true;
    status.connect.running = true;
    status.connect.public_name = "n1.nodes.example.net";
    if (c.tunnel) {
      status.connect.tunnel.emplace();
      status.connect.tunnel->state = *c.tunnel;
      status.connect.tunnel->cert = c.cert;
    }
    const ap::RemoteAccessState state = remote_access_state(status, 0);
    EXPECT_EQ(state.running, c.running) << c.name;
    EXPECT_TRUE(state.relay.switched_on) << c.name;
    EXPECT_EQ(state.relay.has_tunnel, c.tunnel.has_value()) << c.name;
    // connect.running is true throughout, so this value follows the presence of the tunnel alone.
    // A lost tunnel therefore still counts as running here, and its trouble shows in the status.
    EXPECT_EQ(state.relay.tunnel_running, c.tunnel.has_value()) << c.name;
    EXPECT_EQ(state.relay.host, "n1.nodes.example.net") << c.name;
    // An assertion that ends the test, because the reads below need the optional to hold a value.
    ASSERT_EQ(state.relay.status.has_value(), c.status.has_value()) << c.name;
    if (c.status) {
      EXPECT_EQ(state.relay.status->kind, c.status->kind) << c.name;
      EXPECT_EQ(state.relay.status->reason, c.status->reason) << c.name;
    }
    EXPECT_EQ(state.relay.certificate_problem, c.certificate_problem) << c.name;
  }
}

// Drives the real window with a node installed in the app and a scripted Tailscale. The GUI runs
// on the test's own thread, so nothing in the window moves unless a test draws frames; background
// tasks are given time between them.
class RemoteAccessSwitch : public bouncer_testing::BouncerPages {
 protected:
  void SetUp() override {
    open_vault();
    // The node is installed into the app after the vault is open and gets the same scripted
    // Tailscale that the tests query, so what they see there is what the node did.
    node_ = testing::install_node(h.app(), h.home() / "node", tailscale_);
    h.app().place() = Agents{};
  }
  // stop() waits for the node, so it is no longer running when the fixture's members go away.
  void TearDown() override { h.app().node_host->stop(); }

  // Returns a pointer into the window's widget list, or null if the page does not show the switch.
  // Tests look it up again after drawing frames instead of keeping it.
  const ui::kit::AccessNode* toggle() {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == "Remote Access" && n.role == ui::kit::Role::Toggle) return &n;
    }
    return nullptr;
  }
  // Presses through the widget's id, without pointer movement; click() below is the way that goes
  // through real pointer input.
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
    // The limit is on the wall clock, while frames see the app's clock. Ten rounds move the app by
    // 1 second, enough for one kNodeCheckEvery, and sleep about 200 ms in all. Sixty app seconds,
    // one kNodeRetryAfter, take 600 rounds or about 12 seconds of sleep, so a retried start also
    // fits.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      h.ui_frame();
      if (done()) return true;
      h.clocks().advance(100ms);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A primary click in the middle of the first widget whose label starts with `label`, as
  // a hand gives it: the pointer moves there, the button goes down and comes up in frames
  // of their own.
  // Frames over half a minute of the app's clock, so timed things (toasts, cached page
  // data) run out.
  void settle() {
    for (int i = 0; i < 30; ++i) {
      h.clocks().advance(1s);
      h.ui_frame();
    }
  }
  // Without prefix the label must match exactly, which matters where one label begins another:
  // "Disconnect" would otherwise also match "Disconnect Claude…". With prefix the first match in
  // list order is taken.
  bool click(std::string_view label, bool prefix = false) {
    const ui::kit::AccessNode* node = nullptr;
    for (const auto& n : ui::kit::access_list()) {
      if (prefix ? n.label.starts_with(label) : n.label == label) {
        node = &n;
        break;
      }
    }
    // The failure lists the labels that were shown, since a missing widget usually means the
    // window is on another page or in another state.
    if (!node) {
      std::string shown;
      for (const auto& n : ui::kit::access_list()) shown += " [" + n.label + "]";
      ADD_FAILURE() << "no widget " << label << " among" << shown;
      return false;
    }
    // The point is copied out before a frame is drawn, because node points into the widget list
    // and is not used after that.
    const ImVec2 at = node->rect.GetCenter();
    h.events().push(ui::kit::InputEvent::pointer_move(at.x, at.y));
    h.ui_frame();
    h.events().push(ui::kit::InputEvent::pointer_button(0, true, at.x, at.y));
    h.ui_frame();
    h.events().push(ui::kit::InputEvent::pointer_button(0, false, at.x, at.y));
    // Two frames after the release let the window handle the click and then draw its outcome, so
    // callers can check texts right away.
    h.ui_frames(2);
    return true;
  }

  // Created with the fixture object, so it exists when SetUp passes it to the node; node_ stays
  // null until then.
  std::shared_ptr<node::testing::ScriptedTailscale> tailscale_ = std::make_shared<node::testing::ScriptedTailscale>();
  std::shared_ptr<node::Node> node_;
};

TEST_F(RemoteAccessSwitch, TheOwnerTurnsRemoteAccessOnAndOffAndTheNodeFollows) {
  // The switch is enabled once a status report has come back from its background task, so the test
  // has to draw frames before it can press.
  ASSERT_TRUE(frames_for([&] { return toggle() && toggle()->enabled; })) << "the first report arrives";
  EXPECT_FALSE(node_->is_running());

  ASSERT_TRUE(press_toggle());
  h.ui_frames(1);
  ASSERT_TRUE(h.app().owner_dialog());
  // The press alone saves nothing: remote access goes on after the passphrase is confirmed, and
  // later frames start the node.
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  EXPECT_EQ(h.app().status_text, "Remote access is on. Give a remote agent the MCP address.");
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  EXPECT_TRUE(tailscale_->serving());
  // This wait is separate from the one for the node, because the page state comes from a status
  // report that is built on a task after the start has ended.
  ASSERT_TRUE(frames_for([&] { return h.app().remote_state.running; }))
      << h.app().node_host->last_failure().value_or("");
  EXPECT_EQ(h.app().remote_state.funnel_address, "https://mac.tail1.ts.net:8443/mcp");

  // Switching off needs no owner check and stops the node within the press, so the checks below
  // need no wait.
  ASSERT_TRUE(press_toggle());
  h.ui_frames(1);
  EXPECT_EQ(h.app().status_text, "Remote access is off. No remote agent reaches this computer.");
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving());
  // Twenty rounds move the app's clock by 2 seconds, past more than one kNodeCheckEvery, so a
  // frame that wrongly wanted the node back would have had its chance to start it.
  for (int i = 0; i < 20; ++i) {
    h.ui_frame();
    h.clocks().advance(100ms);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(node_->is_running()) << "an off switch keeps the node stopped";
}

TEST_F(RemoteAccessSwitch, ClosingTheWindowWhileTheNodeServesKeepsTheAppOpenInTheDock) {
  // The same close request is made before and after the node runs, so the counters show that the
  // node is what makes the difference.
  h.ui_frame(testing::DesktopHarness::FrameInput{.close_requested = true});
  EXPECT_EQ(h.ctx().close_cancels, 0) << "without a node the window closes";
  EXPECT_EQ(h.ctx().minimizes, 0);

  // Writing the setting straight into the vault skips the switch and its owner check. The frame
  // finds it at its next look at the vault and starts the node, as it would for a vault opened
  // with the setting on.
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  h.ui_frame(testing::DesktopHarness::FrameInput{.close_requested = true});
  EXPECT_EQ(h.ctx().close_cancels, 1);
  EXPECT_EQ(h.ctx().minimizes, 1);
  EXPECT_EQ(h.app().status_text, kNodeKeepsAppOpen);
  EXPECT_TRUE(node_->is_running());
}

TEST_F(RemoteAccessSwitch, ClosingTheWindowWhileTheNodeStillStartsKeepsTheAppOpen) {
  tailscale_->hold();  // the start waits on Tailscale's status
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  // starting() turns true when the task is created, which is before the task has reached
  // Tailscale; the next line waits for that point. From there the start is held, so the node
  // cannot come up between the checks.
  ASSERT_TRUE(frames_for([&] { return h.app().node_host->starting(); }));
  tailscale_->wait_for_status();
  EXPECT_FALSE(node_->is_running());
  h.ui_frame(testing::DesktopHarness::FrameInput{.close_requested = true});
  EXPECT_EQ(h.ctx().close_cancels, 1);
  EXPECT_EQ(h.ctx().minimizes, 1);
  EXPECT_EQ(h.app().status_text, kNodeKeepsAppOpen);
  // Letting the status call go shows that the cancelled close did not disturb the start: the node
  // still comes up.
  tailscale_->release();
  EXPECT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
}

// `tovrel agent_add_remote` waits for the owner's check in the window; the window then
// says what was made, and the command line gets the token.
TEST_F(RemoteAccessSwitch, ARemoteAgentAddedFromTheCommandLineIsToldInTheWindow) {
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  const auto ask = [&](const std::string& line) {
    // The question is asked from another thread because the window answers it: asked on this
    // thread, it would block the frames that open the owner's dialog.
    auto reply = std::async(std::launch::async,
                            [path = h.data_dir() / "owner.sock", line] { return testing::ask_line(path, line); });
    // Some commands are answered directly and others open the owner check first, so the wait ends
    // with whichever comes first. wait_for(0s) looks without blocking, which keeps the frames
    // going.
    if (!frames_for([&] { return reply.wait_for(0s) == std::future_status::ready || h.app().owner_dialog(); })) {
      return json::Json();
    }
    if (h.app().owner_dialog()) {
      EXPECT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
    }
    EXPECT_TRUE(frames_for([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return json::Json::parse(reply.get());
  };
  // The login comes first because its token is the session that the next command must carry.
  const auto login = ask(R"({"v":1,"command":{"cmd":"login"}})");
  ASSERT_EQ(login["ok"], true) << login.dump();
  const std::string session = login["data"]["token"];
  const auto added =
      ask(R"({"v":1,"session":")" + session + R"(","command":{"cmd":"agent_add_remote","name":"cloud","days":30}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(h.app().status_text, "cloud is added as a remote agent. The command line got its token.");
}

TEST_F(RemoteAccessSwitch, LockingTheVaultStopsTheNode) {
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");
  // Locking makes the slot unusable, which the frame notices at its next check of the vault; the
  // setting itself stays on.
  h.app().lock_vault();
  // The stop runs as a background task: the run goes first, then the Funnel route.
  EXPECT_TRUE(frames_for([&] { return !node_->is_running() && !tailscale_->serving(); }));
}

// An MCP client that walks the node's authorization flow over HTTP; its request on the node.
std::optional<node::backend::PendingConnect> client_asks(node::Node& node, const std::string& name) {
  // Takes the request as far as the owner's decision and returns it, or nothing if a step fails.
  // The port is read from the running node, so the node must be serving before this is called.
  std::uint16_t port = 0;
  node.shared()->with_node([&](node::backend::RunningNode& n, const std::string&) { port = n.node_addr().port(); });
  const auto url = *http::parse_destination("http://127.0.0.1:" + std::to_string(port));
  auto send = [&](http::HttpMethod method, std::string path, std::string body) {
    http::HttpRequest request;
    request.method = method;
    request.path = std::move(path);
    // The GET passes an empty string and so sends no body at all, rather than an empty JSON one.
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    return http::send_with(url, request, std::chrono::steady_clock::now() + 10s, nullptr);
  };
  const json::Json registration = {{"client_name", name}, {"redirect_uris", {"https://app.example/cb"}}};
  auto registered = send(http::HttpMethod::Post, "/oauth/register", registration.dump());
  if (!registered) return std::nullopt;
  // The client id given at registration ties the authorization to this client and later picks out
  // its request.
  const auto client = json::Json::parse(registered->body.view())["client_id"].get<std::string>();
  // An S256 challenge is a 32-byte hash in unpadded base64url, which is 43 characters. A made-up
  // one is enough, because the flow stops before a code is exchanged and the verifier would be
  // needed.
  if (!send(http::HttpMethod::Get,
            "/oauth/authorize?response_type=code&code_challenge_method=S256&code_challenge=" + std::string(43, 'A') +
                "&client_id=" + client,
            "")) {
    return std::nullopt;
  }
  // Up to 100 looks 20 ms apart give the request about 2 seconds to appear. Matching by client id
  // matters when several wait: the second call must not return the first client's request.
  for (int i = 0; i < 100; ++i) {
    node.shared()->poll_connects();
    for (auto& waiting : node.pending_connects()) {
      if (waiting.client_id == client) return waiting;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST_F(RemoteAccessSwitch, ConnectRequestsAreAnsweredOnTheDecisionsPageAndTheAgentIsDisconnectedOnTheAgentsPage) {
  h.app().session().with_vault([&](vault::Vault& v) {
    ASSERT_TRUE(v.update_cloud_node(vault::cloud::NodeInt::RouteOn, 1));
  });
  ASSERT_TRUE(frames_for([&] { return node_->is_running(); })) << h.app().node_host->last_failure().value_or("");

  const auto request = client_asks(*node_, "Claude");
  ASSERT_TRUE(request);
  const auto other = client_asks(*node_, "Cursor");
  ASSERT_TRUE(other);
  h.app().place() = Decisions{};
  h.ui_frames(2);
  // Both requests were made before the page opened, so one can be allowed and the other denied,
  // and the count covers both.
  EXPECT_TRUE(h.find("Decisions, 2 waiting")) << "the sidebar counts the connect requests that wait";
  ASSERT_TRUE(click("Claude wants to connect", true));
  ASSERT_TRUE(click("Allow"));
  ASSERT_TRUE(h.app().owner_dialog()) << "allowing asks for the owner check";
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  EXPECT_EQ(h.app().status_text,
            "Claude is connected to this computer. It sees no credential until you choose some in Agents.");
  // One agent, not two: allowing the first request leaves the second one waiting.
  h.app().session().with_vault([&](vault::Vault& v) { EXPECT_EQ(v.cloud_agents()->size(), 1u); });

  settle();  // the toast goes, uncovering the bottom bar
  ASSERT_TRUE(click("Cursor wants to connect", true));
  ASSERT_TRUE(click("Deny"));
  // Denying takes effect within the click, so the list of waiting requests can be checked without
  // drawing frames for a task.
  EXPECT_EQ(h.app().status_text, "The connection is denied. Nothing was made.");
  EXPECT_FALSE(h.app().owner_dialog()) << "denying needs no owner check";
  EXPECT_TRUE(node_->pending_connects().empty());
  EXPECT_FALSE(h.find("Cursor wants to connect"));

  // The new cloud agent is disconnected through the node from its page.
  h.app().place() = Agents{};
  settle();  // the page's data is read again
  ASSERT_TRUE(click("Claude, ", true));
  // The first click opens a confirmation, and the second presses its button, whose shorter label
  // is found by exact match.
  ASSERT_TRUE(click("Disconnect Claude\u2026"));
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_EQ(h.app().status_text, "The remote agent is disconnected. Its token stops working.");
  // The page's message is not enough: the vault is read as well, to show that the agent is gone
  // from it.
  h.app().session().with_vault([&](vault::Vault& v) { EXPECT_TRUE(v.cloud_agents()->empty()); });
}

TEST_F(RemoteAccessSwitch, TheTailnetSwitchOnTheDevicesPageStartsTheRouteAndAHostedDeviceIsRevokedOnTheNode) {
  h.app().ui_state().settings.section = ui::settings::SettingsSection::Devices;
  h.app().place() = Settings{};
  // Both conditions are needed: the switch must be enabled, and the page must have received the
  // node's status.
  ASSERT_TRUE(frames_for([&] {
    const auto* t = h.find("Reachable on Your Tailnet");
    return t && t->enabled && h.app().devices_node().status;
  }));
  ASSERT_TRUE(click("Reachable on Your Tailnet"));
  ASSERT_TRUE(h.app().owner_dialog()) << "the route switch asks for the owner check";
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  // The switch is reported through the status text some frames after the check, so the test waits
  // for it instead of reading it at once.
  ASSERT_TRUE(frames_for([&] { return h.app().status_text == "This computer is reachable on your tailnet."; }))
      << h.app().status_text;
  ASSERT_TRUE(frames_for([&] { return h.find("Copy the address") != nullptr; }))
      << h.app().node_host->last_failure().value_or("");
  ASSERT_TRUE(click("Copy the address"));
  EXPECT_EQ(h.app().status_text, "The address of this computer is copied.");
  EXPECT_TRUE(node_->is_running());
  EXPECT_TRUE(tailscale_->forward(8444));
  // The node runs for this route alone, and the public one must stay closed: a forward on 8444 is
  // expected, and no Funnel.
  EXPECT_FALSE(tailscale_->serving()) << "the tailnet route opens no Funnel";

  // The vault's approvals go through a team on this node, with a paired iPhone.
  const std::string pin = *node_->tailnet_status(h.app().owner.session.slot()).pin;
  h.app().session().with_vault([&](vault::Vault& v) {
    auto m = vault::testing::sample_seat("t_questions1", {vault::trusted_device::MembershipPurpose::Questions});
    m.relay_url = "https://100.101.102.103:8444";
    ASSERT_TRUE(v.add_relay_membership(m));
    ASSERT_TRUE(v.set_membership_trust(m.team_id, pin, {}));
    // The phone is registered first and then tied to the team under relay id 7, which gives the
    // vault a device that the page can match with a hosted team.
    ASSERT_TRUE(v.register_trusted_device("uuid-phone", "Ada's iPhone", vault::trusted_device::TrustedDeviceKind::Iphone,
                                          vault::testing::point_key(9), std::nullopt));
    ASSERT_TRUE(v.set_trusted_device_relay_id("uuid-phone", "t_questions1", 7));
  });
  h.app().devices_check_again();
  // The row shows at once; it is the node's device once the node's next status names the
  // team as hosted here, and only then does its revoke go to the node.
  ASSERT_TRUE(frames_for([&] {
    // The button alone is not enough to wait for. The entry's target decides where a revoke goes,
    // so the click has to wait until the target is the node's device.
    const auto page = ui::devices::live::view(h.app());
    return h.find("Revoke\u2026 Ada's iPhone") != nullptr &&
           std::any_of(page.entries.begin(), page.entries.end(), [](const ui::devices::DeviceEntry& e) {
             return e.name == "Ada's iPhone" && std::holds_alternative<ui::devices::target::NodeDevice>(e.target);
           });
  }));
  ASSERT_TRUE(click("Revoke\u2026 Ada's iPhone"));
  ASSERT_TRUE(click("Revoke"));
  ASSERT_TRUE(h.app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  // The node never made that team: its refusal is shown and the vault keeps the device.
  ASSERT_TRUE(frames_for([&] { return h.find("Try Again Ada's iPhone") != nullptr; })) << h.app().status_text;
  EXPECT_EQ(h.app().status_text, "No such team.");
  // Had the device been removed despite the refusal, the owner would have no row left from which
  // to try again.
  h.app().session().with_vault([&](vault::Vault& v) { EXPECT_EQ(v.trusted_devices()->size(), 1u); });

  // Unlike the public switch, this one asks for the owner check when it goes off as well.
  ASSERT_TRUE(click("Reachable on Your Tailnet"));
  ASSERT_TRUE(testing::confirm_owner_check(h, bouncer_testing::kPassphrase)) << h.app().status_text;
  // No other route is on, so switching this one off must both stop the node and remove its
  // forward.
  EXPECT_TRUE(frames_for([&] { return !node_->is_running() && !tailscale_->forward(8444); }));
}

}  // namespace
}  // namespace tovrel::desktop
