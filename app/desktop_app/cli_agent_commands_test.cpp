// Owner-wire commands about agents over the real "owner.sock": agents registered, granted and
// revoked, operations, access requests and waiting runs, and the commands about the vault
// itself (decision export, passphrase, restore, backup).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "broker/run/question.hpp"
#include "app/desktop_app/cli_fixture.hpp"

namespace tovrel::desktop {
namespace {

using namespace cli_testing;

TEST_F(CliCommands, AgentsAreRegisteredShownGrantedAndRevoked) {
  login();
  ASSERT_EQ(ask(R"({"cmd":"item_add","item":{"name":"Deploy","kind":"api_key","secret":"v"}})")["ok"], true);

  auto made = ask(R"({"cmd":"agent_add","name":"ci"})");
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["data"]["type"], "token");
  EXPECT_EQ(made["data"]["agent"]["name"], "ci");
  EXPECT_FALSE(made["data"]["token"].get<std::string>().empty());
  EXPECT_EQ(ask(R"({"cmd":"agent_connect","name":"CI"})")["code"], "agent_exists");
  // A host's setup: the agent is registered, and its token handed out once the owner confirms.
  auto connected = ask_owner(R"({"cmd":"agent_connect","name":"laptop"})");
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_EQ(connected["data"]["agent"]["name"], "laptop");
  EXPECT_FALSE(connected["data"]["token"].get<std::string>().empty());
  EXPECT_EQ(ask(R"({"cmd":"agent_revoke","agent":"laptop"})")["ok"], true);

  const std::string project = std::filesystem::canonical(h.home()).string();
  auto granted =
      ask_owner(R"({"cmd":"grant_set","agent":"ci","items":["Deploy"],"folder":")" + project + R"(","mode":"ask"})");
  ASSERT_EQ(granted["ok"], true) << granted.dump();
  auto shown = ask(R"({"cmd":"agent_show","agent":"ci"})");
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  ASSERT_EQ(shown["data"]["grants"].size(), 1u);
  EXPECT_EQ(shown["data"]["grants"][0]["item_name"], "Deploy");
  EXPECT_EQ(shown["data"]["grants"][0]["folder"], project);
  EXPECT_EQ(shown["data"]["grants"][0]["mode"], "ask");
  EXPECT_EQ(shown["data"]["agent"]["revoked"], false);

  auto ruled = ask_owner(R"({"cmd":"grant_rule","agent":"ci","item":"Deploy","rule":{"allow":["git push"]}})");
  EXPECT_EQ(ruled["ok"], true) << ruled.dump();
  EXPECT_EQ(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["grants"][0]["rule"]["allow"],
            Json::array({"git push"}));

  auto rotated = ask_owner(R"({"cmd":"agent_rotate","agent":"ci"})");
  ASSERT_EQ(rotated["ok"], true) << rotated.dump();
  EXPECT_NE(rotated["data"]["token"], made["data"]["token"]);

  auto wide = ask_owner(R"({"cmd":"agent_see_all","agent":"ci","on":true})");
  EXPECT_EQ(wide["ok"], true) << wide.dump();
  EXPECT_EQ(ask(R"({"cmd":"agent_list"})")["data"]["agents"][0]["sees_all"], true);
  // Taking sight away needs no check.
  EXPECT_EQ(ask(R"({"cmd":"agent_see_all","agent":"ci","on":false})")["ok"], true);

  auto lifetime = ask(R"({"cmd":"token_lifetime"})");
  EXPECT_EQ(lifetime["data"]["type"], "lifetime") << lifetime.dump();
  EXPECT_EQ(ask_owner(R"({"cmd":"token_lifetime","days":30})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"token_lifetime"})")["data"]["days"], 30);

  EXPECT_EQ(ask(R"({"cmd":"grant_remove","agent":"ci","item":"Deploy"})")["ok"], true);
  EXPECT_TRUE(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["grants"].empty());
  EXPECT_EQ(ask(R"({"cmd":"agent_revoke","agent":"ci"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["agent"]["revoked"], true);
}


TEST_F(CliCommands, AWaitingRunIsApprovedAfterTheOwnersCheckOrDeniedAtOnce) {
  login();
  auto* queue = h.app().approval_queue();
  ASSERT_NE(queue, nullptr) << "the broker did not start";
  auto wait_for = [&](std::string agent) {
    broker::approvals::PendingRun run;
    run.agent = std::move(agent);
    run.command = {"git", "push"};
    run.cwd = "/src/app";
    return std::thread([queue, run] {
      // The digest the owner's approval names is that of the run as the queue shows it.
      broker::approvals::Digest baseline{};
      baseline.fill(2);
      (void)queue->wait_for_question(run, 7, broker::run::request_digest(run), baseline, 20s, [] { return true; });
    });
  };
  auto first = wait_for("ci");
  ASSERT_TRUE(testing::eventually([&] { return queue->pending().size() == 1; }, 5s));
  const std::string run = std::to_string(queue->pending().at(0).id);
  EXPECT_EQ(ask(R"({"cmd":"run_approve","run":)" + run + R"(,"remember":true})")["message"],
            "This run cannot teach a pattern. Approve it once without --remember.");
  auto approved = ask_owner(R"({"cmd":"run_approve","run":)" + run + "}");
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  first.join();
  EXPECT_TRUE(queue->pending().empty());

  auto second = wait_for("laptop");
  ASSERT_TRUE(testing::eventually([&] { return queue->pending().size() == 1; }, 5s));
  auto denied = ask(R"({"cmd":"run_deny","run":)" + std::to_string(queue->pending().at(0).id) + "}");
  EXPECT_EQ(denied["ok"], true) << denied.dump();
  second.join();
  EXPECT_EQ(ask(R"({"cmd":"run_deny","run":424242})")["code"], "not_found");
  EXPECT_EQ(ask(R"({"cmd":"pattern_remove","pattern":424242})")["ok"], false);
}

TEST_F(CliCommands, TheDecisionLogIsExportedAfterTheOwnersCheck) {
  login();
  auto exported = ask_owner(R"({"cmd":"decision_export"})");
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  EXPECT_EQ(exported["data"]["type"], "export");
  EXPECT_TRUE(exported["data"]["jsonl"].is_string());
}

TEST_F(CliCommands, APassphraseChangeNeedsTheCurrentPassphrase) {
  login();
  auto wrong = ask(R"({"cmd":"change_passphrase","current":"not it at all","new":"another long passphrase 42"})");
  EXPECT_EQ(wrong["ok"], false) << wrong.dump();
  auto changed = ask(R"({"cmd":"change_passphrase","current":")" + std::string(kPass) +
                     R"(","new":"another long passphrase 42"})");
  EXPECT_EQ(changed["ok"], true) << changed.dump();
  EXPECT_TRUE(h.app().owner.session.lock_ending_runs(nullptr, "test"));
  EXPECT_TRUE(h.app().owner.session.unlock_checked("another long passphrase 42", false, 0, 2));
}

TEST_F(CliCommands, ARestoreOpensTheWindowsRestorePageForTheBackup) {
  login();
  const auto backup = h.home() / "backup.db";
  { std::ofstream(backup) << "x"; }
  auto answer = ask(R"({"cmd":"restore","backup":")" + backup.string() + R"("})");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(h.app().start().start_page, 3);
  EXPECT_EQ(h.app().start().restore_source_input, backup.string());
}

TEST_F(CliCommands, ABackupAfterTheOwnersCheckLocksTheVaultAndEndsTheSession) {
  login();
  const auto target = h.home() / "copy.db";
  auto written = ask_owner(R"({"cmd":"backup","path":")" + target.string() + R"("})");
  EXPECT_EQ(written["ok"], true) << written.dump();
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(h.app().owner.session.is_locked());
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["code"], "session_required");
}

TEST_F(CliCommands, AnOperationIsAllowedAfterTheOwnersCheckAndTakenAwayWithout) {
  login();
  auto added = ask(R"({"cmd":"item_add","item":{"name":"Sales API","kind":"api_key","secret":"sk-sales"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const auto item_id = added["data"]["items"][0]["id"].get<std::uint64_t>();
  ASSERT_EQ(ask(R"({"cmd":"agent_add","name":"ci"})")["ok"], true);
  auto command = [](std::string_view cmd, std::string_view operation) {
    return fmt::format(R"({{"cmd":"{}","agent":"ci","item":"Sales API","operation":"{}"}})", cmd, operation);
  };

  // A name the vault would refuse never asks the owner.
  for (const std::string& bad : std::vector<std::string>{"Get_Sales", std::string(65, 'a'), "", "get sales"}) {
    auto answer = ask(command("operation_allow", bad));
    EXPECT_EQ(answer["code"], "invalid_input") << bad << ": " << answer.dump();
    EXPECT_EQ(answer["message"], "A value is not valid. Examine the required fields and the passphrase.");
    EXPECT_EQ(h.app().owner_dialog(), nullptr) << bad;
  }
  EXPECT_EQ(ask(R"({"cmd":"operation_allow","agent":"nobody","item":"Sales API","operation":"get_sales_summary"})")["code"],
            "not_found");

  // Cancelled in the window: nothing is allowed.
  EXPECT_EQ(ask_owner(command("operation_allow", "get_sales_summary"), false)["code"], "cancelled");
  EXPECT_TRUE(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["operations"].empty());

  auto allowed = ask_owner(command("operation_allow", "get_sales_summary"));
  ASSERT_EQ(allowed["ok"], true) << allowed.dump();
  EXPECT_EQ(allowed["message"], "The agent can use the operation. The bouncer decides each use.");
  const Json expected = Json::array({{{"item_id", item_id}, {"item_name", "Sales API"}, {"operation", "get_sales_summary"}}});
  EXPECT_EQ(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["operations"], expected);
  EXPECT_EQ(newest_event("Sales API"), "operation_allowed");
  // Allowing it again changes nothing and writes no second event.
  EXPECT_EQ(ask_owner(command("operation_allow", "get_sales_summary"))["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["operations"], expected);
  const auto kinds = event_kinds("Sales API");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "operation_allowed"), 1);
  // 64 characters are within the limit.
  EXPECT_EQ(ask_owner(command("operation_allow", std::string(64, 'z')))["ok"], true);

  // Taking an operation away needs no check.
  auto removed = ask(command("operation_remove", "get_sales_summary"));
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["message"], "The operation is taken away from the agent.");
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  auto left = ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["operations"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["operation"], std::string(64, 'z'));
  EXPECT_EQ(newest_event("Sales API"), "operation_removed");
}


class CliAccessRequests : public CliCommands {
 protected:
  void SetUp() override {
    CliCommands::SetUp();
    login();
    auto made = h.app().owner.session.register_agent("ci");
    ASSERT_TRUE(made) << made.error().message;
    agent = static_cast<std::int64_t>(made->agent.id);
    auto guard = h.app().owner.session.unlocked();
    ASSERT_TRUE((*guard)->set_agent_sees_all(agent, true));
  }

  // An access request of the agent for a new credential; its id.
  std::int64_t file_request(std::string title) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(vault::Field{"token", vault::SecretValue("sk-" + d.title), true});
    const auto item = add_raw(std::move(d));
    auto guard = h.app().owner.session.unlocked();
    auto filed = (*guard)->request_access(agent, item, "to deploy the site", "/src/app");
    EXPECT_TRUE(filed) << (filed ? "" : filed.error().to_string());
    return filed ? filed->first : 0;
  }

  // The state of a request as `request_list` with "all" shows it.
  std::string state_of(std::int64_t request) {
    const auto listed = ask(R"({"cmd":"request_list","all":true})");
    for (const auto& r : listed["data"]["requests"]) {
      if (r["id"] == request) return r["state"];
    }
    return "missing";
  }

  std::int64_t agent = 0;
};

TEST_F(CliAccessRequests, ARequestIsGrantedAfterTheOwnersCheckForTheFolderAndModeGiven) {
  const auto request = file_request("Deploy");
  const std::string id = std::to_string(request);
  auto open = ask(R"({"cmd":"request_list"})");
  ASSERT_EQ(open["data"]["requests"].size(), 1u) << open.dump();
  const auto& row = open["data"]["requests"][0];
  EXPECT_EQ(row["id"], request);
  EXPECT_EQ(row["agent_name"], "ci");
  EXPECT_EQ(row["item_name"], "Deploy");
  EXPECT_EQ(row["reason"], "to deploy the site");
  EXPECT_EQ(row["cwd"], "/src/app");
  EXPECT_EQ(row["state"], "open");

  struct Case {
    std::string command;
    std::string code;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {R"({"cmd":"request_grant","request":424242,"mode":"ask"})", "not_found", ""},
      {R"({"cmd":"request_grant","request":)" + id + R"(,"folder":"/","mode":"ask"})", "invalid_input",
       "The project directory cannot be the root directory. Choose Any folder instead."},
      {R"({"cmd":"request_grant","request":)" + id + R"(,"folder":"/no/such/project","mode":"ask"})", "invalid_input",
       "Type the absolute path of an existing project directory, or choose Any folder."},
  };
  for (const auto& c : refusals) {
    auto answer = ask(c.command);
    EXPECT_EQ(answer["code"], c.code) << answer.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
    EXPECT_EQ(h.app().owner_dialog(), nullptr) << c.command;
  }
  EXPECT_EQ(ask_owner(R"({"cmd":"request_grant","request":)" + id + R"(,"mode":"ask"})", false)["code"], "cancelled");
  EXPECT_EQ(state_of(request), "open");

  const std::string project = std::filesystem::canonical(h.home()).string();
  auto granted = ask_owner(R"({"cmd":"request_grant","request":)" + id + R"(,"folder":")" + project +
                           R"(","mode":"bouncer"})");
  ASSERT_EQ(granted["ok"], true) << granted.dump();
  EXPECT_EQ(granted["message"], "ci can use \"Deploy\". The bouncer decides each use.");
  auto shown = ask(R"({"cmd":"agent_show","agent":"ci"})")["data"];
  ASSERT_EQ(shown["grants"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["grants"][0]["item_name"], "Deploy");
  EXPECT_EQ(shown["grants"][0]["folder"], project);
  EXPECT_EQ(shown["grants"][0]["mode"], "bouncer");
  ASSERT_EQ(shown["requests"].size(), 1u);
  EXPECT_EQ(shown["requests"][0]["state"], "granted");
  EXPECT_TRUE(ask(R"({"cmd":"request_list"})")["data"]["requests"].empty());

  // A request that is closed is refused without asking the owner again.
  auto again = ask(R"({"cmd":"request_grant","request":)" + id + R"(,"mode":"ask"})");
  EXPECT_EQ(again["code"], "not_found") << again.dump();
  EXPECT_EQ(again["message"], "The request is not open any more.");
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
}

TEST_F(CliAccessRequests, ADeniedRequestCannotBeGrantedOrDeniedAgain) {
  const auto request = file_request("Backup");
  const std::string id = std::to_string(request);
  auto denied = ask(R"({"cmd":"request_deny","request":)" + id + "}");
  ASSERT_EQ(denied["ok"], true) << denied.dump();
  EXPECT_EQ(denied["message"], "The access request is denied.");
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(state_of(request), "denied");
  EXPECT_EQ(newest_event("Backup"), "access_denied");

  EXPECT_EQ(ask(R"({"cmd":"request_deny","request":)" + id + "}")["code"], "not_found");
  EXPECT_EQ(ask(R"({"cmd":"request_deny","request":424242})")["code"], "not_found");
  auto grant = ask(R"({"cmd":"request_grant","request":)" + id + R"(,"mode":"bouncer"})");
  EXPECT_EQ(grant["message"], "The request is not open any more.") << grant.dump();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_TRUE(ask(R"({"cmd":"agent_show","agent":"ci"})")["data"]["grants"].empty());
}

}  // namespace
}  // namespace tovrel::desktop
