// The app's node against a real vault, the in-process relay on loopback and a cloud agent
// that speaks HTTP to it; Tailscale is a scripted command line, since none runs here.
#include "node/node.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "broker/approvals/queue.hpp"
#include "broker/run/question.hpp"
#include "common/boot_clock.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "node/embedded/embedded.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agents/declaration.hpp"
#include "vault/agents/exceptions.hpp"
#include "vault/devices/cloud_device_records.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::node {
namespace {

namespace fs = std::filesystem;
using json::Json;
using vault::testing::query_int;

constexpr std::string_view kValue = "sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

class NodeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = paths::data_dir() / "vaults";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "node.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
    broker_.vault = slot_;
    broker_.approvals = std::make_shared<broker::approvals::ApprovalQueue>();

    vault::ItemDraft draft;
    draft.title = "Stripe live key";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::testing::field("token", kValue, true));
    auto item = vault().add(std::move(draft));
    ASSERT_TRUE(item);
    item_ = item->id;
    ASSERT_TRUE(vault().set_env_binding_with(item_, "STRIPE_KEY", "token", std::vector<std::string>{"api.stripe.com"}));
    vault::agents::Declaration declaration;
    declaration.project = "payments";
    declaration.environment = vault::agents::Environment::Production;
    ASSERT_TRUE(vault().set_declaration(item_, declaration));

    NodeOptions options;
    options.dir = home_.path() / "node";
    options.backend = std::make_shared<tovrel_relay::embedded::EmbeddedRelay>();
    options.keys = std::make_shared<master_key::NoKeychain>();
    options.tailscale = tailscale_;
    node_.emplace(std::move(options));
  }
  void TearDown() override {
    if (owner_.joinable()) owner_.join();
    node_.reset();
  }

  vault::Vault& vault() { return *slot_->vault; }
  // The vault under its slot's lock, as the node's threads use it at the same time.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(slot_->mutex);
    return f(vault());
  }

  void start() {
    ASSERT_TRUE(node_->set_route(slot_, true));
    auto started = node_->start(slot_, broker_);
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
  }

  // A cloud agent on the node that the owner let use the item; its bearer token.
  std::string add_agent() {
    auto shared = node_->shared();
    auto added = shared->add_agent("ci", false, 30, std::nullopt);
    EXPECT_TRUE(added) << added.error().message;
    if (!added) return {};
    locked([&](vault::Vault& v) {
      auto id = v.cloud_agent_for_relay(static_cast<std::int64_t>(added->agent));
      ASSERT_TRUE(id && *id);
      vault_agent_ = **id;
      EXPECT_TRUE(v.add_agent_exception(vault_agent_, item_, vault::exceptions::ExceptionKind::Only));
    });
    EXPECT_TRUE(shared->refresh());
    return std::string(added->token->view());
  }

  http::DestinationUrl node_url() const {
    auto shared = node_->shared();
    std::uint16_t port = 0;
    shared->with_node([&](backend::RunningNode& node, const std::string&) { port = node.node_addr().port(); });
    return *http::parse_destination("http://127.0.0.1:" + std::to_string(port));
  }

  Json call(std::string_view token, http::HttpMethod method, const std::string& path, std::string body = {}) {
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    request.bearer = SecretText(token);
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    auto answer = http::send_with(node_url(), request, std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr);
    EXPECT_TRUE(answer);
    if (!answer) return Json();
    last_body_ = std::string(answer->body.view());
    auto parsed = Json::parse(last_body_, nullptr, false);
    return parsed.is_object() && parsed.contains("result") ? parsed["result"] : parsed;
  }

  // The run the agent asks for, over the one item it sees.
  std::uint64_t request_run(std::string_view token) {
    const Json access = call(token, http::HttpMethod::Get, "/v1/access");
    EXPECT_EQ(access["items"].size(), 1u) << last_body_;
    if (access["items"].empty()) return 0;
    const Json asked = {{"items", {access["items"][0]["item_id"]}},
                        {"command", {"curl", "https://api.stripe.com/v1/charges"}},
                        {"purpose", "list the charges"},
                        {"user_request", "how much did we earn"}};
    const Json run = call(token, http::HttpMethod::Post, "/v1/runs", asked.dump());
    EXPECT_TRUE(run.contains("run_id")) << last_body_;
    return run.value("run_id", std::uint64_t{0});
  }

  Json settled(std::string_view token, std::uint64_t run) {
    for (int i = 0; i < 20; ++i) {
      Json view = call(token, http::HttpMethod::Get, "/v1/runs/" + std::to_string(run) + "?wait=2");
      if (view.value("status", std::string()) != "pending") return view;
    }
    return Json();
  }

  // The owner: answers the first question that reaches the queue.
  void owner_answers(bool approve) {
    owner_ = std::thread([this, approve] {
      for (int i = 0; i < 3000; ++i) {
        auto pending = broker_.approvals->pending();
        if (!pending.empty()) {
          if (approve) {
            broker::approvals::ApprovalProof proof;
            proof.action = broker::approvals::actions::ApproveRun{pending.front()};
            proof.issued_at = BootClock::now();
            proof.request_digest = broker::run::request_digest(pending.front());
            (void)broker_.approvals->approve(std::move(proof));
          } else {
            (void)broker_.approvals->deny(pending.front().id);
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  std::int64_t rows(std::string_view where) {
    std::lock_guard lock(slot_->mutex);
    auto c = vault().connection();
    return query_int(**c, "SELECT count(*) FROM activity WHERE " + std::string(where));
  }

  tovrel::testing::TempHome home_;
  vault::SharedVaultSlot slot_;
  broker::decide::BrokerContext broker_;
  std::shared_ptr<testing::ScriptedTailscale> tailscale_ = std::make_shared<testing::ScriptedTailscale>();
  std::optional<Node> node_;
  std::int64_t item_ = 0;
  std::int64_t vault_agent_ = 0;
  std::string last_body_;
  std::thread owner_;
};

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
  EXPECT_EQ(rows("operation = 'cloud run' AND decision = 'deny' AND agent_id IS NULL AND reason LIKE 'This agent is "
                 "not a cloud agent of the vault that is open now. Run %'"),
            1);
  EXPECT_EQ(rows("decision = 'allow' AND reason LIKE '%proxy of the node%'"), 0);
}

}  // namespace
}  // namespace tovrel::node
