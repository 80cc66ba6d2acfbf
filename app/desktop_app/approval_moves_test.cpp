// Approvals that go through the relay move onto the app's own node, from the Devices page of
// the real app: the relay runs on loopback, the node's tailnet route sits behind a scripted
// Tailscale Serve forward on loopback. After the owner check the node makes the new team,
// the independent Python phone joins it over the node's pinned TLS route, the owner confirms
// it, and once the phone took its hand-over through the node the vault's questions go there
// and the old team is left. Cancelling the sheet instead leaves the old team in use.
// A phone added to a team of the node while the node also runs its route through Tovrel
// Connect gets a link that carries that route, and the sheet says it goes via this computer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/companion_relay/questions_team.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/tunnel_link/service.hpp"
#include "questions/client.hpp"
#include "sync/relay_client/member.hpp"
#include "tests/support/desktop_approvals.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/owner_check_driver.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::questions_team;
using vault::trusted_device::RelayMembership;

class ApprovalMoves : public testing::DesktopApprovals {
 protected:
  void SetUp() override {
    DesktopApprovals::SetUp();
    if (HasFatalFailure()) return;
    // The node host looks at the vault once a second of the app's clock.
    tick_ = 100ms;
    ASSERT_NO_FATAL_FAILURE(questions_on_the_relay());
    ASSERT_NO_FATAL_FAILURE(node_on_the_tailnet());
  }

  // The vault's approvals go through a questions team on the relay.
  void questions_on_the_relay() {
    const auto code = relay_->team_code();
    ASSERT_TRUE(code);
    auto team = relay::membership::new_questions_team_at(*sync::relay_http::RelayUrl::parse(origin_), code->view(),
                                                         "Personal", "Studio Mac");
    ASSERT_TRUE(team) << team.error().text();
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(relay::membership::keep_questions_membership(*slot->vault, *team, "Studio Mac"));
    old_team_ = std::move(*team);
  }

  // The app's node on the tailnet: Tailscale gives this computer an address it has on no
  // interface, so the route stands behind a Tailscale Serve forward to loopback.
  void node_on_the_tailnet() {
    node_ = testing::install_node(app(), h_->home() / "node", tailscale_);
    ASSERT_TRUE(node_->set_tailnet(app().session().slot(), true));
    ASSERT_TRUE(node_->set_tailnet_port(app().session().slot(), tailnet_port_));
    ASSERT_TRUE(frames_until([&] { return node_->pairing_origin().has_value(); }, 90s))
        << app().node_host->last_failure().value_or("");
  }

  // "Move Approvals to This Computer…", the owner check, and the new team's link in the sheet.
  void start_move() {
    ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
    ASSERT_TRUE(frames_until([&] { return h_->find("Move Approvals to This Computer\u2026") != nullptr; }));
    ASSERT_TRUE(h_->press("Move Approvals to This Computer\u2026"));
    h_->ui_frames(2);
    ASSERT_TRUE(app().owner_dialog()) << app().status_text;
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    ASSERT_TRUE(frames_until([&] { return app().questions.phone && app().questions.phone->link; }))
        << app().status_text;
    EXPECT_EQ(app().status_text,
              "Scan the pairing code with Tovrel on your iPhone. The approvals move to this computer when you confirm it "
              "here.");
    EXPECT_TRUE(h_->find("Device link QR code"));
    EXPECT_TRUE(h_->find("Cancel"));
  }

  // The phone joins the new team by the sheet's link over the node's pinned route, and the
  // owner confirms it; the move then finishes.
  void phone_joins_and_owner_confirms(testing::HandoffPhone& phone) {
    const auto& pairing = *app().questions.phone;
    EXPECT_NE(pairing.team_id, old_team_.team_id) << "the phone pairs into the node's new team";
    const std::string link(pairing.channel->link(pairing.link->link).view());
    ASSERT_TRUE(link.starts_with(*node_->pairing_origin())) << link;
    // The tailnet reaches the node through the Tailscale Serve forward the node asked for.
    const auto forward = tailscale_->forward(tailnet_port_);
    ASSERT_TRUE(forward);
    const auto joined = phone.ask({{"link", link}, {"via", *forward}});
    ASSERT_EQ(joined["status"], 200) << joined.dump() << phone.error_output();

    ASSERT_TRUE(frames_until([&] { return h_->find("Confirm\u2026") != nullptr; })) << app().status_text;
    ASSERT_TRUE(h_->press("Confirm\u2026"));
    h_->ui_frames(2);
    ASSERT_TRUE(app().owner_dialog());
    ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    ASSERT_TRUE(frames_until([&] { return app().questions.moved.has_value(); })) << app().status_text;
  }

  // The old relay while a move to Tovrel Connect waits for its first approval.
  std::optional<std::string> connect_pending() {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    auto retiring = relay::membership::retiring_questions_membership(*slot->vault);
    if (!retiring || !*retiring) return std::nullopt;
    return (*retiring)->relay_url;
  }

  std::shared_ptr<node::testing::ScriptedTailscale> tailscale_ = std::make_shared<node::testing::ScriptedTailscale>();
  std::shared_ptr<node::Node> node_;
  const std::uint16_t tailnet_port_ = tovrel::testing::free_port();
  RelayMembership old_team_;
};

TEST_F(ApprovalMoves, TheApprovalsMoveOntoThisMacsNodeOnceThePhoneJoinedItsNewTeam) {
  ASSERT_NO_FATAL_FAILURE(start_move());
  const std::string node_origin = *node_->pairing_origin();
  const auto& pairing = *app().questions.phone;
  app().questions.phone->node_route = true;  // as a pairing through this computer's node has it
  testing::HandoffPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone_joins_and_owner_confirms(phone));
  EXPECT_EQ(app().status_text,
            "Approvals now go through this computer on your tailnet. The old devices left the Tovrel relay.");
  EXPECT_TRUE(h_->find("Done"));
  EXPECT_EQ(app().questions.moved->names, std::vector<std::string>{"Ada's iPhone"}) << "the sheet names the moved phone";
  EXPECT_TRUE(app().questions.move_report_flags.removed_from_relay);
  EXPECT_FALSE(app().questions.move_report_flags.old_entry_left);
  EXPECT_FALSE(app().questions.phone->node_route) << "the finished move ends the pairing's route through the node";

  // The vault's questions now go through the node's team, pinned to its certificate.
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, pairing.team_id);
  EXPECT_EQ(team->relay_url, node_origin);
  EXPECT_EQ(team->pin, node_->status(app().session().slot()).tailnet.pin);

  // The phone reads what reached it through the node and opens it with its own keys.
  const auto as_phone = phone.seat(app(), *team);
  ASSERT_TRUE(as_phone);
  auto member = sync::relay::member::Member::from_membership(*as_phone);
  ASSERT_TRUE(member);
  const questions::client::QuestionsClient client(*member);
  auto listed = client.list(0, 0s);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->questions.size(), 1u);
  const auto& q = listed->questions[0];
  const auto opened = phone.ask({{"sealed", {{"key_id", q.key_id}, {"nonce", q.nonce}, {"ciphertext", q.ciphertext}}}});
  ASSERT_TRUE(opened.contains("handoff")) << opened.dump();
  EXPECT_EQ(opened["handoff"]["team_id"], team->team_id);

  // The vault forgets the old team, and the old team on the relay keeps no device but this
  // Mac's own, which the relay keeps as a team's last device.
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    auto old = slot->vault->relay_membership(old_team_.team_id);
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);
  }
  auto old_member = sync::relay::member::Member::from_membership(old_team_);
  ASSERT_TRUE(old_member);
  const auto left = (*old_member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << left->dump();
  EXPECT_EQ((*left)[0]["id"], old_team_.device_id);

  ASSERT_TRUE(h_->press("Done"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(h_->find("Move Approvals to This Computer\u2026")) << "nothing is left to move";
  EXPECT_FALSE(h_->find("About Old entry still on Tovrel relay"));
  EXPECT_TRUE(app().questions.moved_vaults.empty());
  EXPECT_EQ(phone.finish(), 0) << phone.error_output();
}

TEST_F(ApprovalMoves, WhenTheOldRelayDoesNotAnswerTheRemovalTheOldEntryStaysMarkedUntilTheRelayTakesItLater) {
  ASSERT_NO_FATAL_FAILURE(start_move());
  const std::string node_team = app().questions.phone->team_id;
  relay_->stop();  // the old team's relay does not answer; the phone pairs through the node alone
  testing::HandoffPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone_joins_and_owner_confirms(phone));
  EXPECT_EQ(app().status_text, "Approvals now go through this computer on your tailnet.");
  ASSERT_TRUE(app().questions.move_report_flags.old_entry_left);
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("Done")) << "the old-entry step ends with Later";
  EXPECT_FALSE(h_->find("About Old entry still on Tovrel relay")) << "the page marks the vault once the owner saw the report";
  ASSERT_TRUE(h_->press("Later"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(app().questions.moved);
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, node_team) << "the approvals use this computer all the same";
  EXPECT_TRUE(h_->find("About Old entry still on Tovrel relay")) << "the Devices page marks the vault";

  // Asked again while the relay still does not answer, the mark stays.
  h_->clocks().advance(61s);
  ASSERT_TRUE(frames_until([&] { return app().questions.old_entry_task.has_value(); }));
  ASSERT_TRUE(frames_until([&] { return !app().questions.old_entry_task; }));
  EXPECT_TRUE(h_->find("About Old entry still on Tovrel relay"));

  // Once the relay answers again, the next try empties the old team and the mark goes.
  ASSERT_TRUE(relay_->start()) << relay_->error().value_or("");
  h_->clocks().advance(61s);
  ASSERT_TRUE(frames_until([&] { return h_->find("About Old entry still on Tovrel relay") == nullptr; }));
  EXPECT_TRUE(app().questions.moved_vaults.empty());
  auto old_member = sync::relay::member::Member::from_membership(old_team_);
  ASSERT_TRUE(old_member);
  const auto left = (*old_member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << left->dump();
  EXPECT_EQ((*left)[0]["id"], old_team_.device_id);
  EXPECT_EQ(phone.finish(), 0) << phone.error_output();
}

TEST_F(ApprovalMoves, CancellingTheMoveLeavesTheOldTeamInUse) {
  ASSERT_NO_FATAL_FAILURE(start_move());
  ASSERT_TRUE(app().questions.mover->pending());
  ASSERT_TRUE(h_->press("Cancel"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_FALSE(app().questions.node_move);
  EXPECT_FALSE(app().questions.mover->pending()) << "the node forgets the move";
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team_id, old_team_.team_id);
  auto member = sync::relay::member::Member::from_membership(*team);
  ASSERT_TRUE(member);
  EXPECT_TRUE((*member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr)) << "the old team still works";
  EXPECT_TRUE(h_->find("Move Approvals to This Computer\u2026")) << "the move can start again";
}

TEST_F(ApprovalMoves, PairAgainAfterTheNodesAddressChangedStartsTheMoveOntoTheNodesNewAddress) {
  // The vault's team was paired to this node's certificate at an address it no longer has.
  const std::string pin = *node_->tailnet_status(app().session().slot()).pin;
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->vault->set_membership_trust(old_team_.team_id, pin, {}));
  }
  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(frames_until([&] { return h_->find("Pair Again\u2026") != nullptr; }));
  EXPECT_FALSE(h_->find("Move Approvals to This Computer\u2026")) << "the address problem comes first";
  ASSERT_TRUE(h_->press("Pair Again\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog()) << app().status_text;
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return app().questions.phone && app().questions.phone->link; }))
      << app().status_text;
  const auto& pairing = *app().questions.phone;
  EXPECT_NE(pairing.team_id, old_team_.team_id);
  EXPECT_TRUE(std::string(pairing.channel->link(pairing.link->link).view()).starts_with(*node_->pairing_origin()));
  EXPECT_FALSE(app().questions.node_move->connect_move);
}

// A move that the owner asked to end at Tovrel Connect keeps the old path on the relay until
// the first approval comes through Connect, and "Undo" goes back to it. This machine has no
// Tovrel Connect to turn "Move Approvals to Connect…" on, so the test marks the ask as that
// button does after its checks.
TEST_F(ApprovalMoves, AMoveTowardsConnectKeepsTheOldPathUntilUndone) {
  app().questions.connect_move_asked = true;
  ASSERT_NO_FATAL_FAILURE(start_move());
  ASSERT_TRUE(app().questions.node_move->connect_move);
  EXPECT_FALSE(app().questions.connect_move_asked) << "the started move took the ask";
  testing::HandoffPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone_joins_and_owner_confirms(phone));
  EXPECT_EQ(app().status_text,
            "Approvals now go through Tovrel Connect. The old path through relay.tovrel.com stays until the first "
            "approval went through Tovrel Connect.");
  const auto team = questions_team(app());
  ASSERT_TRUE(team);
  EXPECT_NE(team->team_id, old_team_.team_id);
  EXPECT_EQ(connect_pending(), origin_) << "the old team is kept until the first approval";
  auto old_member = sync::relay::member::Member::from_membership(old_team_);
  ASSERT_TRUE(old_member);
  EXPECT_TRUE((*old_member)->call_until("GET", "/v1/devices", std::nullopt, 0s, nullptr)) << "the old path works";

  ASSERT_TRUE(h_->press("Done"));
  // The page under the sheet shows the row already; it takes presses once the sheet is gone.
  ASSERT_TRUE(frames_until(
      [&] { return h_->find("Done") == nullptr && h_->find("Undo the move to Tovrel Connect") != nullptr; }));
  ASSERT_TRUE(h_->press("Undo the move to Tovrel Connect"));
  h_->ui_frames(2);
  EXPECT_EQ(app().status_text, "Approvals go through relay.tovrel.com again. Nothing else changed.");
  EXPECT_FALSE(app().owner_dialog()) << "going back needs no owner check";
  const auto back = questions_team(app());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->team_id, old_team_.team_id);
  EXPECT_FALSE(connect_pending());
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find("Undo the move to Tovrel Connect")) << "nothing waits any more";

  // A second undo finds nothing to undo and says nothing.
  app().set_ok("unchanged");
  app().questions_undo_connect_move();
  EXPECT_EQ(app().status_text, "unchanged");
  EXPECT_EQ(phone.finish(), 0) << phone.error_output();
}

TEST_F(ApprovalMoves, AVaultWithoutApprovalsOnARelayHasNothingToMove) {
  {
    auto slot = app().session().slot();
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(relay::membership::disable_questions(*slot->vault));
  }
  const struct {
    void (DesktopApp::*move)();
    std::string_view message;
  } cases[] = {
      {&DesktopApp::questions_move_to_node,
       "Turn on \u201cReachable on your tailnet\u201d first. The approvals of this vault then move to this computer."},
      {&DesktopApp::questions_move_to_connect,
       "Turn on Tovrel Connect for this computer first (Bouncer \u203a Agents). The approvals of this vault then move to "
       "Tovrel Connect."},
  };
  for (const auto& c : cases) {
    (app().*c.move)();
    EXPECT_EQ(app().status_text, c.message);
    EXPECT_FALSE(app().owner_dialog());
    EXPECT_FALSE(app().questions.connect_move_asked);
  }
}

TEST_F(ApprovalMoves, WithoutTovrelConnectOnThisMacTheApprovalsCanOnlyMoveOverTheTailnet) {
  ASSERT_NO_FATAL_FAILURE(testing::open_devices(*h_));
  ASSERT_TRUE(frames_until([&] { return h_->find("Move Approvals to This Computer\u2026") != nullptr; }));
  EXPECT_FALSE(h_->find("Move Approvals to Connect\u2026"));
  app().questions_move_to_connect();
  EXPECT_FALSE(app().owner_dialog());
  EXPECT_FALSE(app().questions.connect_move_asked);
}

// ---- pairing a phone through the node's route at Tovrel Connect ----

namespace tunnel = node::tunnel;

// The hosted service as far as the node sees it: nothing listens at its origin, so the
// tunnel keeps trying; it registers the node under a public name for the node's own pin.
constexpr std::string_view kServiceOrigin = "http://127.0.0.1:9";
constexpr std::string_view kNodeId = "node_abcdefgh23";

class StandInAccount final : public tunnel::TunnelAuth {
 public:
  std::string origin() const override { return std::string(kServiceOrigin); }
  std::expected<void, tunnel::Failure> with_token(const Step& step) override {
    return step(SecretText(std::string_view("tok")));
  }
  bool has_account() const override { return true; }
  std::optional<std::string> device_id() const override { return "dev_mac"; }
  void sign_out() override {}
  std::expected<tovrel_relay::api::TunnelNodeView, tunnel::Failure> register_node(const SecretText&, std::string_view,
                                                                                  std::string_view pin) override {
    tovrel_relay::api::TunnelNodeView view;
    view.node_id = std::string(kNodeId);
    view.device_id = "dev_mac";
    view.pin = std::string(pin);
    view.public_name = "abcdefgh23.nodes.example";
    return view;
  }
};

// The vault's approvals already go through a team of the app's node, which runs on the
// tailnet and with its route through Tovrel Connect; the owner adds an iPhone from the
// Devices page with a concealed clipboard behind "Copy".
class PhonePairingRoute : public testing::DesktopApprovals {
 protected:
  void adjust_deps(DesktopDeps& deps) override {
    deps.locate_helper = [helper = helper_] { return helper; };
  }

  void SetUp() override {
    ::setenv("TOVREL_CONNECT_URL", std::string(kServiceOrigin).c_str(), 1);
    DesktopApprovals::SetUp();
    if (HasFatalFailure()) return;
    tick_ = 100ms;
    node_ = testing::install_node(app(), h_->home() / "node", tailscale_);
    auto setup = tunnel::ConnectSetup::make(std::make_shared<StandInAccount>());
    setup.zone = "nodes.example";
    setup.acme.reset();
    node_->set_connect(std::move(setup));
    ASSERT_TRUE(node_->set_connect_route(true));
    ASSERT_TRUE(node_->set_tailnet(app().session().slot(), true));
    ASSERT_TRUE(node_->set_tailnet_port(app().session().slot(), tailnet_port_));
    ASSERT_TRUE(frames_until([&] { return node_->pairing_origin().has_value(); }, 90s))
        << app().node_host->last_failure().value_or("");
    auto team = relay::questions_team::ensure_on_node(*node_, app().session().slot(), "Studio Mac");
    ASSERT_TRUE(team) << team.error().message;
  }
  void TearDown() override {
    DesktopApprovals::TearDown();
    ::unsetenv("TOVREL_CONNECT_URL");
  }

  // "Add an iPhone or a Computer…" on the Devices page, and the link the sheet then holds.
  std::string add_iphone() {
    open_devices_page();
    // As a hand does, pressed again while no pairing started: the page may be redrawn (its
    // node status changing) between the frame that showed the button and the next one.
    if (!frames_until([&] {
          if (!app().questions.phone) h_->press("Add an iPhone or a Computer\u2026");
          return app().questions.phone && app().questions.phone->link;
        })) {
      return "";
    }
    h_->ui_frames(2);
    const auto& pairing = *app().questions.phone;
    return std::string(pairing.channel->link(pairing.link->link).view());
  }
  void open_devices_page() { testing::open_devices(*h_); }

  std::shared_ptr<testing::FakeHelper> helper_ = std::make_shared<testing::FakeHelper>();
  std::shared_ptr<node::testing::ScriptedTailscale> tailscale_ = std::make_shared<node::testing::ScriptedTailscale>();
  std::shared_ptr<node::Node> node_;
  const std::uint16_t tailnet_port_ = tovrel::testing::free_port();
};

TEST_F(PhonePairingRoute, TheLinkCarriesTheNodesRouteAtTovrelConnectAndThePhoneIsAddedViaThisMac) {
  const std::string link = add_iphone();
  ASSERT_FALSE(link.empty()) << app().status_text;
  ASSERT_TRUE(app().questions.phone->node_route);
  ASSERT_TRUE(link.starts_with(*node_->pairing_origin())) << link;
  EXPECT_NE(link.find(fmt::format("wss://127.0.0.1:9/v1/tunnel/dial/{}", kNodeId)), std::string::npos) << link;
  EXPECT_NE(link.find(fmt::format("&node={}", kNodeId)), std::string::npos) << link;

  // The sheet names the route and shows the link only up to its secret part.
  EXPECT_TRUE(h_->find("via your computer"));
  EXPECT_FALSE(h_->find("via Tovrel relay"));
  const auto* copy = h_->find("Copy the link");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->description, *node_->pairing_origin() + "/link#\u2026");
  EXPECT_TRUE(h_->find("On a computer, paste the link instead."));
  ASSERT_TRUE(h_->press("Copy the link"));
  h_->ui_frames(2);
  {
    std::lock_guard lock(helper_->mutex);
    EXPECT_EQ(helper_->clipboard, link) << "Copy takes the whole link, through the concealed clipboard";
  }

  // The phone joins over the node's tailnet route; the owner compares and confirms.
  const auto forward = tailscale_->forward(tailnet_port_);
  ASSERT_TRUE(forward);
  testing::HandoffPhone phone;
  const auto joined = phone.ask({{"link", link}, {"via", *forward}});
  ASSERT_EQ(joined["status"], 200) << joined.dump() << phone.error_output();
  ASSERT_TRUE(frames_until([&] { return h_->find("Confirm\u2026") != nullptr; })) << app().status_text;
  EXPECT_TRUE(h_->find("via your computer")) << "the join step names the same route";
  ASSERT_TRUE(h_->press("Confirm\u2026"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return h_->find("Ada's iPhone Added") != nullptr; })) << app().status_text;
  EXPECT_TRUE(h_->find("The iPhone needs Tailscale on to reach this computer."));
  ASSERT_TRUE(h_->press("Done"));
  h_->ui_frames(2);
  EXPECT_FALSE(app().devices_memory().sheet);
  EXPECT_EQ(phone.finish(), 0) << phone.error_output();
}

TEST_F(PhonePairingRoute, WithTheConnectRouteOffTheLinkAndTheSheetKeepToTheTeamsOwnAddress) {
  // Saving the route stops the node; the app starts it again on the tailnet alone, without
  // the tunnel.
  ASSERT_TRUE(node_->set_connect_route(false));
  ASSERT_TRUE(frames_until([&] { return node_->is_running() && !node_->connect_status().tunnel; }, 90s))
      << app().node_host->last_failure().value_or("");
  const std::string link = add_iphone();
  ASSERT_FALSE(link.empty()) << app().status_text << " / "
                             << (app().questions.phone ? app().questions.phone->error.value_or("no error") : "no pairing");
  EXPECT_FALSE(app().questions.phone->node_route);
  EXPECT_EQ(link.find("&node="), std::string::npos) << link;
  EXPECT_EQ(link.find("/v1/tunnel/dial/"), std::string::npos) << link;
  EXPECT_TRUE(h_->find("via Tovrel relay"));
  EXPECT_FALSE(h_->find("Copy the link")) << "no link text without the node's route";
  EXPECT_FALSE(h_->find("On a computer, paste the link instead."));
}

}  // namespace
}  // namespace tovrel::desktop
