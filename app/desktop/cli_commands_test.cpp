// Owner-wire commands that show or change something, over the real "owner.sock": the
// session from a login the owner confirms in the window's check, credentials added,
// shown, changed and removed, agents and grants, and the checks the commands wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "broker/run/question.hpp"
#include "common/json.hpp"
#include "owner/store/item_reading.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/owner_line.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::DesktopHarness;

constexpr std::string_view kPass = testing::kHarnessPassphrase;

class CliCommands : public ::testing::Test {
 protected:
  // With `clipboard`, the app has a helper program whose clipboard the test reads.
  explicit CliCommands(bool clipboard = false) : h(deps(clipboard)) {}

  desktop::DesktopDeps deps(bool clipboard) {
    desktop::DesktopDeps d;
    if (clipboard) d.locate_helper = [helper = helper] { return helper; };
    return d;
  }

  void SetUp() override {
    ASSERT_TRUE(testing::open_new_vault(h));
  }

  std::string line(const std::string& command) const {
    if (session.empty()) return R"({"v":1,"command":)" + command + "}";
    return R"({"v":1,"session":")" + session + R"(","command":)" + command + "}";
  }

  std::future<std::string> send(const std::string& command) {
    return std::async(std::launch::async, [path = h.data_dir() / "owner.sock", l = line(command)] {
      return testing::ask_line(path, l);
    });
  }

  static bool ready(std::future<std::string>& reply) { return reply.wait_for(0s) == std::future_status::ready; }

  // A command answered without the owner.
  Json ask(const std::string& command) {
    auto reply = send(command);
    EXPECT_TRUE(h.frames_until([&] { return ready(reply); }));
    return Json::parse(reply.get());
  }

  // A command that waits for the owner's check, confirmed (or cancelled) in the window.
  Json ask_owner(const std::string& command, bool confirm = true) {
    auto reply = send(command);
    if (!h.frames_until([&] { return ready(reply) || h.app().owner_dialog() != nullptr; })) return Json();
    if (ready(reply)) {
      ADD_FAILURE() << "answered without the owner";
      return Json::parse(reply.get());
    }
    EXPECT_EQ(h.app().owner_dialog()->behind, owner_check::Behind::CommandLine);
    EXPECT_TRUE(confirm ? testing::confirm_owner_check(h, kPass) : testing::cancel_owner_check(h))
        << (h.app().owner_dialog() && h.app().owner_dialog()->error ? *h.app().owner_dialog()->error : h.app().status_text);
    // A check left open would keep the command waiting for the line server's deadline.
    if (h.app().owner_dialog()) h.app().close_owner_check();
    EXPECT_TRUE(h.frames_until([&] { return ready(reply); }));
    return Json::parse(reply.get());
  }

  void login() {
    auto answer = ask_owner(R"({"cmd":"login"})");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    session = answer["data"]["token"];
  }

  std::int64_t add_raw(vault::ItemDraft d) {
    auto guard = h.app().owner.session.unlocked();
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added) << added.error().to_string();
    return added ? added->id : 0;
  }

  // A credential whose custom detail holds a one-time-code setting.
  void add_code_item(std::string title) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::Custom;
    d.fields.push_back(vault::Field{"api_secret", vault::SecretValue("s3cret"), true});
    d.fields.push_back(vault::Field{owner::owner_store::detail_field_name("One-time password"),
                                    vault::SecretValue("otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP"), true});
    add_raw(std::move(d));
  }

  // The kinds of a credential's history events, newest first.
  std::vector<std::string> event_kinds(const std::string& item) {
    auto history = ask(R"({"cmd":"item_history","item":")" + item + R"("})");
    EXPECT_EQ(history["ok"], true) << history.dump();
    std::vector<std::string> kinds;
    for (const auto& e : history["data"]["events"]) kinds.push_back(e["kind"]);
    return kinds;
  }
  std::string newest_event(const std::string& item) {
    const auto kinds = event_kinds(item);
    return kinds.empty() ? std::string() : kinds.front();
  }

  // Declared before the harness, which takes it at its start.
  std::shared_ptr<testing::FakeHelper> helper = std::make_shared<testing::FakeHelper>();
  DesktopHarness h;
  std::string session;
};

TEST_F(CliCommands, ALoginConfirmedInTheWindowCarriesACredentialFromAddToShowToLogout) {
  login();
  EXPECT_TRUE(session.starts_with("tovrel_cli_")) << session;
  EXPECT_EQ(h.app().cli.session_count(), 1u);

  auto added = ask(R"({"cmd":"item_add","item":{"name":"Deploy key","kind":"api_key","service":"github",)"
                   R"("secret":"ghp_typed_at_the_terminal","details":[{"label":"Region","value":"eu-1"}]}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["message"], "\"Deploy key\" is added.");
  ASSERT_EQ(added["data"]["type"], "items");
  ASSERT_EQ(added["data"]["items"].size(), 1u);
  const auto id = added["data"]["items"][0]["id"].get<std::uint64_t>();
  EXPECT_EQ(added["data"]["items"][0]["service"], "github");

  auto shown = ask(R"({"cmd":"item_show","item":"deploy KEY"})");
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  const auto& view = shown["data"];
  EXPECT_EQ(view["type"], "item");
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["kind"], "api_key");
  EXPECT_EQ(view["secret_fields"], Json::array({"token"}));
  ASSERT_EQ(view["details"].size(), 1u);
  EXPECT_EQ(view["details"][0]["label"], "Region");
  EXPECT_EQ(view["details"][0]["value"], "eu-1");
  EXPECT_EQ(view["declaration"]["environment"], "production");
  EXPECT_TRUE(view["variable"].is_null());
  EXPECT_FALSE(view["added"].is_null());
  EXPECT_EQ(shown.dump().find("ghp_typed"), std::string::npos);
  // The value the terminal typed is what the vault stored.
  {
    auto guard = h.app().owner.session.unlocked();
    auto value = (*guard)->reveal(static_cast<std::int64_t>(id), "token");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->view(), "ghp_typed_at_the_terminal");
  }

  EXPECT_EQ(ask(R"({"cmd":"logout"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"item_show","item":"Deploy key"})")["code"], "session_required");
}

TEST_F(CliCommands, ALoginNeedsTheUnlockedVaultAndTheOwnersYes) {
  auto cancelled = ask_owner(R"({"cmd":"login"})", false);
  EXPECT_EQ(cancelled["code"], "cancelled") << cancelled.dump();
  EXPECT_EQ(h.app().cli.session_count(), 0u);

  // Another check already open in the window: the command line waits for nobody.
  h.app().prepare_owner(owner_check::req::ConfirmReview{1}, false);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(ask(R"({"cmd":"login"})")["code"], "busy");
  h.app().close_owner_check();

  EXPECT_EQ(ask(R"({"cmd":"lock"})")["ok"], true);
  auto locked = ask(R"({"cmd":"login"})");
  EXPECT_EQ(locked["code"], "vault_locked") << locked.dump();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
}

TEST_F(CliCommands, CredentialsAreChangedArchivedAndDeletedByIdOrName) {
  login();
  auto added = ask(R"({"cmd":"item_add","item":{"name":"DB","kind":"database","host":"db.local","database":"app",)"
                   R"("username":"svc","secret":"pw-one"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const std::string id = std::to_string(added["data"]["items"][0]["id"].get<std::uint64_t>());

  // The window shows the credential with its edit sheet open: the change closes the sheet,
  // which holds the old revision, and keeps the credential selected.
  h.app().selected_item() = id;
  h.app().ui_state().sheet = ui::sheets::EditItem{};
  auto edited = ask(R"({"cmd":"item_edit","item":")" + id +
                    R"(","changes":{"notes":"rotated monthly","details":[{"label":"PIN","value":"1234","hidden":true}]}})");
  ASSERT_EQ(edited["ok"], true) << edited.dump();
  EXPECT_FALSE(h.app().ui_state().sheet.has_value());
  EXPECT_EQ(h.app().selected_item(), id);
  auto view = ask(R"({"cmd":"item_show","item":")" + id + R"("})")["data"];
  EXPECT_EQ(view["notes"], "rotated monthly");
  EXPECT_EQ(view["host"], "db.local");
  ASSERT_EQ(view["details"].size(), 1u);
  EXPECT_EQ(view["details"][0]["hidden"], true);
  EXPECT_TRUE(view["details"][0]["value"].is_null());
  {
    // An edit without a secret keeps the stored password.
    auto guard = h.app().owner.session.unlocked();
    EXPECT_EQ((*guard)->reveal(std::stoll(id), "password")->view(), "pw-one");
  }
  auto removed = ask(R"({"cmd":"item_edit","item":"DB","changes":{"remove_details":["pin"]}})");
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_TRUE(ask(R"({"cmd":"item_show","item":"DB"})")["data"]["details"].empty());

  struct Case {
    std::string command;
    std::string code;
  };
  const std::vector<Case> refusals = {
      {R"({"cmd":"item_edit","item":"DB","changes":{"kind":"login"}})", "category_locked"},
      {R"({"cmd":"item_edit","item":"DB","revision":1,"changes":{"notes":"x"}})", "conflict"},
      {R"({"cmd":"item_delete","item":"DB","revision":1})", "conflict"},
      {R"({"cmd":"item_show","item":"nothing"})", "not_found"},
      {R"({"cmd":"item_add","item":{"name":"No token","kind":"api_key"}})", "invalid_input"},
  };
  for (const auto& c : refusals) EXPECT_EQ(ask(c.command)["code"], c.code) << c.command;

  auto history = ask(R"({"cmd":"item_history","item":"DB","limit":1})");
  ASSERT_EQ(history["ok"], true) << history.dump();
  ASSERT_EQ(history["data"]["events"].size(), 1u);
  EXPECT_EQ(history["data"]["events"][0]["kind"], "edited");

  EXPECT_EQ(ask(R"({"cmd":"item_archive","item":"DB"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"item_list","archived":true})")["data"]["items"].size(), 1u);
  // Bringing it back lets agents use it again, so the owner confirms.
  auto back = ask_owner(R"({"cmd":"item_unarchive","item":"DB"})");
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["data"]["items"].size(), 1u);

  auto deleted = ask(R"({"cmd":"item_delete","item":"DB"})");
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(ask(R"({"cmd":"item_list"})")["data"]["items"].size(), 0u);
}

TEST_F(CliCommands, PastedTextAddsEveryCredentialFoundInIt) {
  login();
  auto added = ask(R"({"cmd":"add","secret":"STRIPE_SECRET_KEY=sk_live_51HqLyjWDarjtT1zdp7dcXXXXXXXXXXXX\n"})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["message"], "Added 1 credential.");
  ASSERT_EQ(added["data"]["items"].size(), 1u);
  EXPECT_FALSE(added["data"]["items"][0]["summary"].get<std::string>().empty());
  EXPECT_EQ(added.dump().find("sk_live"), std::string::npos);
  EXPECT_EQ(ask(R"({"cmd":"add","secret":"   "})")["code"], "invalid_input");
}

TEST_F(CliCommands, ACodeIsShownOnlyAfterTheOwnersCheck) {
  login();
  vault::ItemDraft d;
  d.title = "Mail";
  d.kind = vault::CredentialKind::Custom;
  d.fields.push_back(vault::Field{"api_secret", vault::SecretValue("s3cret"), true});
  d.fields.push_back(vault::Field{owner::owner_store::detail_field_name("One-time password"),
                                  vault::SecretValue("otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP"), true});
  add_raw(std::move(d));
  vault::ItemDraft plain;
  plain.title = "Plain";
  plain.kind = vault::CredentialKind::ApiKey;
  plain.fields.push_back(vault::Field{"token", vault::SecretValue("t"), true});
  add_raw(std::move(plain));

  // Nothing to confirm: refused before the window asks.
  EXPECT_EQ(ask(R"({"cmd":"code","item":"Plain","copy":false})")["code"], "no_code");
  EXPECT_EQ(h.app().owner_dialog(), nullptr);

  auto code = ask_owner(R"({"cmd":"code","item":"Mail","copy":false})");
  ASSERT_EQ(code["ok"], true) << code.dump();
  EXPECT_EQ(code["data"]["type"], "code");
  EXPECT_EQ(code["data"]["copied"], false);
  EXPECT_EQ(code["data"]["code"].get<std::string>().size(), 6u);
  EXPECT_LE(code["data"]["seconds_left"].get<std::uint64_t>(), 30u);
}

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

TEST_F(CliCommands, ValuesTheAppChecksAreRefusedBeforeTheOwnerIsAsked) {
  login();
  ASSERT_EQ(ask(R"({"cmd":"item_add","item":{"name":"Deploy","kind":"api_key","secret":"v"}})")["ok"], true);
  struct Case {
    std::string command;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"backup","path":"relative.db"})", "invalid_input", "Use an absolute path for the backup file."},
      {R"({"cmd":"restore","backup":"/no/such/backup.db"})", "invalid_input",
       "Name an existing backup file with an absolute path."},
      {R"({"cmd":"agent_add_remote","name":"cloud","days":366})", "invalid_input",
       "The token lifetime is 1 to 365 days."},
      {R"({"cmd":"agent_add_remote","name":"cloud","days":0})", "invalid_input", "The token lifetime is 1 to 365 days."},
      {R"({"cmd":"run_approve","run":12})", "", ""},
      {R"({"cmd":"grant_set","agent":"nobody","items":[],"mode":"ask"})", "not_found", ""},
      {R"({"cmd":"token_lifetime","days":0})", "invalid_input", ""},
      {R"({"cmd":"item_set_variable","item":"Deploy","name":"PATH"})", "invalid_input", ""},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.command);
    EXPECT_EQ(answer["ok"], false) << c.command;
    if (!c.code.empty()) {
      EXPECT_EQ(answer["code"], c.code) << answer.dump();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message) << answer.dump();
    }
    EXPECT_EQ(h.app().owner_dialog(), nullptr) << c.command;
  }
}

TEST_F(CliCommands, AgentSettingsOfACredentialAreSetAfterTheOwnersCheckAndClearedWithout) {
  login();
  auto added = ask(R"({"cmd":"item_add","item":{"name":"Deploy","kind":"api_key","secret":"sk-0123456789abcdef0123"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const std::string id = std::to_string(added["data"]["items"][0]["id"].get<std::uint64_t>());
  auto show = [&] { return ask(R"({"cmd":"item_show","item":"Deploy"})")["data"]; };

  struct Refusal {
    std::string command;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {R"({"cmd":"item_set_declaration","item":"Deploy","declaration":{"project":"shop","environment":"prod"}})",
       "The environment is local, development, staging or production."},
      {R"({"cmd":"item_set_declaration","item":"Deploy","declaration":{"environment":"staging"}})",
       "Type the project name."},
      {R"({"cmd":"item_set_connector","item":"Deploy","base_url":"not a url"})", ""},
  };
  for (const auto& r : refusals) {
    auto answer = ask(r.command);
    EXPECT_EQ(answer["code"], "invalid_input") << answer.dump();
    if (!r.message.empty()) {
      EXPECT_EQ(answer["message"], r.message);
    }
    EXPECT_EQ(h.app().owner_dialog(), nullptr);
  }

  auto declared = ask_owner(R"({"cmd":"item_set_declaration","item":"Deploy","declaration":{"project":"shop",)"
                            R"("environment":"staging","risk":"low","scope":"read-only","reversibility":"reversible"}})");
  ASSERT_EQ(declared["ok"], true) << declared.dump();
  EXPECT_EQ(show()["declaration"]["environment"], "staging");
  EXPECT_EQ(show()["declaration"]["suggested"], false);

  auto bound = ask_owner(R"({"cmd":"item_set_variable","item":"Deploy","name":"DEPLOY_TOKEN"})");
  ASSERT_EQ(bound["ok"], true) << bound.dump();
  EXPECT_EQ(show()["variable"]["name"], "DEPLOY_TOKEN");
  EXPECT_EQ(show()["variable"]["field"], "token");
  EXPECT_EQ(ask(R"({"cmd":"item_clear_variable","item":"Deploy"})")["ok"], true);
  EXPECT_TRUE(show()["variable"].is_null());

  auto many = ask_owner(R"({"cmd":"item_bind_variables","variables":[{"item_id":)" + id +
                        R"(,"name":"SHOP_KEY"},{"item_id":)" + id + R"(,"name":"PATH"}]})");
  ASSERT_EQ(many["ok"], true) << many.dump();
  ASSERT_EQ(many["data"]["results"].size(), 2u);
  EXPECT_EQ(many["data"]["results"][0]["bound"], true);
  EXPECT_EQ(many["data"]["results"][1]["bound"], false);
  EXPECT_FALSE(many["data"]["results"][1]["reason"].get<std::string>().empty());
  EXPECT_EQ(show()["variable"]["name"], "SHOP_KEY");

  auto connected = ask_owner(R"({"cmd":"item_set_connector","item":"Deploy","base_url":"https://api.example.com"})");
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_FALSE(show()["connector"].is_null());
  EXPECT_EQ(ask(R"({"cmd":"item_clear_connector","item":"Deploy"})")["ok"], true);
  EXPECT_TRUE(show()["connector"].is_null());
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

TEST_F(CliCommands, ARestoredCredentialsReviewIsConfirmedAfterTheOwnersCheck) {
  login();
  auto added = ask(R"({"cmd":"item_add","item":{"name":"Restored","kind":"api_key","secret":"sk-restored"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const auto id = added["data"]["items"][0]["id"].get<std::uint64_t>();
  {
    // As a restore leaves a credential that had agent settings.
    auto guard = h.app().owner.session.unlocked();
    auto conn = (*guard)->connection();
    ASSERT_TRUE(conn);
    const std::string mark = fmt::format("INSERT INTO restore_review (item_id, restored_at) VALUES ({}, 1700000000)", id);
    ASSERT_TRUE((*conn)->exec(mark.c_str()));
  }
  auto review = [&] { return ask(R"({"cmd":"item_show","item":"Restored"})")["data"]["needs_review"]; };
  EXPECT_EQ(review(), true);
  EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["items_to_review"], 1);

  EXPECT_EQ(ask(R"({"cmd":"item_confirm_review","item":"nothing"})")["code"], "not_found");
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(ask_owner(R"({"cmd":"item_confirm_review","item":"Restored"})", false)["code"], "cancelled");
  EXPECT_EQ(review(), true);

  auto confirmed = ask_owner(R"({"cmd":"item_confirm_review","item":"Restored"})");
  ASSERT_EQ(confirmed["ok"], true) << confirmed.dump();
  EXPECT_EQ(confirmed["data"]["type"], "none");
  EXPECT_EQ(confirmed["message"], "The agent settings of this credential are confirmed.");
  EXPECT_EQ(review(), false);
  EXPECT_EQ(ask(R"({"cmd":"status"})")["data"]["items_to_review"], 0);
  EXPECT_EQ(newest_event("Restored"), "review_confirmed");
}

class CliCodeCopy : public CliCommands {
 protected:
  CliCodeCopy() : CliCommands(true) {}
};

TEST_F(CliCodeCopy, ACopiedCodeGoesToTheClipboardForItsSecondsLeftAndNotIntoTheAnswer) {
  login();
  add_code_item("Mail");
  auto copied = ask_owner(R"({"cmd":"code","item":"Mail","copy":true})");
  ASSERT_EQ(copied["ok"], true) << copied.dump();
  const auto& data = copied["data"];
  EXPECT_EQ(data["type"], "code");
  EXPECT_EQ(data["copied"], true);
  EXPECT_FALSE(data.contains("code")) << copied.dump();
  const auto seconds = data["seconds_left"].get<std::uint64_t>();
  EXPECT_GE(seconds, 10u);
  EXPECT_LE(seconds, 30u);
  EXPECT_EQ(copied["message"],
            fmt::format("The code is copied. Tovrel clears the clipboard in {} seconds if it still holds the code.", seconds));
  std::string on_clipboard;
  {
    std::lock_guard lock(helper->mutex);
    on_clipboard = helper->clipboard;
  }
  ASSERT_EQ(on_clipboard.size(), 6u);
  EXPECT_TRUE(std::all_of(on_clipboard.begin(), on_clipboard.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(copied.dump().find(on_clipboard), std::string::npos);
  // The history tells the code was taken.
  EXPECT_EQ(newest_event("Mail"), "revealed");

  // Once its seconds are up the clipboard is taken back.
  h.clocks().advance(std::chrono::seconds(seconds) + 1s);
  h.frame();
  {
    std::lock_guard lock(helper->mutex);
    EXPECT_TRUE(helper->clipboard.empty());
  }

  // A clipboard that does not take the copy is reported, not counted as copied.
  {
    std::lock_guard lock(helper->mutex);
    helper->clipboard_works = false;
  }
  auto refused = ask_owner(R"({"cmd":"code","item":"Mail","copy":true})");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["code"], "copy_failed");
  EXPECT_EQ(refused["message"],
            "Tovrel could not confirm the copy. The clipboard may contain the value; replace its contents if needed.");
  EXPECT_EQ(refused["data"]["type"], "none");
}

}  // namespace
}  // namespace tovrel::desktop
