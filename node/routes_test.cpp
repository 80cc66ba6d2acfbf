// The owner's route choices on a real vault, and the route problems the window explains.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "node/testing/node_fixture.hpp"
#include "vault/testing/devices_fixture.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;
using vault::trusted_device::MembershipPurpose;

// The port is the default one, since the tests that expect this origin store none of their own.
constexpr std::string_view kTailnetOrigin = "https://100.101.102.103:8444";

// Adds the two set-up steps the tailnet tests share: starting the node with the route on, and
// giving the vault an approvals team at a chosen relay.
class TailnetRoute : public NodeRuns {
 protected:
  // The setting is saved before the start, which reads it. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void start_on_tailnet() {
    ASSERT_TRUE(node_->set_tailnet(slot_, true));
    auto started = node_->start(slot_, broker_);
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
  }
  // The vault's approvals go through a questions team at `relay`, pinned when `pin` is given.
  vault::trusted_device::RelayMembership approvals_at(std::string relay, std::optional<std::string> pin,
                                                       std::int64_t this_mac = 3) {
    // The team id is the same in each call, so a test that needs a second membership has to remove
    // the first.
    auto m = vault::testing::sample_seat("t_questions1", {MembershipPurpose::Questions});
    m.relay_url = std::move(relay);
    m.device_id = this_mac;
    locked([&](vault::Vault& v) {
      // The seat is added before m.pin is filled. The pin then reaches the vault through
      // set_membership_trust, the call take_route_trust uses too.
      ASSERT_TRUE(v.add_relay_membership(m));
      if (pin) {
        ASSERT_TRUE(v.set_membership_trust(m.team_id, *pin, {}));
      }
    });
    // The returned copy now agrees with the vault, and tests can hand it to take_route_trust.
    m.pin = std::move(pin);
    return m;
  }
};

// Covers the codes that give no problem, the port switch, a code without a kind of its own, and
// the search for a link in a policy message.
TEST(RouteProblems, SortStartFailuresForTheWindow) {
  for (const auto* quiet : {"route_off", "node_stopped", "vault_locked"}) {
    EXPECT_FALSE(RouteProblem::of(NodeError::make(quiet, "x"), 8443)) << quiet;
  }
  const auto taken = RouteProblem::of(NodeError::make("funnel_port_taken", "x"), 10000);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, RouteProblem::Kind::port_taken);
  EXPECT_FALSE(taken->can_switch) << "10000 is the other port already";
  EXPECT_TRUE(RouteProblem::of(NodeError::make("funnel_port_taken", "x"), 8443)->can_switch);
  // node_key has no kind, so the text must come through word for word.
  const auto other = RouteProblem::of(NodeError::make("node_key", "the node master key is too short"), 8443);
  EXPECT_EQ(other->message, "the node master key is too short");

  struct Case {
    std::string message;
    std::optional<std::string> link;
  };
  const std::string console = "https://login.tailscale.com/admin/acls/file";
  // In turn: a trailing full stop is trimmed; a bracket and a comma are trimmed; a link of 28 +
  // 300 = 328 bytes is over the limit of 300, so the next one is taken; a link to an unknown host
  // gives none.
  const Case cases[] = {
      {"Funnel is not allowed. Open " + console + ".", console},
      {"Allow it (see " + console + "), then try again", console},
      {"See https://login.tailscale.com/" + std::string(300, 'a') + " or https://tailscale.com/kb/1223/funnel",
       "https://tailscale.com/kb/1223/funnel"},
      {"Ask your admin at https://evil.example/admin", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto problem = RouteProblem::of(NodeError::make("funnel_policy", c.message), 8443);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, RouteProblem::Kind::funnel_policy);
    EXPECT_EQ(problem->link, c.link) << c.message;
  }
}

// The node is never started here, so this covers the check and the save alone.
TEST_F(NodeRuns, TheTailnetPortIsCheckedAndNoneMeansTheDefault) {
  // The last port below the range, and the two ports kept for Funnel.
  for (const std::uint16_t port : {1023, 8443, 10000}) {
    auto refused = node_->set_tailnet_port(slot_, port);
    ASSERT_FALSE(refused) << port;
    EXPECT_EQ(refused.error().message, "Choose a port from 1024 to 65535, not 8443 or 10000.");
  }
  // Both ends of the accepted range.
  for (const std::uint16_t port : {1024, 65535}) {
    ASSERT_TRUE(node_->set_tailnet_port(slot_, port));
    EXPECT_EQ(locked([](vault::Vault& v) { return v.cloud_node_setting(); })->tailnet_port, port);
  }
  // 65535 is still stored from the loop, so this shows that the value is removed and not merely
  // left unset.
  ASSERT_TRUE(node_->set_tailnet_port(slot_, std::nullopt));
  EXPECT_FALSE(locked([](vault::Vault& v) { return v.cloud_node_setting(); })->tailnet_port);
}

// Follows one node from its first start through a change of port to the route being switched off,
// checking the forward in the fake Tailscale at each step.
TEST_F(TailnetRoute, TheNodeServesThroughTailscaleServeAndTheStatusShowsTheRoute) {
  start_on_tailnet();
  ASSERT_TRUE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving()) << "no Funnel without remote access";
  const auto forward = tailscale_->forward(8444);
  ASSERT_TRUE(forward);

  const auto status = node_->status(slot_).tailnet;
  EXPECT_TRUE(status.route_up);
  EXPECT_TRUE(status.through_serve);
  EXPECT_EQ(status.address, kTailnetOrigin);
  // Behind Serve the front listens on one local port that the system picks. The number differs
  // between runs, so it is compared with the forward instead of a constant.
  ASSERT_EQ(status.bound.size(), 1u);
  EXPECT_EQ("127.0.0.1:" + std::to_string(status.bound[0].port()), *forward) << "Serve forwards to the front";
  ASSERT_TRUE(status.pin && status.words);
  EXPECT_EQ(status.pin->size(), 43u);
  EXPECT_FALSE(status.hosted_team || status.other_relay) << "the vault has no approvals team";
  EXPECT_FALSE(node_->without_peer_addresses()) << "the forward sends PROXY headers";

  // The vault remembers the origin, and a pairing device is told where and what to pin.
  EXPECT_EQ(locked([](vault::Vault& v) { return v.cloud_node_setting(); })->node_origin, kTailnetOrigin);
  const auto info = node_->route_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->origin, kTailnetOrigin);
  EXPECT_EQ(info->epoch, vault().epoch());
  const auto trust = node_->pairing_trust();
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->pin.text(), *status.pin);
  // One entry only: the DNS name with the route's port. An IPv6 address would have added a second.
  EXPECT_EQ(trust->alternatives, std::vector<std::string>{std::string(testing::kDnsName) + ":8444"});

  // Switches that match the running route keep it; a new port or the route off stop it.
  ASSERT_TRUE(node_->set_tailnet(slot_, true));
  // No port means 8444, which the route already uses, so the node must survive this call.
  ASSERT_TRUE(node_->set_tailnet_port(slot_, std::nullopt));
  EXPECT_TRUE(node_->is_running());
  ASSERT_TRUE(node_->set_tailnet_port(slot_, 9000));
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->forward(8444)) << "the stop removes the forward";
  // The start reads the saved port, so the route returns on 9000 without being told again.
  start_on_tailnet();
  EXPECT_TRUE(tailscale_->forward(9000));
  EXPECT_EQ(node_->route_info()->origin, "https://100.101.102.103:9000");
  ASSERT_TRUE(node_->set_tailnet(slot_, false));
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->forward(9000));
  // With the node stopped there is neither a route nor a pairing entry, which route_info reports
  // under this code.
  EXPECT_EQ(node_->route_info().error().code, "tailnet_off");
}

TEST_F(TailnetRoute, FunnelAndTheTailnetRouteRunTogetherAndTheRemoteAccessSwitchLeavesTheRoute) {
  // Both choices are saved before the one start, which then has to bring up both.
  ASSERT_TRUE(node_->set_route(slot_, true));
  start_on_tailnet();
  EXPECT_TRUE(tailscale_->serving());
  EXPECT_TRUE(tailscale_->forward(8444));
  const auto status = node_->status(slot_);
  EXPECT_EQ(status.mcp_url, "https://mac.tail1.ts.net:8443/mcp") << "cloud agents come through Funnel";
  EXPECT_EQ(node_->route_info()->origin, kTailnetOrigin) << "devices pair on the tailnet";
  // Remote access on again while Funnel runs changes nothing; off stops both.
  ASSERT_TRUE(node_->set_route(slot_, true));
  EXPECT_TRUE(node_->is_running());
  // Funnel and the tailnet route belong to the same running node, so stopping it removes the
  // forward as well.
  ASSERT_TRUE(node_->set_route(slot_, false));
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving());
  EXPECT_FALSE(tailscale_->forward(8444));
}

// Holds a start halfway, changes a setting in that gap, and checks that the change is not lost.
TEST_F(TailnetRoute, RemoteAccessSwitchedOnWhileTheNodeStartsOnTheTailnetAloneGetsFunnelAtTheNextStart) {
  ASSERT_TRUE(node_->set_tailnet(slot_, true));
  // Must come before the thread begins, or the start could get past the status call before the
  // test is ready.
  tailscale_->hold();
  // Written by the thread and read only after the join. The optional shows whether the start
  // returned at all.
  std::optional<std::expected<void, NodeError>> started;
  std::thread start([&] { started = node_->start(slot_, broker_); });
  // The start has read the settings, Remote Access off, and asks Tailscale for this computer's address.
  tailscale_->wait_for_status();
  // The result is only kept for now. An ASSERT that failed before the join would leave the test
  // with a joinable std::thread, and its destructor would end the process.
  const auto switched = node_->set_route(slot_, true);
  tailscale_->release();
  start.join();
  ASSERT_TRUE(switched);
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started) << started->error().message;
  // The app starts the node whenever it does not run; that start serves the public route.
  auto again = node_->start(slot_, broker_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(node_->is_running());
  // A first start that went on with the old setting must not be taken for up to date: the second
  // one has to bring Funnel up.
  EXPECT_TRUE(tailscale_->serving()) << "the node runs without the public route the owner switched on";
  EXPECT_TRUE(tailscale_->forward(8444));
}

TEST_F(TailnetRoute, ANodeThatLostTheTeamStartsEmptyAndLeavesRemoteAccessAsItWas) {
  // Points the vault at a team the node does not have.
  locked([](vault::Vault& v) { ASSERT_TRUE(v.set_cloud_node_team("t_gone")); });
  start_on_tailnet();
  const auto setting = locked([](vault::Vault& v) { return v.cloud_node_setting(); });
  EXPECT_FALSE(setting->route_on) << "the public route stays off";
  EXPECT_TRUE(setting->tailnet_on);
  // The start must replace the lost team's id, or each later start would meet the same gap.
  EXPECT_NE(setting->team_id, "t_gone");
  const auto lines = node_->status(slot_).lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The node lost its key or the team of this vault, so Tovrel started it empty. Add your cloud "
                      "agents again."),
            lines.end());
}

// maintain() returns true when it stopped the node. It does not start it again, so the message is
// looked for after a second start.
TEST_F(TailnetRoute, ANewTailnetAddressStopsTheNodeAndTheNextStartTellsToPairAgain) {
  approvals_at("https://100.101.102.103:8444", std::string(43, 'A'));
  start_on_tailnet();
  // The baseline: with the address unchanged, maintain() must leave the node alone.
  EXPECT_FALSE(node_->maintain()) << "nothing changed";
  tailscale_->set_address("100.101.102.104");
  EXPECT_TRUE(node_->maintain());
  EXPECT_FALSE(node_->is_running());
  start_on_tailnet();
  const auto lines = node_->status(slot_).lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The address of this computer on the tailnet changed from https://100.101.102.103:8444 to "
                      "https://100.101.102.104:8444. Pair your iPhone again."),
            lines.end());
}

// Checks both conditions for hosting, the origin and the pin, and then what a locked vault shows.
TEST_F(TailnetRoute, ApprovalsAreHostedHereOnlyAtThisOriginWithAPin) {
  start_on_tailnet();
  const std::string pin = *node_->status(slot_).tailnet.pin;
  // The origin is right but the pin is missing, so only the pin can decide the first result.
  auto membership = approvals_at(std::string(kTailnetOrigin), std::nullopt);
  auto status = node_->tailnet_status(slot_);
  EXPECT_FALSE(status.hosted_team);
  EXPECT_EQ(status.other_relay, kTailnetOrigin) << "without a pin the team is not this node's";

  // The route's pin is taken once; a membership that has it already needs no open vault.
  ASSERT_TRUE(node_->take_route_trust(slot_, vault().epoch(), membership));
  EXPECT_EQ(membership.pin, pin);
  EXPECT_EQ(locked([&](vault::Vault& v) { return v.relay_membership(membership.team_id); })->value().pin, pin);
  // Not the epoch of the open vault. The next call succeeds all the same, because pin and
  // alternatives already match and it returns before comparing epochs.
  vault::Epoch other{};
  EXPECT_TRUE(node_->take_route_trust(slot_, other, membership)) << "nothing to write";
  // Clears the pin in the local copy only. That forces the path that writes, where the foreign
  // epoch is refused. The vault keeps its pin, so the team is hosted in the next status.
  membership.pin.reset();
  EXPECT_EQ(node_->take_route_trust(slot_, other, membership).error().message, "The vault is locked.");

  status = node_->tailnet_status(slot_);
  EXPECT_EQ(status.hosted_team, "t_questions1");
  EXPECT_TRUE(status.devices.empty()) << "the node does not know that team";

  // Only the vault goes away; the node keeps running. tailnet_status returns at its first look at
  // the vault, before it reads the route.
  slot_->vault.reset();
  const auto locked_status = node_->tailnet_status(slot_);
  EXPECT_FALSE(locked_status.route_up || locked_status.address || locked_status.hosted_team)
      << "a locked vault reads as the default status while the node runs";
}

TEST_F(TailnetRoute, ADeviceIsRevokedOnlyWhenItIsThisNodesAndMappedToThatTrustedDevice) {
  // Approvals elsewhere: nothing here to revoke.
  approvals_at("https://relay.example", std::string(43, 'A'));
  start_on_tailnet();
  EXPECT_EQ(node_->revoke_device(slot_, 7, "uuid-phone").error().message, "This vault has no approvals on this computer.");
  // The second half needs a membership with the same team id at this node's own origin, so the
  // first is removed.
  node_->stop_running();
  locked([](vault::Vault& v) { ASSERT_TRUE(v.remove_relay_membership("t_questions1")); });

  start_on_tailnet();
  const std::string pin = *node_->status(slot_).tailnet.pin;
  // The relay knows this computer as device 3, which the first case below relies on.
  approvals_at(std::string(kTailnetOrigin), pin, 3);
  const auto phone = vault::testing::point_key(9);
  const auto other = vault::testing::point_key(10);
  locked([&](vault::Vault& v) {
    ASSERT_TRUE(v.register_trusted_device("uuid-phone", "Ada's iPhone", vault::trusted_device::TrustedDeviceKind::Iphone,
                                          phone, std::nullopt));
    // Only the phone gets a relay id. The watch is trusted but has no mapping, so no device number
    // fits it.
    ASSERT_TRUE(v.set_trusted_device_relay_id("uuid-phone", "t_questions1", 7));
    ASSERT_TRUE(v.register_trusted_device("uuid-watch", "Ada's Watch", vault::trusted_device::TrustedDeviceKind::Watch,
                                          other, std::nullopt));
  });
  struct Case {
    std::uint64_t device;
    std::string uuid;
    std::string message;
  };
  // Device 3 is this computer itself; 7 belongs to the phone, not the watch; 8 belongs to no
  // trusted device.
  const Case cases[] = {
      {3, "uuid-phone", "This computer holds the approvals of the vault. Turn them off instead."},
      {7, "uuid-watch", "The trusted device or its relay mapping is missing."},
      {8, "uuid-phone", "The trusted device or its relay mapping is missing."},
  };
  for (const auto& c : cases) EXPECT_EQ(node_->revoke_device(slot_, c.device, c.uuid).error().message, c.message);
  // The node does not know the device: its refusal comes back and the vault keeps the phone.
  EXPECT_EQ(node_->revoke_device(slot_, 7, "uuid-phone").error().code, "not_found");
  // Both rows remain: the vault side must not run when the node refused.
  EXPECT_EQ(locked([](vault::Vault& v) { return v.trusted_devices(); })->size(), 2u);

  // The vault side alone, as it runs once the node revoked: only in the node's session.
  vault::Epoch other_epoch{};
  EXPECT_EQ(node_->finish_device_revoke(slot_, other_epoch, "uuid-phone").error().message,
            "The vault changed or was locked. Device removal is incomplete.");
  // With the vault's own epoch the row goes. The repeated call then finds nothing and says so
  // instead of succeeding.
  ASSERT_TRUE(node_->finish_device_revoke(slot_, vault().epoch(), "uuid-phone"));
  EXPECT_EQ(node_->finish_device_revoke(slot_, vault().epoch(), "uuid-phone").error().message,
            "The trusted device row is missing.");
  EXPECT_EQ(locked([](vault::Vault& v) { return v.trusted_devices(); })->size(), 1u);
}

// The port 9000 is valid in itself, so the refusal can come only from the missing vault.
TEST_F(NodeRuns, RouteSwitchesNeedAnOpenVault) {
  slot_->vault.reset();
  EXPECT_EQ(node_->set_tailnet(slot_, true).error().message, "The vault is locked.");
  EXPECT_EQ(node_->set_tailnet_port(slot_, 9000).error().message, "The vault is locked.");
  EXPECT_EQ(node_->agents(slot_).error().message, "The vault is locked.");
}

}  // namespace
}  // namespace tovrel::node
