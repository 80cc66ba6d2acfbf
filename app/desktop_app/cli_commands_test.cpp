// Owner-wire commands about credentials over the real "owner.sock": the session from a login
// the owner confirms in the window's check, credentials added, shown, changed and removed,
// their codes and agent settings, and the checks the commands wait for.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/desktop_app/cli_fixture.hpp"

namespace tovrel::desktop {
namespace {

using namespace cli_testing;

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
