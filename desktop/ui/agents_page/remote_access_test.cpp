/*
 * Tests the view models first as plain values, then as drawn blocks. The RemoteAccessView tests
 * mostly build a node state, pass it through `access_view` or `connect_state` and compare the
 * result. The RemoteAccessBlocks tests draw such views in a headless UI, look for texts and
 * toggles, press them and read the resulting action. A press shows its effect only in a frame
 * drawn after it, so each press is followed by a draw before the action is checked.
 */
#include <gtest/gtest.h>

#include "desktop/ui/agents_page/access_blocks.hpp"
#include "desktop/ui/agents_page/remote_access.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace tovrel::desktop::ui::agents_page {
namespace {

using kit::testing::HeadlessUi;
using Kind = AccessProblem::Kind;
using Status = ConnectState::Status;

// A state past its first status, with Tailscale running and no problem, so that a test sees only
// the effects of what it sets itself.
RemoteAccessState reported(bool running) {
  RemoteAccessState s;
  s.reported = true;
  s.running = running;
  s.tailscale = TailscaleState::Running;
  return s;
}

NodeProblem node_problem(NodeProblem::Kind kind) {
  NodeProblem p;
  p.kind = kind;
  return p;
}

// The unreported state carries a running flag, an address and a problem on purpose: none of them
// may reach the view before `reported` is true.
TEST(RemoteAccessView, NoNodeNoBlocksAndBeforeTheFirstStatusOnlyChecking) {
  EXPECT_FALSE(access_view(nullptr, true));
  RemoteAccessState fresh;
  fresh.running = true;
  fresh.funnel_address = "https://mac.tail.ts.net/mcp";
  fresh.problem = node_problem(NodeProblem::Kind::PortPublic);
  const auto v = access_view(&fresh, true);
  ASSERT_TRUE(v);
  AccessView want;
  want.checking = true;
  want.on = true;  // the vault's saved switch, not the node's unreported state
  // Comparing the whole struct also checks that the address, the problem and the relay part stay
  // empty.
  EXPECT_EQ(*v, want);
}

// The first six rows report a problem while Tailscale is Running, so the problem alone decides the
// kind. The last four report none, so the answer comes from the Tailscale state and only while
// remote access is off.
TEST(RemoteAccessView, ProblemsComeFromTheStatusElseFromTailscaleWhileOff) {
  struct Case {
    const char* name;
    bool running;
    TailscaleState tailscale;
    std::optional<NodeProblem> problem;
    std::optional<Kind> want;
  };
  NodeProblem port = node_problem(NodeProblem::Kind::PortTaken);
  port.port = 443;
  port.free_port = 8443;
  NodeProblem other = node_problem(NodeProblem::Kind::Other);
  other.message = "funnel exited";
  const Case cases[] = {
      {"missing", false, TailscaleState::Running, node_problem(NodeProblem::Kind::TailscaleMissing), Kind::NotInstalled},
      {"not connected", false, TailscaleState::Running, node_problem(NodeProblem::Kind::NotConnected), Kind::NotConnected},
      {"blocked", true, TailscaleState::Running, node_problem(NodeProblem::Kind::FunnelBlocked), Kind::FunnelBlocked},
      {"port", false, TailscaleState::Running, port, Kind::PortInUse},
      {"public", true, TailscaleState::Running, node_problem(NodeProblem::Kind::PortPublic), Kind::PortPublic},
      {"other", true, TailscaleState::Running, other, Kind::OtherProblem},
      {"off, not installed", false, TailscaleState::NotInstalled, std::nullopt, Kind::NotInstalled},
      {"off, not running", false, TailscaleState::NotRunning, std::nullopt, Kind::NotConnected},
      {"off, running", false, TailscaleState::Running, std::nullopt, std::nullopt},
      {"on, not running", true, TailscaleState::NotRunning, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RemoteAccessState s = reported(c.running);
    s.tailscale = c.tailscale;
    s.problem = c.problem;
    // The saved switch is false in every row. After a report it has no influence, and the running
    // flag decides.
    const auto v = access_view(&s, false);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->checking) << c.name;
    // Both sides are optionals, so a row that expects no problem also fails when one appears.
    EXPECT_EQ(v->problem ? std::optional(v->problem->kind) : std::nullopt, c.want) << c.name;
    EXPECT_TRUE(v->connect) << c.name;
  }
  // The table compares kinds only. These checks show that both port numbers are carried over as
  // well.
  RemoteAccessState s = reported(false);
  s.problem = port;
  EXPECT_EQ(access_view(&s, false)->problem->port, 443);
  EXPECT_EQ(access_view(&s, false)->problem->free_port, 8443);
}

TEST(RemoteAccessView, AddressAndNoRemoteYetOnlyWhileOn) {
  RemoteAccessState s = reported(true);
  s.funnel_address = "https://mac.tail.ts.net/mcp";
  auto v = access_view(&s, false);
  EXPECT_TRUE(v->on);
  EXPECT_EQ(v->address, "https://mac.tail.ts.net/mcp");
  EXPECT_TRUE(v->no_remote_yet);
  s.cloud_agents = 1;
  // One listed cloud agent is enough to drop the hint, although the node still runs.
  EXPECT_FALSE(access_view(&s, false)->no_remote_yet);
  s.running = false;
  // The count goes back to zero so that the cleared running flag is the only reason left for the
  // hint to be gone.
  s.cloud_agents = 0;
  // The address is still in the node state and the saved switch says on; the running flag
  // overrules both.
  v = access_view(&s, true);
  EXPECT_FALSE(v->on);
  EXPECT_FALSE(v->address);
  EXPECT_FALSE(v->no_remote_yet);
}

// Builds each problem directly, without a node, and checks its sentence, button label and fix
// together.
TEST(RemoteAccessView, ProblemSentencesAndTheirFixes) {
  struct Case {
    AccessProblem problem;
    std::string line;
    // None means that no button is offered, as for a taken port with no free one. The row's `fix`
    // is then not compared.
    std::optional<std::string> label;
    ProblemFix fix;
  };
  using F = ProblemFix::Kind;
  // The parameters after the kind have defaults, so a row gives only the fields that its kind
  // uses. A skipped field in the middle is passed as 0 or `nullopt`.
  const auto problem = [](Kind kind, std::uint16_t port = 0, std::optional<std::uint16_t> free_port = std::nullopt,
                          std::optional<std::string> link = std::nullopt, std::string message = {}) {
    AccessProblem p;
    p.kind = kind;
    p.port = port;
    p.free_port = free_port;
    p.admin_link = std::move(link);
    p.message = std::move(message);
    return p;
  };
  const auto fix = [](F kind, std::uint16_t port = 0, std::string link = {}) {
    ProblemFix f;
    f.kind = kind;
    f.port = port;
    f.link = std::move(link);
    return f;
  };
  // The link expected when the node gives none, or one that is not https.
  const std::string policy(kTailscaleAccessControls);
  const Case cases[] = {
      {problem(Kind::NotInstalled), "Tailscale is not installed.", "Get Tailscale…", fix(F::GetTailscale)},
      {problem(Kind::NotConnected), "Tailscale is not connected.", "Check Again", fix(F::CheckAgain)},
      {problem(Kind::FunnelBlocked, 0, std::nullopt, "https://login.tailscale.com/admin/acls/visual"),
       "Your tailnet policy blocks Funnel.", "Open Admin Console…",
       fix(F::OpenLink, 0, "https://login.tailscale.com/admin/acls/visual")},
      // A link that is not https is never followed.
      {problem(Kind::FunnelBlocked, 0, std::nullopt, "http://evil.example/"), "Your tailnet policy blocks Funnel.",
       "Open Admin Console…", fix(F::OpenLink, 0, policy)},
      {problem(Kind::FunnelBlocked), "Your tailnet policy blocks Funnel.", "Open Admin Console…",
       fix(F::OpenLink, 0, policy)},
      {problem(Kind::PortInUse, 443, 8443), "Another app uses port 443.", "Use Port 8443", fix(F::UsePort, 8443)},
      {problem(Kind::PortInUse, 443), "Another app uses port 443.", std::nullopt, fix(F::CheckAgain)},
      {problem(Kind::PortPublic), "Port 443 of this computer is public through Funnel.", "Check Again", fix(F::CheckAgain)},
      {problem(Kind::OtherProblem, 0, std::nullopt, std::nullopt, "funnel exited"), "funnel exited", "Check Again",
       fix(F::CheckAgain)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.problem.line(), c.line);
    const auto b = c.problem.button();
    EXPECT_EQ(b ? std::optional(b->first) : std::nullopt, c.label) << c.line;
    // The label check above does not stop the test, so the fix is read only when there is a
    // button.
    if (b) {
      EXPECT_EQ(b->second, c.fix) << c.line;
    }
  }
}

// The rows follow the order in which `connect_state` tests its inputs: the switch first, then
// whether a tunnel is held, whether it runs, and last its status.
TEST(RemoteAccessView, RelayRouteStatusAddressAndCertificate) {
  struct Case {
    const char* name;
    bool on, has_tunnel, tunnel_running;
    std::optional<TunnelStatus> status;
    Status want;
    std::string reason;
    // Defaulted, so only the rows about a refused registration name it. The same refusal gives Off
    // with the switch off and Reconnecting with it on.
    std::optional<std::string> registration_failure = std::nullopt;
  };
  using T = TunnelStatus::Kind;
  const std::string zone = "Tovrel Connect named this computer a.nodes.test, which is not under the zone nodes.tovrel.net";
  const Case cases[] = {
      {"switched off", false, true, true, TunnelStatus{T::Up, {}}, Status::Off, {}},
      {"switched off, refused", false, false, false, std::nullopt, Status::Off, {}, zone},
      {"no tunnel yet", true, false, false, std::nullopt, Status::Connecting, {}},
      {"refused before its tunnel", true, false, false, std::nullopt, Status::Reconnecting, zone, zone},
      {"tunnel not running", true, true, false, std::nullopt, Status::Off, {}},
      {"idle", true, true, true, TunnelStatus{T::Idle, {}}, Status::Off, {}},
      {"starting", true, true, true, TunnelStatus{T::Starting, {}}, Status::Connecting, {}},
      {"up", true, true, true, TunnelStatus{T::Up, {}}, Status::On, {}},
      {"lost", true, true, true, TunnelStatus{T::Lost, "relay closed"}, Status::Reconnecting, "relay closed"},
  };
  for (const Case& c : cases) {
    RemoteAccessState s = reported(true);
    // The values follow the field order of `RelayRouteState`. The host and the certificate problem
    // are set in every row, so whether they come through depends on the switch, the tunnel and its
    // status alone.
    s.relay = {c.on, c.has_tunnel, c.tunnel_running, c.status, "r1.connect.example", "waiting for DNS",
               c.registration_failure};
    const ConnectState got = connect_state(s);
    EXPECT_EQ(got.switched_on, c.on) << c.name;
    EXPECT_EQ(got.status, c.want) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    // The node runs and the host is known, so the switch alone decides: the address is there even
    // in the rows that expect Connecting or Off.
    EXPECT_EQ(got.address.has_value(), c.on) << c.name;
    // Expected for the idle, starting, up and lost rows. The first row has a running tunnel with a
    // status too, but its switch is off.
    EXPECT_EQ(got.certificate_problem.has_value(), c.on && c.tunnel_running && c.status.has_value()) << c.name;
  }
  RemoteAccessState s = reported(true);
  // Starts from a route that is up, then takes away one input at a time to see which output goes
  // with it.
  s.relay = {true, true, true, TunnelStatus{T::Up, {}}, "r1.connect.example", std::nullopt, std::nullopt};
  EXPECT_EQ(connect_state(s).address, "https://r1.connect.example/mcp");
  EXPECT_FALSE(connect_state(s).certificate_problem);
  s.relay.host.reset();
  EXPECT_FALSE(connect_state(s).address);
  // The host comes back and a certificate problem is added, so that only the running flag can
  // account for the empty fields below.
  s.relay.host = "r1.connect.example";
  s.relay.certificate_problem = "waiting for DNS";
  s.running = false;  // remote access itself is off: no address, no certificate line
  EXPECT_FALSE(connect_state(s).address);
  EXPECT_FALSE(connect_state(s).certificate_problem);
}

// ---- the blocks ----

// The switch, not the title of the same name.
const kit::AccessNode* toggle_named(std::string_view name) {
  for (const auto& n : kit::access_list()) {
    if (n.label == name && n.role == kit::Role::Toggle) return &n;
  }
  return nullptr;
}

// A failed ASSERT ends only this helper and not the calling test. It also needs a function that
// returns void.
void press_toggle(std::string_view name) {
  const kit::AccessNode* n = toggle_named(name);
  ASSERT_TRUE(n) << name;
  kit::press(n->id);
}

// Holds what the two blocks need from frame to frame. A press only yields an action and leaves
// `view` as it is, so later frames keep drawing the same state.
struct Blocks {
  explicit Blocks(AccessView v) : view(std::move(v)) {}
  AccessView view;
  bool lists_cloud = false;
  std::optional<Action> action;
  void draw() {
    // Cleared on each draw, so `action` holds only what the latest frame produced. A test has to
    // read it before it draws again.
    action.reset();
    access_block(view, lists_cloud, action);
    // A view that is still checking has no relay part, so the relay block is not drawn then.
    if (view.connect) connect_block(*view.connect, action);
  }
};

// Remote access on with an address, no problem and no cloud agents, which gives both the address
// row and the hint about remote agents.
AccessView on_view() {
  RemoteAccessState s = reported(true);
  s.funnel_address = "https://mac.tail.ts.net/mcp";
  // A node that is not null gives a view on every path, so the result is dereferenced without a
  // check.
  return *access_view(&s, false);
}

TEST(RemoteAccessBlocks, CheckingShowsOnlyTheHeaderWithTheSwitchDisabled) {
  HeadlessUi ui;
  // A default state has not reported yet, so the view is checking, and its switch position comes
  // from the `true` passed below.
  RemoteAccessState s;
  Blocks b(*access_view(&s, true));
  ui.frames(2, [&] { b.draw(); });
  ASSERT_TRUE(toggle_named("Remote Access"));
  EXPECT_FALSE(toggle_named("Remote Access")->enabled);
  EXPECT_TRUE(ui.find("Checking Tailscale…"));
  EXPECT_TRUE(ui.find("Cloud agents can reach this computer"));
  EXPECT_FALSE(ui.find("Tovrel Connect"));
  // The toggle is disabled, so this press must not produce an action.
  press_toggle("Remote Access");
  ui.frames(2, [&] { b.draw(); });
  EXPECT_FALSE(b.action);
}

// The port rows show what the running flag changes: a taken port disables the toggle while remote
// access is off, but leaves it usable while on, so it can still be switched off.
TEST(RemoteAccessBlocks, AProblemRowTellsItAndOffersItsFix) {
  struct Case {
    const char* name;
    NodeProblem problem;
    bool running;
    bool toggle_enabled;
    std::string line;
    std::optional<std::string> button;
  };
  NodeProblem port = node_problem(NodeProblem::Kind::PortTaken);
  port.port = 443;
  port.free_port = 8443;
  const Case cases[] = {
      {"missing, off", node_problem(NodeProblem::Kind::TailscaleMissing), false, false, "Tailscale is not installed.",
       "Get Tailscale…"},
      {"public, on", node_problem(NodeProblem::Kind::PortPublic), true, true,
       "Port 443 of this computer is public through Funnel.", "Check Again"},
      {"port taken, off", port, false, false, "Another app uses port 443.", "Use Port 8443"},
      {"port taken, on", port, true, true, "Another app uses port 443.", "Use Port 8443"},
  };
  for (const Case& c : cases) {
    HeadlessUi ui;
    RemoteAccessState s = reported(c.running);
    s.problem = c.problem;
    // In the running rows this address reaches the view, so a missing address row is due to the
    // problem and not to missing data.
    s.funnel_address = "https://mac.tail.ts.net/mcp";
    Blocks b(*access_view(&s, false));
    ui.frames(2, [&] { b.draw(); });
    const kit::AccessNode* toggle = toggle_named("Remote Access");
    ASSERT_TRUE(toggle) << c.name;
    EXPECT_EQ(toggle->enabled, c.toggle_enabled) << c.name;
    EXPECT_TRUE(ui.find(c.line)) << c.name;
    EXPECT_FALSE(ui.find("MCP address")) << c.name;  // nothing follows a problem
    ASSERT_TRUE(ui.find(*c.button)) << c.name;
    ui.press_label(*c.button);
    // One frame only, because a second draw would clear the action before it is read.
    ui.frame([&] { b.draw(); });
    ASSERT_TRUE(b.action && std::holds_alternative<Fix>(*b.action)) << c.name;
    // The expected fix comes from the same problem's `button()`, which ties the drawn button to
    // the view model. For the taken port it is UsePort with 8443.
    EXPECT_EQ(std::get<Fix>(*b.action).fix, b.view.problem->button()->second) << c.name;
  }
}

// A missing or unconnected Tailscale holds the switch only while the relay route is off. A blocked
// Funnel holds it with the relay route on too.
TEST(RemoteAccessBlocks, WithoutTailscaleASwitchedOnRelayRouteLetsRemoteAccessSwitchOn) {
  struct Case {
    const char* name;
    NodeProblem::Kind tailscale;
    bool relay_on;
    bool toggle_enabled;
  };
  const Case cases[] = {
      {"missing, relay off", NodeProblem::Kind::TailscaleMissing, false, false},
      {"missing, relay on", NodeProblem::Kind::TailscaleMissing, true, true},
      {"not connected, relay on", NodeProblem::Kind::NotConnected, true, true},
      // Funnel's own refusals stop the node even with the relay route: the switch stays held.
      {"policy, relay on", NodeProblem::Kind::FunnelBlocked, true, false},
  };
  for (const Case& c : cases) {
    HeadlessUi ui;
    RemoteAccessState s = reported(false);
    // The reported problem goes first in `problem_of`, so this value does not decide the kind: the
    // third row still shows NotConnected.
    s.tailscale = TailscaleState::NotInstalled;
    s.problem = node_problem(c.tailscale);
    // Only the switch is set, with no tunnel behind it. The relay status is then Connecting, which
    // shows that the hold is lifted before the relay is up.
    s.relay.switched_on = c.relay_on;
    Blocks b(*access_view(&s, false));
    ui.frames(2, [&] { b.draw(); });
    const kit::AccessNode* toggle = toggle_named("Remote Access");
    ASSERT_TRUE(toggle) << c.name;
    EXPECT_EQ(toggle->enabled, c.toggle_enabled) << c.name;
    press_toggle("Remote Access");
    ui.frame([&] { b.draw(); });
    // An action is expected exactly where the toggle is enabled. The test for a value comes first
    // because `holds_alternative` needs a variant to look at.
    EXPECT_EQ(b.action && std::holds_alternative<RemoteAccess>(*b.action), c.toggle_enabled) << c.name;
  }
}

TEST(RemoteAccessBlocks, OnShowsTheAddressToCopyAndTheNoRemoteLineUntilACloudAgentIsListed) {
  HeadlessUi ui;
  Blocks b(on_view());
  ui.frames(2, [&] { b.draw(); });
  EXPECT_TRUE(ui.find("MCP address"));
  EXPECT_TRUE(ui.find("https://mac.tail.ts.net/mcp"));
  EXPECT_TRUE(ui.find("No remote agents yet. Give one this address."));
  ui.press_label("Copy https://mac.tail.ts.net/mcp");
  ui.frame([&] { b.draw(); });
  ASSERT_TRUE(b.action && std::holds_alternative<CopyAddress>(*b.action));
  EXPECT_EQ(std::get<CopyAddress>(*b.action).address, "https://mac.tail.ts.net/mcp");

  // This flag reaches the block apart from the view. The view still has `no_remote_yet` set, yet
  // the hint must go.
  b.lists_cloud = true;
  ui.frames(2, [&] { b.draw(); });
  EXPECT_FALSE(ui.find("No remote agents yet. Give one this address."));

  // Switching off gives the new value; the switch shows the node's state until it reports.
  press_toggle("Remote Access");
  ui.frame([&] { b.draw(); });
  ASSERT_TRUE(b.action && std::holds_alternative<RemoteAccess>(*b.action));
  EXPECT_FALSE(std::get<RemoteAccess>(*b.action).on);
  ui.frame([&] { b.draw(); });
  EXPECT_EQ(toggle_named("Remote Access")->selected, true);
}

// With no problem and a running Tailscale the toggle is usable, so pressing it from the off state
// must ask for on.
TEST(RemoteAccessBlocks, OffShowsNothingBelowTheHeader) {
  HeadlessUi ui;
  RemoteAccessState s = reported(false);
  Blocks b(*access_view(&s, false));
  ui.frames(2, [&] { b.draw(); });
  EXPECT_FALSE(ui.find("MCP address"));
  EXPECT_FALSE(ui.find("No remote agents yet. Give one this address."));
  press_toggle("Remote Access");
  ui.frame([&] { b.draw(); });
  ASSERT_TRUE(b.action && std::holds_alternative<RemoteAccess>(*b.action));
  EXPECT_TRUE(std::get<RemoteAccess>(*b.action).on);
}

// Draws the relay block alone from states made by hand, so the words are checked without a node or
// `connect_state`.
TEST(RemoteAccessBlocks, TheRelayBlockShowsItsStatusAddressAndCertificate) {
  struct Case {
    ConnectState state;
    std::string words;
  };
  const auto state = [](Status status, bool on, std::optional<std::string> address = std::nullopt,
                        std::optional<std::string> certificate = std::nullopt, std::string reason = {}) {
    ConnectState c;
    c.status = status;
    c.switched_on = on;
    c.address = std::move(address);
    c.certificate_problem = std::move(certificate);
    c.reason = std::move(reason);
    return c;
  };
  const Case cases[] = {
      {state(Status::Off, false), "Off"},
      {state(Status::Connecting, true), "Connecting…"},
      {state(Status::On, true, "https://r1.connect.example/mcp"), "On"},
      {state(Status::Reconnecting, true, "https://r1.connect.example/mcp", "waiting for DNS", "relay closed"),
       "Reconnecting: relay closed"},
  };
  for (const Case& c : cases) {
    // A new UI for each row, so nothing drawn or pressed for the previous one can satisfy a check.
    HeadlessUi ui;
    std::optional<Action> action;
    ui.frames(2, [&] { connect_block(c.state, action); });
    EXPECT_TRUE(ui.find(c.words)) << c.words;
    EXPECT_EQ(toggle_named("Tovrel Connect")->selected, c.state.switched_on) << c.words;
    EXPECT_EQ(ui.find("MCP address") != nullptr, c.state.address.has_value()) << c.words;
    // The block puts the problem's text into a sentence of its own: "waiting for DNS" is looked
    // for as "No certificate yet: waiting for DNS."
    EXPECT_EQ(ui.find("No certificate yet: waiting for DNS.") != nullptr, c.state.certificate_problem.has_value())
        << c.words;
    press_toggle("Tovrel Connect");
    ui.frame([&] {
      // The block is called here without `Blocks::draw`, so the test clears the action itself.
      // What is read below then comes from this frame.
      action.reset();
      connect_block(c.state, action);
    });
    ASSERT_TRUE(action && std::holds_alternative<ConnectRoute>(*action)) << c.words;
    // The press asks for the opposite of the switch, whatever the status: the Connecting row is
    // switched on, so it asks for off.
    EXPECT_EQ(std::get<ConnectRoute>(*action).on, !c.state.switched_on) << c.words;
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::agents_page
