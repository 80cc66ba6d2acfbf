// The agents list's remote-access blocks through the real window on a temporary HOME, with a
// fake remote-access node in place of the one this build does not have: what the blocks
// show of its reports, and what their switches, copy and fixes ask of it.
#include <gtest/gtest.h>

#include <deque>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/ui/agents_page/remote_access.hpp"
#include "platform/opener.hpp"

namespace tovrel::desktop {
namespace {

namespace ap = ui::agents_page;
using namespace std::chrono_literals;

// Plays the remote-access node for the window tests: it hands out queued reports and records what
// it is asked to do. A test installs it in the app, queues a report, draws frames so that the app
// takes it in, then presses a control and reads the counters, the lists or the status text. The
// test and the app hold the same object, so a report queued or an error set between frames takes
// effect at the next call. Reports are the sole source of new node state, so a control that should
// look different needs another report first.
class FakeNode final : public ap::RemoteAccessNode {
 public:
  std::optional<ap::RemoteAccessState> take_report() override {
    if (reports.empty()) return std::nullopt;
    auto r = std::move(reports.front());
    reports.pop_front();
    return r;
  }
  void request_status() override { ++requests; }
  Outcome remote_access_off() override {
    ++offs;
    return answer();
  }
  Outcome set_connect_route(bool on) override {
    routes.push_back(on);
    return answer();
  }
  Outcome use_funnel_port(std::uint16_t port) override {
    ports.push_back(port);
    return answer();
  }
  // Each operation records its call before it asks for this answer, so the lists also hold calls
  // that failed.
  Outcome answer() const {
    if (!error.empty()) return std::unexpected(error);
    return {};
  }

  std::deque<ap::RemoteAccessState> reports;
  int requests = 0, offs = 0;
  std::vector<bool> routes;
  std::vector<std::uint16_t> ports;
  std::string error;  // non-empty: every operation fails with it
};

// A healthy node with its address and no problem. Tests copy it and change single fields, so each
// scene shows just what differs.
ap::RemoteAccessState running(bool relay_on) {
  ap::RemoteAccessState s;
  s.running = true;
  s.tailscale = ap::TailscaleState::Running;
  s.funnel_address = "https://mac.tail.ts.net/mcp";
  s.relay.switched_on = relay_on;
  return s;
}

class RemoteAccessBlocks : public bouncer_testing::BouncerPages {
 protected:
  // No node is installed here, because one test needs the page without it. The others call
  // install() before their first frame.
  void SetUp() override {
    open_vault();
    h.app().place() = Agents{};
  }
  void install() {
    node = std::make_shared<FakeNode>();
    h.app().remote_node = node;
  }
  // The switch of that name, not the block's title.
  bool press_toggle(std::string_view name) {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == name && n.role == ui::kit::Role::Toggle) {
        // Presses by id without the mouse, so it works wherever the switch lies. The test with a
        // hand's click covers position and size.
        ui::kit::press(n.id);
        return true;
      }
    }
    return false;
  }
  // Null when the switch is not drawn. The pointer belongs to the current access list, so fetch it
  // anew after frames.
  const ui::kit::AccessNode* toggle(std::string_view name) {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label == name && n.role == ui::kit::Role::Toggle) return &n;
    }
    return nullptr;
  }

  std::shared_ptr<FakeNode> node;
};

TEST_F(RemoteAccessBlocks, WithoutANodeTheListDrawsNeitherBlock) {
  h.ui_frames(3);
  // Without this, the checks for missing blocks would also pass on an empty window.
  ASSERT_TRUE(h.find("Connect an Agent…"));  // the list is drawn
  EXPECT_FALSE(toggle("Remote Access"));
  EXPECT_FALSE(toggle("Tovrel Connect"));
  EXPECT_FALSE(h.find("Checking Tailscale…"));
}

TEST_F(RemoteAccessBlocks, TheBlocksFollowTheNodesReportsAndAskForOneEveryTenSeconds) {
  install();
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Checking Tailscale…"));
  EXPECT_FALSE(toggle("Remote Access")->enabled);
  // The first frame asks because no report time exists; the second finds the request still open
  // and returns.
  EXPECT_EQ(node->requests, 1);  // asked at once, and only once while it is pending

  node->reports.push_back(running(true));
  h.ui_frames(2);
  EXPECT_FALSE(h.find("Checking Tailscale…"));
  EXPECT_TRUE(h.find("https://mac.tail.ts.net/mcp"));
  EXPECT_TRUE(h.find("No remote agents yet. Give one this address."));
  ASSERT_TRUE(toggle("Tovrel Connect"));
  EXPECT_TRUE(h.find("Connecting…"));  // switched on, no tunnel yet
  // The report closed the request and started the interval, and the clock has not reached its end,
  // so the count stays at 1.
  EXPECT_EQ(node->requests, 1);

  // Moves the clock by one full interval. The age of the report is compared with >=, so exactly
  // reaching it is enough.
  h.clocks().advance(ap::kStatusEvery);
  h.ui_frames(1);
  EXPECT_EQ(node->requests, 2);
}

// One long scene in which order matters: each step starts from the state and the report that the
// step before left behind.
TEST_F(RemoteAccessBlocks, CopySwitchesAndFixesReachTheNode) {
  install();
  auto urls = std::make_shared<platform::FakeOpener>();
  h.app().opener = urls;
  node->reports.push_back(running(false));
  h.ui_frames(3);

  ASSERT_TRUE(h.press("Copy https://mac.tail.ts.net/mcp"));
  h.ui_frames(1);
  EXPECT_EQ(h.app().status_text, "The MCP address is copied. Give it to the remote agent.");

  ASSERT_TRUE(press_toggle("Tovrel Connect"));
  h.ui_frames(1);
  // The report had the relay switched off, so the press asks for true.
  EXPECT_EQ(node->routes, std::vector<bool>{true});

  // Off: the node switches off and the blocks check again until its next report.
  ASSERT_TRUE(press_toggle("Remote Access"));
  h.ui_frames(2);
  EXPECT_EQ(node->offs, 1);
  EXPECT_EQ(h.app().status_text, "Remote access is off. No remote agent reaches this computer.");
  EXPECT_TRUE(h.find("Checking Tailscale…"));

  ap::RemoteAccessState taken = running(false);
  taken.running = false;
  // Port 443 is the one taken and 8443 the one offered; the second gives the fix button its label
  // and is the value the node must receive.
  taken.problem = ap::NodeProblem{ap::NodeProblem::Kind::PortTaken, std::nullopt, 443, 8443, {}};
  node->reports.push_back(taken);
  h.ui_frames(2);
  ASSERT_TRUE(h.find("Another app uses port 443."));
  EXPECT_FALSE(toggle("Remote Access")->enabled);  // it cannot go on before the port is mended
  ASSERT_TRUE(h.press("Use Port 8443"));
  h.ui_frames(1);
  EXPECT_EQ(node->ports, std::vector<std::uint16_t>{8443});
  EXPECT_EQ(h.app().status_text, "Remote access uses port 8443. Give remote agents the new address.");

  ap::RemoteAccessState missing = taken;
  // Replaces the port problem with one that offers no other port, so the block has to swap its fix
  // for the download button.
  missing.problem = ap::NodeProblem{ap::NodeProblem::Kind::TailscaleMissing, std::nullopt, 0, std::nullopt, {}};
  node->reports.push_back(missing);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Get Tailscale…"));
  h.ui_frames(1);
  // Fatal, so that the element below is not read from an empty list.
  ASSERT_EQ(urls->opened.size(), 1u);
  EXPECT_EQ(urls->opened[0], ap::kTailscaleDownload);

  // A failing node says why.
  node->error = "The route setting cannot be saved.";
  ASSERT_TRUE(press_toggle("Tovrel Connect"));
  h.ui_frames(1);
  EXPECT_EQ(h.app().status_text, "The route setting cannot be saved.");
}

TEST_F(RemoteAccessBlocks, AHandOnTheTovrelConnectSwitchIsToldWhatTheRouteNowDoes) {
  install();
  node->reports.push_back(running(false));
  h.ui_frames(3);
  // A hand's click in the middle of the switch, at the window's default size.
  const auto click_switch = [&] {
    const auto* sw = toggle("Tovrel Connect");
    if (!sw) return false;
    const ImVec2 at = sw->rect.GetCenter();
    const ImGuiViewport* view = ImGui::GetMainViewport();
    // A center beyond the right or bottom edge could not be reached by a hand, so the test fails
    // instead of clicking outside the window.
    if (at.x >= view->Pos.x + view->Size.x || at.y >= view->Pos.y + view->Size.y) return false;
    h.hand_press(at);
    h.ui_frames(2);
    return true;
  };
  ASSERT_TRUE(click_switch());
  EXPECT_EQ(node->routes, std::vector<bool>{true});
  EXPECT_EQ(h.app().status_text, "Tovrel Connect is on. This computer connects to it while the vault is unlocked.");

  // The switch shows what the node reports, not what was last pressed. Without this report the
  // second click would ask for true again.
  node->reports.push_back(running(true));
  h.ui_frames(3);
  ASSERT_TRUE(click_switch());
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(node->routes, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.app().status_text, "Tovrel Connect is off. Nothing reaches this computer through it.");
}

TEST_F(RemoteAccessBlocks, SwitchingOnAsksTheOwnerFirst) {
  install();
  ap::RemoteAccessState off = running(false);
  // Not running, but with no problem either, so the switch stays usable; with the port taken it is
  // disabled.
  off.running = false;
  node->reports.push_back(off);
  h.ui_frames(3);
  ASSERT_TRUE(toggle("Remote Access"));
  EXPECT_TRUE(toggle("Remote Access")->enabled);
  ASSERT_TRUE(press_toggle("Remote Access"));
  h.ui_frames(1);
  ASSERT_TRUE(h.app().owner_dialog());
  EXPECT_TRUE(h.app().owner_dialog()->request.is<owner_check::req::TurnOnRemoteAccess>());
  // The press must lead to the owner's dialog and must not be taken for switching off.
  EXPECT_EQ(node->offs, 0);
}

}  // namespace
}  // namespace tovrel::desktop
