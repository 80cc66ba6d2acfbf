// The app's node against a real vault, the in-process relay on loopback and a cloud agent
// that speaks HTTP to it; Tailscale is a scripted command line, since none runs here.
#include "node/node.hpp"

#include <gtest/gtest.h>

#include "node/testing/node_fixture.hpp"
#include "tests/support/listening_socket.hpp"
#include "tests/support/owner_line.hpp"

namespace tovrel::node {
namespace {

using testing::NodeRuns;
using testing::kValue;
using json::Json;
using vault::testing::query_int;
namespace fs = std::filesystem;

TEST_F(NodeRuns, RemoteAccessStartsTheNodeOnFunnelAndTurnsItOffAgain) {
  auto refused = node_->start(slot_, broker_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Remote access is off (Bouncer > Agents).");

  start();
  EXPECT_TRUE(node_->is_running());
  EXPECT_TRUE(tailscale_->serving());
  auto setting = locked([](vault::Vault& v) { return v.cloud_node_setting(); });
  ASSERT_TRUE(setting && setting->port && setting->team_id);
  EXPECT_GE(*setting->port, 49152);
  const auto status = node_->status(slot_);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.mcp_url, "https://mac.tail1.ts.net:8443/mcp");
  EXPECT_TRUE(status.key_in_file);
  EXPECT_TRUE(node_->start(slot_, broker_)) << "a second start changes nothing";
  EXPECT_EQ(node_->generation(), 1u);

  ASSERT_TRUE(node_->set_route(slot_, false));
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving());
  EXPECT_EQ(rows("operation IN ('remote access on', 'remote access off')"), 2);

  // The next start reuses the saved port and team.
  start();
  auto again = locked([](vault::Vault& v) { return v.cloud_node_setting(); });
  EXPECT_EQ(again->port, setting->port);
  EXPECT_EQ(again->team_id, setting->team_id);
  EXPECT_EQ(node_->generation(), 2u);
}

TEST_F(NodeRuns, ANodeWhoseListenerFailedShowsThatItStoppedAndWhy) {
  start();
  std::uint16_t port = 0;
  node_->shared()->with_node([&](backend::RunningNode& node, const std::string&) { port = node.node_addr().port(); });
  const int fd = tovrel::testing::listening_fd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // the relay's accept fails from now on

  // The relay reports the failure on its accept thread; the window reads it from the status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  NodeStatus status = node_->status(slot_);
  while (status.running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = node_->status(slot_);
  }
  EXPECT_FALSE(status.running);
  ASSERT_FALSE(status.lines.empty());
  EXPECT_EQ(status.lines.front(), "The listener failed.");
  node_->stop_running();  // the app goes on and can stop what is left
  EXPECT_FALSE(node_->is_running());
}

TEST_F(NodeRuns, AStopWhileAStartWaitsForTailscaleLeavesNothingRunning) {
  ASSERT_TRUE(node_->set_route(slot_, true));
  tailscale_->hold();
  std::optional<std::expected<void, NodeError>> started;
  std::thread start([&] { started = node_->start(slot_, broker_); });
  tailscale_->wait_for_status();
  std::thread stop([&] { node_->stop_running(); });
  // The stop waits for the start lock; the start sees the stop at its next step.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tailscale_->release();
  start.join();
  stop.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().message, "The node was stopped while it started.");
  EXPECT_FALSE(node_->is_running());
  EXPECT_FALSE(tailscale_->serving());
}

TEST_F(NodeRuns, AVaultWhoseTeamTheNodeLostGetsANewTeamAndForgetsItsCloudAgents) {
  start();
  ASSERT_FALSE(add_agent().empty());
  const auto before = locked([](vault::Vault& v) { return v.cloud_node_setting(); });
  node_->stop_running();
  // The relay's data goes; the key file stays, so the node opens an empty relay.
  for (const auto& entry : fs::directory_iterator(home_.path() / "node")) {
    if (entry.path().filename() != "master.key") fs::remove_all(entry.path());
  }

  start();
  const auto after = locked([](vault::Vault& v) { return v.cloud_node_setting(); });
  ASSERT_TRUE(before && after && after->team_id);
  EXPECT_NE(after->team_id, before->team_id);
  EXPECT_TRUE(after->route_on);
  EXPECT_TRUE(locked([](vault::Vault& v) { return v.cloud_agents(); })->empty());
  const auto lines = node_->status(slot_).lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The node lost its key or the team of this vault, so Tovrel started it empty. Add your cloud "
                      "agents again."),
            lines.end());
}

TEST_F(NodeRuns, ARemoteRunTheOwnerApprovesGetsItsValuesThroughTheProxyOnly) {
  start();
  const auto token = add_agent();
  owner_answers(true);
  const auto run = request_run(token);
  ASSERT_NE(run, 0u);
  const Json view = settled(token, run);
  EXPECT_EQ(view.value("status", std::string()), "ready") << last_body_;
  EXPECT_EQ(last_body_.find(kValue), std::string::npos) << "the agent never sees the value";

  // The relay calls the run ready as soon as the node released it; the node writes its row
  // and keeps the session just after.
  EXPECT_TRUE(tovrel::testing::eventually([&] { return node_->shared()->live_sessions().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(rows("decision = 'allow' AND reason LIKE '%the values went to the proxy of the node%'"), 1);
  EXPECT_EQ(rows("reason LIKE '%" + std::string(kValue) + "%'"), 0);
  {
    std::lock_guard lock(slot_->mutex);
    auto c = vault().connection();
    EXPECT_EQ(query_int(**c, "SELECT count(*) FROM cloud_run WHERE relay_run_id = " + std::to_string(run)), 1);
  }
  EXPECT_EQ(node_->shared()->live_sessions().size(), 1u);

  // Stopping the node closes the session with its own row.
  node_->stop_running();
  EXPECT_EQ(rows("operation = 'cloud session end' AND reason LIKE '%(the node stopped)%'"), 1);
}

TEST_F(NodeRuns, RunsTheVaultDoesNotAllowAreDeniedWithTheirReason) {
  start();
  const auto token = add_agent();

  owner_answers(false);
  const auto denied_by_owner = request_run(token);
  Json view = settled(token, denied_by_owner);
  EXPECT_EQ(view.value("status", std::string()), "denied") << last_body_;
  owner_.join();

  // An agent revoked in the vault is no cloud agent of this vault any more.
  ASSERT_TRUE(locked([&](vault::Vault& v) { return v.revoke_agent(vault_agent_).has_value(); }));
  const auto revoked = request_run(token);
  ASSERT_NE(revoked, 0u) << "the node learns of the revocation only at its next refresh";
  view = settled(token, revoked);
  EXPECT_EQ(view.value("status", std::string()), "denied") << last_body_;
  // The node denies the run at the relay first and writes its row after.
  const std::string not_cloud = "operation = 'cloud run' AND decision = 'deny' AND agent_id IS NULL AND reason LIKE "
                                "'This agent is not a cloud agent of the vault that is open now. Run %'";
  EXPECT_TRUE(tovrel::testing::eventually([&] { return rows(not_cloud) == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(rows(not_cloud), 1);
  EXPECT_EQ(rows("decision = 'allow' AND reason LIKE '%proxy of the node%'"), 0);
}

TEST_F(NodeRuns, ASecondRunOfABusyAgentIsHeldOffUntilTheFirstIsDecidedThenTakenUp) {
  start();
  const auto token = add_agent();
  auto shared = node_->shared();
  const auto questions = [&] { return broker_.approvals->pending(); };
  const auto first = request_run(token);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(tovrel::testing::eventually([&] { return questions().size() == 1; }, std::chrono::seconds(10)));
  const auto asked = questions().front();

  // The agent's first run is being evaluated (its question waits for the owner), so the
  // second one's thread holds it off for a second, and again each time it comes back.
  const auto second = request_run(token, "list the refunds");
  ASSERT_NE(second, 0u);
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(tovrel::testing::eventually([&] { return shared->held_off(second, Clock::now()); },
                                          std::chrono::seconds(10), std::chrono::milliseconds(10)));
  const auto held_at = Clock::now();
  EXPECT_TRUE(tovrel::testing::eventually(
      [&] { return shared->held_off(second, held_at + std::chrono::seconds(1)); }, std::chrono::seconds(10),
      std::chrono::milliseconds(10)))
      << "held off anew after its first second";
  // The first run, listed again on every pass meanwhile, kept its one thread and question.
  EXPECT_FALSE(shared->held_off(first, Clock::now()));
  ASSERT_EQ(questions().size(), 1u);
  EXPECT_EQ(questions().front().id, asked.id);
  EXPECT_EQ(questions().front().purpose, "list the charges");

  ASSERT_TRUE(approve_question(asked));
  EXPECT_EQ(settled(token, first).value("status", std::string()), "ready") << last_body_;
  // Taken up again once its hold-off is over: now it is evaluated and asks the owner.
  ASSERT_TRUE(tovrel::testing::eventually([&] { return questions().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(questions().front().purpose, "list the refunds");
  ASSERT_TRUE(approve_question(questions().front()));
  EXPECT_EQ(settled(token, second).value("status", std::string()), "ready") << last_body_;
  EXPECT_FALSE(shared->held_off(second, Clock::now()));
}

TEST_F(NodeRuns, AVaultLockedBetweenTheReleaseAndItsRowLeavesNeitherARowNorARecord) {
  start();
  const auto token = add_agent();
  // The owner locks the vault just as the values reach the node.
  std::atomic<bool> locked_once{false};
  release_hook_->set([&] {
    std::lock_guard lock(slot_->mutex);
    locked_once = vault().lock().has_value();
  });
  owner_answers(true);
  const auto run = request_run(token);
  ASSERT_NE(run, 0u);
  EXPECT_EQ(settled(token, run).value("status", std::string()), "ready") << "the values went to the node";
  // The node's proxy still serves the session, so the host still watches it.
  EXPECT_TRUE(tovrel::testing::eventually([&] { return node_->shared()->live_sessions().size() == 1; },
                                          std::chrono::seconds(10)));
  ASSERT_TRUE(locked_once);
  release_hook_->set(nullptr);

  ASSERT_TRUE(locked([](vault::Vault& v) { return v.unlock(vault::testing::kTestPassphrase).has_value(); }));
  EXPECT_EQ(rows("reason LIKE '%Cloud run " + std::to_string(run) + " of the node%'"), 0) << "no row after the lock";
  // The record follows the node's answer, under the same vault guard as the row.
  std::lock_guard lock(slot_->mutex);
  auto c = vault().connection();
  ASSERT_TRUE(c);
  EXPECT_EQ(query_int(**c, "SELECT count(*) FROM cloud_run WHERE relay_run_id = " + std::to_string(run)), 0);
}

}  // namespace
}  // namespace tovrel::node
