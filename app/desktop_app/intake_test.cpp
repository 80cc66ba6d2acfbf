// Owner-wire commands taken in by the frame loop from the real "owner.sock", with a
// command-line session opened in the app as a confirmed login opens it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/json.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "tests/support/owner_line.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::DesktopHarness;

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::open_new_vault(h));
    auto token = h.app().cli.open_session(*h.app().owner.session.epoch(), h.app().deps().clocks->boot());
    ASSERT_TRUE(token);
    session = std::string(token->view());
  }

  std::int64_t add(std::string title, std::string service) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(vault::Field{"service", vault::SecretValue(service), false});
    d.fields.push_back(vault::Field{"token", vault::SecretValue("sk-" + service), true});
    auto guard = h.app().owner.session.unlocked();
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added) << added.error().to_string();
    return added ? added->id : 0;
  }

  // One request line with this test's session, answered while the frames run.
  Json ask(const std::string& command) {
    const std::string line = R"({"v":1,"session":")" + session + R"(","command":)" + command + "}";
    auto reply = std::async(std::launch::async, [path = h.data_dir() / "owner.sock", line] {
      return testing::ask_line(path, line);
    });
    EXPECT_TRUE(h.frames_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return Json::parse(reply.get());
  }

  DesktopHarness h;
  std::string session;
};

TEST_F(Intake, ItemListAnswersTheMatchingCredentialsWithoutSecrets) {
  const auto stripe = add("Stripe live", "stripe");
  const auto old = add("Stripe old", "stripe");
  add("GitHub", "github");
  {
    auto guard = h.app().owner.session.unlocked();
    ASSERT_TRUE((*guard)->set_env_binding_with(stripe, "STRIPE_KEY", "token", std::nullopt));
  }
  auto archived_now = h.app().owner.session.archive(old);
  ASSERT_TRUE(archived_now) << archived_now.error().message;

  auto all = ask(R"({"cmd":"item_list"})");
  EXPECT_EQ(all["ok"], true) << all.dump();
  EXPECT_EQ(all["message"], "2 credentials match.");
  ASSERT_EQ(all["data"]["items"].size(), 2u) << all.dump();
  EXPECT_EQ(all.dump().find("sk-"), std::string::npos);

  auto stripes = ask(R"({"cmd":"item_list","query":"stripe"})");
  ASSERT_EQ(stripes["data"]["items"].size(), 1u) << stripes.dump();
  EXPECT_EQ(stripes["message"], "1 credential matches.");
  EXPECT_EQ(stripes["data"]["items"][0]["id"], stripe);
  EXPECT_EQ(stripes["data"]["items"][0]["service"], "stripe");
  EXPECT_EQ(stripes["data"]["items"][0]["archived"], false);
  EXPECT_EQ(stripes["data"]["items"][0]["variable"], "STRIPE_KEY");
  EXPECT_TRUE(all["data"]["items"][0]["variable"].is_null() || all["data"]["items"][1]["variable"].is_null());

  auto archived = ask(R"({"cmd":"item_list","archived":true})");
  ASSERT_EQ(archived["data"]["items"].size(), 1u) << archived.dump();
  EXPECT_EQ(archived["data"]["items"][0]["id"], old);
  EXPECT_EQ(archived["data"]["items"][0]["archived"], true);
}

TEST_F(Intake, ItemListFindsAndNamesAKeyByTheServiceAndHostItsPageShows) {
  auto added = h.app().owner.session.add_detected("sk-proj-" + std::string(48, 'Q'), std::nullopt);
  ASSERT_TRUE(added && added->size() == 1);
  const std::int64_t id = added->front().id;
  for (const std::string query : {"api.openai.com", "openai"}) {
    auto found = ask(R"({"cmd":"item_list","query":")" + query + R"("})");
    ASSERT_EQ(found["data"]["items"].size(), 1u) << query << found.dump();
    EXPECT_EQ(found["data"]["items"][0]["id"], id);
    EXPECT_EQ(found["data"]["items"][0]["service"], "OpenAI");
  }
}

TEST_F(Intake, ItemListNeedsTheSessionAndAnUnlockedVault) {
  const std::string live = session;
  session = "tovrel_cli_" + std::string(52, 'a');
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["code"], "session_required");
  session = live;
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"lock"})")["ok"], true);
  // Locking ends every session, so the same token no longer counts.
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["code"], "session_required");
}

TEST_F(Intake, AgentListNamesEveryAgentAndWhoSeesAllNames) {
  auto quiet = h.app().owner.session.register_agent("quiet");
  auto wide = h.app().owner.session.register_agent("wide");
  ASSERT_TRUE(quiet && wide);
  {
    auto guard = h.app().owner.session.unlocked();
    ASSERT_TRUE((*guard)->set_agent_sees_all(static_cast<std::int64_t>(wide->agent.id), true));
  }
  auto list = ask(R"({"cmd":"agent_list"})");
  EXPECT_EQ(list["message"], "2 agents.") << list.dump();
  ASSERT_EQ(list["data"]["agents"].size(), 2u);
  EXPECT_EQ(list["data"]["agents"][0]["name"], "quiet");
  EXPECT_EQ(list["data"]["agents"][0]["sees_all"], false);
  EXPECT_EQ(list["data"]["agents"][1]["name"], "wide");
  EXPECT_EQ(list["data"]["agents"][1]["sees_all"], true);
  EXPECT_EQ(list["data"]["agents"][1]["token_expired"], false);
  EXPECT_EQ(list.dump().find(std::string(wide->token.view())), std::string::npos);  // never a token
}

TEST_F(Intake, StatusNamesTheVaultAndTheBrokerAndCountsOnlyForASession) {
  auto with = ask(R"({"cmd":"status"})");
  EXPECT_EQ(with["message"], "Tovrel is running. The vault is unlocked.");
  const auto& view = with["data"];
  EXPECT_EQ(view["type"], "status");
  EXPECT_EQ(view["version"], "0.5.20");
  EXPECT_EQ(view["vault"], "unlocked");
  EXPECT_EQ(view["vault_path"], std::filesystem::canonical(h.home() / "v.db").string());
  EXPECT_EQ(view["session"], true);
  EXPECT_EQ(view["waiting_runs"], 0);
  EXPECT_EQ(view["open_requests"], 0);
  EXPECT_EQ(view["items_to_review"], 0);
  const bool running = std::holds_alternative<BrokerRunning>(h.app().broker);
  EXPECT_EQ(view["broker"], running ? "running" : std::get<BrokerFailed>(h.app().broker).message);

  session = "tovrel_cli_" + std::string(52, 'a');
  auto without = ask(R"({"cmd":"status"})");
  EXPECT_EQ(without["data"]["session"], false);
  EXPECT_TRUE(without["data"]["waiting_runs"].is_null()) << without.dump();
  EXPECT_TRUE(without["data"]["items_to_review"].is_null());
}

TEST_F(Intake, PatternsAndRunsAreEmptyInANewVault) {
  auto list = ask(R"({"cmd":"pattern_list"})");
  EXPECT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["message"], "0 remembered patterns.");
  EXPECT_TRUE(list["data"]["patterns"].empty());
  auto runs = ask(R"({"cmd":"run_list"})");
  EXPECT_EQ(runs["message"], "0 runs wait for you.") << runs.dump();
  EXPECT_EQ(runs["data"]["type"], "runs");
  EXPECT_TRUE(runs["data"]["runs"].empty());
}

TEST_F(Intake, ActivityNarrowsToTheNamedAgentAndCredentialWithinTheLimit) {
  const auto stripe = add("Stripe live", "stripe");
  const auto github = add("GitHub", "github");
  auto ci = h.app().owner.session.register_agent("ci");
  auto laptop = h.app().owner.session.register_agent("laptop");
  ASSERT_TRUE(ci && laptop);
  {
    auto guard = h.app().owner.session.unlocked();
    const auto record = [&](const vault::agents::AgentSummary& agent, std::int64_t item, std::string operation) {
      vault::agents::NewActivity a;
      a.agent_id = static_cast<std::int64_t>(agent.id);
      a.item_id = item;
      a.agent_name = agent.name;
      a.operation = std::move(operation);
      a.reason = "asked";
      const std::int64_t items[] = {item};
      ASSERT_TRUE((*guard)->record_activity_for_items(a, items));
    };
    record(ci->agent, stripe, "run deploy");
    record(ci->agent, github, "run push");
    record(laptop->agent, stripe, "run test");
  }
  EXPECT_EQ(ask(R"({"cmd":"activity"})")["data"]["entries"].size(), 3u);
  auto of_ci = ask(R"({"cmd":"activity","agent":"CI"})");
  ASSERT_EQ(of_ci["data"]["entries"].size(), 2u) << of_ci.dump();
  EXPECT_EQ(of_ci["message"], "2 activity entries.");
  EXPECT_EQ(of_ci["data"]["entries"][0]["agent"], "ci");
  EXPECT_EQ(of_ci["data"]["entries"][0]["decision"], "allow");
  auto one = ask(R"({"cmd":"activity","agent":"ci","item":"Stripe live"})");
  ASSERT_EQ(one["data"]["entries"].size(), 1u) << one.dump();
  EXPECT_EQ(one["data"]["entries"][0]["operation"], "run deploy");
  EXPECT_EQ(ask(R"({"cmd":"activity","limit":1})")["data"]["entries"].size(), 1u);
  EXPECT_EQ(ask(R"({"cmd":"activity","agent":"nobody"})")["code"], "not_found");
  auto requests = ask(R"({"cmd":"request_list","all":true})");
  EXPECT_EQ(requests["message"], "0 access requests.") << requests.dump();
}

TEST_F(Intake, RunListShowsARunThatWaitsForTheOwner) {
  auto* queue = h.app().approval_queue();
  ASSERT_NE(queue, nullptr) << "the broker did not start";
  broker::approvals::PendingRun run;
  run.agent = "ci";
  run.command = {"git", "push"};
  run.cwd = "/src/app";
  run.env_names = {"GITHUB_TOKEN"};
  run.purpose = "publish the branch";
  run.risk = "changing";
  std::thread waiter([&] {
    broker::approvals::Digest request{}, baseline{};
    request.fill(1);
    baseline.fill(2);
    (void)queue->wait_for_question(run, 7, request, baseline, 20s, [] { return true; });
  });
  ASSERT_TRUE(testing::eventually([&] { return !queue->pending().empty(); }, 5s));
  auto runs = ask(R"({"cmd":"run_list"})");
  EXPECT_EQ(runs["message"], "1 run waits for you.") << runs.dump();
  ASSERT_EQ(runs["data"]["runs"].size(), 1u);
  const auto& row = runs["data"]["runs"][0];
  EXPECT_EQ(row["agent"], "ci");
  EXPECT_EQ(row["command"], Json::array({"git", "push"}));
  EXPECT_EQ(row["variables"], Json::array({"GITHUB_TOKEN"}));
  EXPECT_EQ(row["can_remember"], false);
  EXPECT_TRUE(queue->deny(queue->pending().at(0).id));
  waiter.join();
}

}  // namespace
}  // namespace tovrel::desktop
