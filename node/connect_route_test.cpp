// The node's route through Tovrel Connect on a real vault and the in-process relay: the
// account stand-in registers the node, the start names it after its public name, and this
// app's relay client is told to reach that name on this computer.
#include <gtest/gtest.h>

#include "node/testing/node_fixture.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;

constexpr std::string_view kZone = "nodes.example";
constexpr std::string_view kPublicName = "abcdefgh23.nodes.example";

// An account that always has a token and answers registrations for this node's pin.
class Account final : public tunnel::TunnelAuth {
 public:
  explicit Account(bool has_account) : has_account_(has_account) {}
  // Nothing listens there: the tunnel keeps trying while the test looks at the node.
  std::string origin() const override { return "http://127.0.0.1:9"; }
  std::expected<void, tunnel::Failure> with_token(const Step& step) override {
    return step(SecretText(std::string_view("tok")));
  }
  bool has_account() const override { return has_account_; }
  std::optional<std::string> device_id() const override { return "dev_mac"; }
  void sign_out() override {}
  std::expected<tovrel_relay::api::TunnelNodeView, tunnel::Failure> register_node(const SecretText&, std::string_view,
                                                                                  std::string_view pin) override {
    ++registrations;
    if (refuse) return std::unexpected(tunnel::Failure::offline("no network"));
    tovrel_relay::api::TunnelNodeView view;
    view.node_id = "node_abcdefgh23";
    view.device_id = "dev_mac";
    view.pin = std::string(pin);
    view.public_name = std::string(kPublicName);
    return view;
  }
  std::atomic<int> registrations{0};
  bool refuse = false;

 private:
  bool has_account_;
};

class ConnectRoute : public NodeRuns {
 protected:
  void use_account(bool has_account) {
    account_ = std::make_shared<Account>(has_account);
    auto setup = tunnel::ConnectSetup::make(account_);
    setup.zone = std::string(kZone);
    setup.acme.reset();
    node_->set_connect(std::move(setup));
  }
  std::shared_ptr<Account> account_;
};

TEST_F(ConnectRoute, TheRouteIsWantedOnlyWithItsFileOnAndAnAccount) {
  use_account(false);
  ASSERT_TRUE(node_->set_connect_route(true));
  EXPECT_FALSE(node_->connect_wanted());
  auto status = node_->connect_status();
  EXPECT_TRUE(status.route_on);
  EXPECT_FALSE(status.account_ready);
  EXPECT_EQ(node_->start(slot_, broker_).error().code, "route_off");

  use_account(true);
  EXPECT_TRUE(node_->connect_wanted());
  EXPECT_TRUE(node_->connect_status().account_ready);
  ASSERT_TRUE(node_->set_connect_route(false));
  EXPECT_FALSE(node_->connect_wanted());
}

TEST_F(ConnectRoute, TheNodeStartsUnderItsPublicNameAndThisMacReachesItLocally) {
  use_account(true);
  ASSERT_TRUE(node_->set_connect_route(true));
  auto started = node_->start(slot_, broker_);
  ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
  EXPECT_EQ(account_->registrations.load(), 1);

  const std::string origin = "https://" + std::string(kPublicName) + ":8444";
  EXPECT_EQ(node_->pairing_origin(), origin);
  const auto info = node_->route_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->origin, origin);
  EXPECT_EQ(info->device_name, "Ada's Mac");
  ASSERT_TRUE(local_route(origin)) << "this app's relay client reaches the node on this computer";
  const auto status = node_->status(slot_);
  EXPECT_TRUE(status.connect.running && status.connect.route_on && status.connect.account_ready);
  EXPECT_EQ(status.connect.public_name, kPublicName);
  ASSERT_TRUE(status.connect.tunnel);
  EXPECT_FALSE(status.tailnet.route_up);

  // The registration is kept: the next start registers no more, and a stop clears the route.
  ASSERT_TRUE(node_->set_connect_route(true));
  EXPECT_FALSE(node_->is_running()) << "saving the route stops a running node";
  EXPECT_FALSE(local_route(origin));
  ASSERT_TRUE(node_->start(slot_, broker_));
  EXPECT_EQ(account_->registrations.load(), 1);
}

TEST_F(ConnectRoute, ARefusedRegistrationIsANoteAndLeavesTheNodeWithoutAName) {
  use_account(true);
  account_->refuse = true;
  ASSERT_TRUE(node_->set_connect_route(true));
  const auto refused = node_->start(slot_, broker_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Tovrel Connect did not register this computer yet. Tovrel tries again.");
  EXPECT_TRUE(node_->retry_soon());
  const auto status = node_->status(slot_);
  const auto& lines = status.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Tovrel Connect: "); }));
  // The route without a tunnel says why, for the window to show instead of a wait.
  EXPECT_FALSE(status.connect.tunnel);
  EXPECT_EQ(status.connect.registration_failure, "Tovrel Connect could not be reached: no network");

  // Once the service registers it, the tunnel holds the route and the reason is gone.
  account_->refuse = false;
  ASSERT_TRUE(node_->start(slot_, broker_));
  const auto started = node_->connect_status();
  EXPECT_TRUE(started.tunnel);
  EXPECT_FALSE(started.registration_failure);
}

}  // namespace
}  // namespace tovrel::node
