/*
 * Checks the request half of the owner wire by reading JSON text into a Request or Command and by
 * writing commands back to text. Most cases give a bare command body, and a helper wraps it in a
 * version 1 envelope, so a case shows just the part it is about. The tests move from refused
 * lines, through defaults and optional fields, to the exact written form and a full round trip.
 * Expected texts are compared byte for byte, so a change of member order or of a written default
 * fails here.
 */
#include "owner/wire/request.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::wire {
namespace {

// The doubled braces are fmt escapes for single ones. The extra text lands straight after the
// version digit, so it must bring its own leading comma: `,"session":null` gives
// `{"v":1,"session":null,"command":...}`.
std::string line_of(std::string_view command, std::string_view envelope_extra = "") {
  return fmt::format(R"({{"v":1{},"command":{}}})", envelope_extra, command) + "\n";
}

// A function that returns a value cannot use ASSERT, so a failed read is recorded with EXPECT and
// a Status command stands in. The caller then runs on, and its own checks may fail as a result;
// the first failure is the one to look at.
Command command_of(std::string_view command) {
  auto r = read_request(line_of(command));
  EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().detail);
  return r ? std::move(r->command) : Command(CommandName::Status);
}

// Renders the command object alone, without version or session, so expected texts need no
// envelope.
std::string written(const Command& c) { return json::dump_line(command_json(c)); }

TEST(OwnerRequest, TheCommandTableHasTheFortyNineCommandsInWireOrder) {
  EXPECT_EQ(command_text(CommandName::Status), "status");
  EXPECT_EQ(command_text(CommandName::ItemConfirmReview), "item_confirm_review");
  EXPECT_EQ(command_text(CommandName::AgentList), "agent_list");
  EXPECT_EQ(command_text(CommandName::Restore), "restore");
  // Each index goes to text and back. If two commands shared a text, the lookup could return just
  // one of them and the other's comparison would fail.
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto name = static_cast<CommandName>(i);
    EXPECT_EQ(command_from(command_text(name)), name);
  }
  // The lookup does not treat a hyphen as an underscore.
  EXPECT_EQ(command_from("item-list"), std::nullopt);
}

TEST(OwnerRequest, LinesThatBreakAReadingRuleAreRefused) {
  // These are whole lines, passed without the helper because the envelope itself is under test.
  // 4294967296 is 2^32, one more than a 32-bit version can hold. The last case is the array form
  // with a fourth element; three elements are accepted further down.
  const char* refused[] = {
      R"({"command":{"cmd":"status"}})",
      R"({"v":1})",
      R"({"v":-1,"command":{"cmd":"status"}})",
      R"({"v":1.5,"command":{"cmd":"status"}})",
      R"({"v":"1","command":{"cmd":"status"}})",
      R"({"v":4294967296,"command":{"cmd":"status"}})",
      R"({"v":1,"command":{"cmd":"status"}} {"v":1,"command":{"cmd":"status"}})",
      R"({"v":1,"v":1,"command":{"cmd":"status"}})",
      R"({"v":1,"command":{"cmd":"status","cmd":"lock"}})",
      R"({"v":1,"command":{}})",
      R"({"v":1,"command":{"cmd":7}})",
      R"({"v":1,"command":{"cmd":"unknown"}})",
      R"({"v":1,"command":"status"})",
      R"({"v":1,"session":5,"command":{"cmd":"status"}})",
      R"([1,null,{"cmd":"status"},"surplus"])",
  };
  for (const char* line : refused) EXPECT_FALSE(read_request(line)) << line;

  // The envelope is valid here, so the refusal has to come from the command. Absent and null
  // differ for some fields: item_list without "archived" reads as false, but a null there is
  // refused. Numbers are judged by how they are written, so 7.0 and 7e0 fail although both equal
  // 7. A mode is matched by case, and its object form takes null as the value, not 1.
  const char* refused_commands[] = {
      R"({"cmd":"item_list","archived":null})",
      R"({"cmd":"code","item":"GitHub"})",
      R"({"cmd":"item_show","item":"a","item":"b"})",
      R"({"cmd":"item_history","item":"x","limit":4294967296})",
      R"({"cmd":"item_history","item":"x","limit":7.0})",
      R"({"cmd":"item_history","item":"x","limit":7e0})",
      R"({"cmd":"item_add","item":{"kind":"api-key"}})",
      R"({"cmd":"item_add","item":{"details":[{"label":"PIN"}]}})",
      R"({"cmd":"item_add","item":{"details":null}})",
      R"({"cmd":"item_add","item":{"secret":7}})",
      R"({"cmd":"agent_see_all","agent":"a"})",
      R"({"cmd":"grant_set","agent":"a","items":["b"]})",
      R"({"cmd":"grant_set","agent":"a","items":["b"],"mode":"Ask"})",
      R"({"cmd":"grant_set","agent":"a","items":["b"],"mode":{"ask":1}})",
      R"({"cmd":"request_grant","request":"3","mode":"bouncer"})",
      R"({"cmd":"run_approve","run":-1})",
      R"({"cmd":"change_passphrase","current":"x"})",
      R"({"cmd":"item_bind_variables","variables":[{"item_id":1}]})",
      R"({"cmd":"grant_rule","agent":"a","item":"b","rule":{"expires_hours":-3}})",
      R"(["item_show","a","surplus"])",
  };
  for (const char* c : refused_commands) EXPECT_FALSE(read_request(line_of(c))) << c;
}

TEST(OwnerRequest, TheEnvelopeReadsItsVersionAndSession) {
  // White space around the document and the line end are accepted.
  auto plain = read_request(R"(  {"v":1,"command":{"cmd":"status"}} )" "\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->v, 1u);
  EXPECT_FALSE(plain->session);
  EXPECT_EQ(plain->command.name(), CommandName::Status);

  // The helper's text starts with `{"v":1`, so index 5 is the version digit, and replacing that
  // one character makes it version 2.
  auto v2 = read_request(line_of(R"({"cmd":"status"})").replace(5, 1, "2"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->v, 2u) << "the version is the app's check, not the reader's";

  auto null_session = read_request(line_of(R"({"cmd":"logout"})", R"(,"session":null)"));
  ASSERT_TRUE(null_session);
  EXPECT_FALSE(null_session->session);

  auto with_session = read_request(line_of(R"({"cmd":"logout"})", R"(,"session":"tovrel_cli_abc")"));
  ASSERT_TRUE(with_session);
  ASSERT_TRUE(with_session->session);
  EXPECT_EQ(with_session->session->view(), "tovrel_cli_abc");

  // In the array form members go by position: version, session, command. The inner command array
  // holds the command's name and then its fields, so "GitHub" lands in "item".
  auto array_form = read_request(R"([1,"tovrel_cli_x",["item_show","GitHub"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->command.text("item"), "GitHub");
}

TEST(OwnerRequest, AbsentFieldsTakeTheirDefaultsAndUnknownKeysAreSkipped) {
  Command list = command_of(R"({"cmd":"item_list"})");
  // An absent query reads as empty text, while an absent folder further down stays nullopt.
  EXPECT_EQ(list.text("query"), "");
  EXPECT_EQ(list.boolean("archived"), false);

  // "force" is no field of lock, so even its repetition is skipped; a repeated known key is
  // refused.
  Command lock = command_of(R"({"cmd":"lock","force":true,"force":false})");
  EXPECT_EQ(lock.name(), CommandName::Lock);
  EXPECT_EQ(command_of(R"({"cmd":"agent_list","agent":"x"})").name(), CommandName::AgentList);

  Command del = command_of(R"({"cmd":"item_delete","item":"7","revision":null})");
  EXPECT_EQ(del.number("revision"), std::nullopt);

  // The largest accepted limit, 2^32 - 1; one more is refused above.
  Command history = command_of(R"({"cmd":"item_history","item":"x","limit":4294967295})");
  EXPECT_EQ(history.number("limit"), 4294967295u);

  EXPECT_EQ(command_of(R"({"cmd":"token_lifetime"})").number("days"), std::nullopt);
  EXPECT_EQ(command_of(R"({"cmd":"token_lifetime","days":null})").number("days"), std::nullopt);
  EXPECT_EQ(command_of(R"({"cmd":"token_lifetime","days":30})").number("days"), 30u);
  EXPECT_EQ(command_of(R"({"cmd":"agent_see_all","agent":"a","on":false})").boolean("on"), false);

  // A list that is present but empty gives a non-null pointer to an empty vector.
  Command grant = command_of(R"({"cmd":"grant_set","agent":"a","items":[],"mode":"ask"})");
  ASSERT_NE(grant.texts("items"), nullptr);
  EXPECT_TRUE(grant.texts("items")->empty());
  EXPECT_EQ(grant.mode("mode"), GrantMode::Ask);
  EXPECT_EQ(command_of(R"({"cmd":"grant_set","agent":"a","items":[],"mode":{"bouncer":null}})").mode("mode"),
            GrantMode::Bouncer);

  Command request = command_of(R"({"cmd":"request_grant","request":3,"mode":"bouncer"})");
  EXPECT_EQ(request.text("folder"), std::nullopt);
  EXPECT_EQ(request.number("request"), 3u);
  EXPECT_EQ(command_of(R"({"cmd":"run_approve","run":12})").boolean("remember"), false);

  Command rule = command_of(R"({"cmd":"grant_rule","agent":"a","item":"b","rule":{}})");
  ASSERT_NE(rule.rule("rule"), nullptr);
  EXPECT_EQ(*rule.rule("rule"), RuleInput{});

  Command add = command_of(R"({"cmd":"add","secret":"ghp_x","folder":null,"create_folder":false})");
  EXPECT_EQ(add.secret("secret")->view(), "ghp_x");
  EXPECT_EQ(add.text("folder"), std::nullopt);

  // An empty object is a valid item input, so none of its members is required by the reader.
  Command empty_item = command_of(R"({"cmd":"item_add","item":{}})");
  ASSERT_NE(empty_item.item("item"), nullptr);
  EXPECT_FALSE(empty_item.item("item")->name);

  // "hidden" may be left out and reads as false, but a detail without its "value" is refused
  // above.
  Command detail = command_of(R"({"cmd":"item_add","item":{"kind":"login","details":[{"label":"PIN","value":"1234"}]}})");
  ASSERT_EQ(detail.item("item")->details.size(), 1u);
  EXPECT_FALSE(detail.item("item")->details[0].hidden);
  EXPECT_EQ(detail.item("item")->kind, vault::CredentialKind::Login);
}

TEST(OwnerRequest, TheWriterPutsEveryFieldInTableOrderWithItsExceptions) {
  // A null `written` marks a command that must be refused.
  struct Case {
    const char* read;
    const char* written;
  };
  // Absent fields are written in different ways. For add they are left out, for activity and
  // item_delete they become null, and a rule is filled out with all its members. An item drops its
  // empty details. The input order does not matter: "create_folder" given first is still written
  // last. A positional variable needs a numeric id, so "3" is refused and 3 is accepted.
  const Case cases[] = {
      {R"({"cmd":"add","secret":"ghp_x"})", R"({"cmd":"add","secret":"ghp_x"})"},
      {R"({"create_folder":true,"folder":"Work/Acme","secret":"s","cmd":"add"})",
       R"({"cmd":"add","secret":"s","folder":"Work/Acme","create_folder":true})"},
      {R"({"cmd":"activity"})", R"({"cmd":"activity","limit":null,"agent":null,"item":null})"},
      {R"({"cmd":"item_delete","item":"7"})", R"({"cmd":"item_delete","item":"7","revision":null})"},
      {R"({"cmd":"item_add","item":{"secret":"v","name":"n","details":[]}})",
       R"({"cmd":"item_add","item":{"name":"n","secret":"v"}})"},
      {R"({"cmd":"item_edit","item":"n","changes":{"details":[{"label":"PIN","value":"1","hidden":true}]}})",
       R"({"cmd":"item_edit","item":"n","revision":null,"changes":{"details":[{"label":"PIN","value":"1","hidden":true}]}})"},
      {R"({"cmd":"item_set_declaration","item":"n","declaration":{"risk":"low","project":"p"}})",
       R"({"cmd":"item_set_declaration","item":"n","declaration":{"project":"p","risk":"low"}})"},
      {R"({"cmd":"grant_rule","agent":"a","item":"b","rule":{"allow":["git status"]}})",
       R"({"cmd":"grant_rule","agent":"a","item":"b","rule":{"allow":["git status"],"forbid":[],"expires_hours":null,"max_runs_per_hour":null,"instruction":""}})"},
      {R"({"cmd":"item_bind_variables","variables":[["3","X"]]})", nullptr},
      {R"({"cmd":"item_bind_variables","variables":[[3,"X"]]})",
       R"({"cmd":"item_bind_variables","variables":[{"item_id":3,"name":"X"}]})"},
      {R"({"cmd":"grant_set","agent":"a","items":["b"],"mode":{"ask":null}})",
       R"({"cmd":"grant_set","agent":"a","items":["b"],"folder":null,"mode":"ask"})"},
      {R"(["code","GitHub",true])", R"({"cmd":"code","item":"GitHub","copy":true})"},
  };
  for (const auto& c : cases) {
    auto r = read_request(line_of(c.read));
    if (!c.written) {
      EXPECT_FALSE(r) << c.read;
      continue;
    }
    // ASSERT ends the test here, because the next line reads through r and needs a value in it.
    ASSERT_TRUE(r) << c.read << ": " << r.error().detail;
    EXPECT_EQ(written(r->command), c.written);
  }
}

TEST(OwnerRequest, ARequestWrittenByTheClientReadsBackTheSame) {
  Request request;
  request.session = SecretText("tovrel_cli_0123456789");
  request.command = Command(CommandName::ChangePassphrase);
  ASSERT_TRUE(request.command.set("current", SecretText("old passphrase")));
  ASSERT_TRUE(request.command.set("new", SecretText("new passphrase")));
  // The refused set must also leave the earlier value in place, as the written line below shows.
  EXPECT_FALSE(request.command.set("new", std::string("not secret"))) << "a field takes its own type only";
  const SecretText line = write_request(request);
  EXPECT_EQ(line.view(),
            R"({"v":1,"session":"tovrel_cli_0123456789","command":{"cmd":"change_passphrase","current":"old passphrase","new":"new passphrase"}})"
            "\n");
  auto back = read_request(line.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(write_request(*back).view(), line.view());

  // A default Request is version 1 with a status command, and its missing session is left out, not
  // written as null.
  Request bare;
  EXPECT_EQ(write_request(bare).view(), "{\"v\":1,\"command\":{\"cmd\":\"status\"}}\n");

  Request history;
  history.command = Command(CommandName::ItemHistory);
  // The 32-bit bound holds on the writing side too, so a client cannot build a limit that the
  // reader would refuse.
  EXPECT_FALSE(history.command.set("limit", std::uint64_t{4294967296}));
}

}  // namespace
}  // namespace tovrel::owner::wire
