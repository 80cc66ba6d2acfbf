/*
 * Drives `Request::parse` with whole request lines and compares the outcome, so reader, checks and
 * dispatch are tested together. One table holds refused lines with the exact code and message, the
 * other accepted lines with the exact command. Many limits appear in both, once at the last good
 * value and once just past it. The shared text rules are then called directly at their limits.
 */
#include "browser/wire_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::browser::wire {
namespace {

// Messages are spelled out again instead of shared with the code, so a changed wording fails here.
constexpr std::string_view kUnreadableRequest = "The request is not valid browser wire JSON.";
constexpr std::string_view kVersion =
    "This Tovrel extension does not match the app. Load the extension from the same Tovrel.app.";
// 32 hex digits, 10 + 6 + 6 + 10, with lower and upper case mixed to show that both are taken and
// kept.
constexpr std::string_view kInstance = "0123456789abcdefABCDEF0123456789";

// Folds a result into one string, "accepted" or "code: message", so a single comparison covers
// both code and message.
std::string refusal(std::string_view line) {
  auto checked = Request::parse(line);
  if (checked) return "accepted";
  return std::string(checked.error().code) + ": " + checked.error().message;
}

std::string bad_request(std::string_view message) { return "bad_request: " + std::string(message); }

// Where a row breaks two rules, it pins which one is reported: version 2 with "launch" must give
// the version error, and a bare `fill` must ask for the ID before the address.
TEST(WireRequest, RefusalsCarryTheirCodeAndMessageInCheckOrder) {
  struct Case {
    std::string line;
    std::string outcome;
  };
  // Shared by the blank title and the title of 129 bytes, since trimming makes the first one empty
  // and both fail the same test.
  const std::string title_msg = bad_request("A new login needs a title of 1 to 128 bytes.");
  // The groups follow the stages. First come lines that fail to parse or read, such as a doubled
  // `cmd`, an unlisted field, a null flag or a version written as 1.0. Then come the checks of
  // each login command, and last the agent and bypass packets, whose faults all end in the one
  // unreadable message. A row for a new check should break only that check, or an earlier one may
  // answer instead.
  const std::vector<Case> cases = {
      {"not json", bad_request(kUnreadableRequest)},
      {R"({"v":1})", bad_request(kUnreadableRequest)},
      {R"([1,2])", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"status","cmd":"show"})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"launch"})", bad_request("The request has an unknown command.")},
      {R"({"v":2,"cmd":"launch"})", "bad_version: " + std::string(kVersion)},
      {R"({"v":1,"cmd":"status","extra":1})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"status","trusted_gesture":null})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"status","bypass_nonce":"x"})", bad_request(kUnreadableRequest)},
      {R"({"v":1.0,"cmd":"status"})", bad_request(kUnreadableRequest)},
      {R"({"v":-1,"cmd":"status"})", bad_request(kUnreadableRequest)},
      {R"({"v":2,"cmd":"update","url":"https://a.example","item":1,"username":"","password":"p"})",
       "bad_version: " + std::string(kVersion)},
      {R"({"v":2,"cmd":"agent_wait","instance":"0123456789abcdef0123456789abcdef"})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"fill"})", bad_request("The request needs the ID of a login.")},
      {R"({"v":1,"cmd":"fill","item":0,"url":"https://a.example"})", bad_request("The request needs the ID of a login.")},
      {R"({"v":1,"cmd":"fill","item":3})", bad_request("The request needs the address of the page.")},
      {R"({"v":1,"cmd":"logins","url":""})", bad_request("The request needs the address of the page.")},
      {R"({"v":1,"cmd":"save","url":"https://a.example","title":"   ","username":"me","password":"p"})", title_msg},
      {R"({"v":1,"cmd":"save","url":"https://a.example","title":")" + std::string(129, 't') +
           R"(","username":"me","password":"p"})",
       title_msg},
      {R"({"v":1,"cmd":"save","url":"https://a.example","title":"T"})",
       bad_request("A new login needs a username of 1 to 1024 bytes.")},
      {R"({"v":1,"cmd":"save","url":"https://a.example","title":"T","username":"m\u202Ee","password":"p"})",
       bad_request("A title or a username cannot have a line break or a control character.")},
      {R"({"v":1,"cmd":"save","url":"https://a.example","title":"T","username":"me","password":""})",
       bad_request("The request needs the password from the page, at most 4096 bytes.")},
      {R"({"v":1,"cmd":"create","url":"https://a.example","title":"T","username":"me","length":11})",
       bad_request("A new password has 12 to 64 characters.")},
      {R"({"v":1,"cmd":"create","url":"https://a.example","title":"T","username":"me","length":65})",
       bad_request("A new password has 12 to 64 characters.")},
      {R"({"v":1,"cmd":"update","url":"https://a.example","item":0,"username":"","password":"p"})",
       bad_request("An update needs an exact login ID and a password of at most 4096 bytes.")},
      {R"({"v":1,"cmd":"update","url":"http://a.example","item":1,"username":"","password":"p"})",
       "unsupported_page: Tovrel fills logins on https pages only. http works only for localhost."},
      {R"({"v":1,"cmd":"update","url":"ftp://a.example","item":1,"username":"","password":"p"})",
       "unsupported_page: Tovrel fills logins on web pages only."},
      {R"({"v":1,"cmd":"update","url":"https://a@b.example","item":1,"username":"","password":"p"})",
       "unsupported_page: Tovrel cannot read the address of this page."},
      {R"({"v":1,"cmd":"update","url":"https://a.example","item":1,"username":"a\nb","password":"p"})",
       bad_request("A name from the page is too long or has a control character.")},
      {R"({"v":1,"cmd":"update","url":"https://a.example","item":1,"password":"p"})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"suggestions","url":"https://a.example","username":")" + std::string(1025, 'u') + R"("})",
       bad_request("A name from the page is too long or has a control character.")},
      {R"({"v":1,"cmd":"suggestions","url":"https://a.example","username":null})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"suggestions","url":"https://a.example","trusted_gesture":true})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"fill_code","url":"https://a.example","item":1,"field":"   "})",
       bad_request("The label of a one-time code is empty, too long, or has a control character.")},
      {R"({"v":1,"cmd":"fill_code","url":"","item":1})", bad_request("The request needs the address of the page.")},
      {R"({"v":1,"cmd":"fill_code","url":"https://a.example","item":0})",
       bad_request("The request needs the ID of a login.")},
      {R"({"v":1,"cmd":"agent_wait","instance":"0123"})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"","trusted_gesture":false})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"",)"
       R"("document":{"window_id":1,"tab_id":2,"frame_id":1,"document_id":"d","generation":"g"}})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"",)"
       R"("document":{"window_id":-1,"tab_id":2,"frame_id":0,"document_id":"d","generation":"g"}})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"",)"
       R"("filled":["code","username","password","code"]})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"","filled":["otp"]})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"agent_poll","instance":"0123456789abcdef0123456789abcdef","url":"","receipt":")" +
           std::string(65, 'r') + R"("})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"bypass_status","scope":"once"})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"bypass_end","owner_window_host":0})", bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0123abcd-4567-89ef-0123-456789abcdef"})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"bypass_request","scope":"always","bypass_nonce":"0123abcd-4567-89ef-0123-456789abcdef",)"
       R"("host_connection":"12-34"})",
       bad_request(kUnreadableRequest)},
      {R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0123ABCD-4567-89EF-0123-456789ABCDEF",)"
       R"("host_connection":"12-34"})",
       bad_request(kUnreadableRequest)},
  };
  // Prints the line on failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.outcome) << c.line;
}

// Compares whole commands, so the rows also show what is trimmed, filled in by default or dropped
// on the way.
TEST(WireRequest, AcceptedLinesGiveTheirCheckedCommand) {
  struct Case {
    std::string line;
    Command command;
  };
  // Rows are moved in one at a time; a braced list would copy each command.
  std::vector<Case> cases;
  // An address and the gesture fields are allowed on `status` and leave no trace in the command.
  cases.push_back({R"({"v":1,"cmd":"status","url":"https://a.example","trusted_gesture":true,"owner_window_host":1})",
                   command::Status{}});
  cases.push_back({R"({"v":1,"cmd":"show"})", command::Show{}});
  // `logins` checks only the length of the address, so text that is no address gets through this
  // step.
  cases.push_back({R"({"v":1,"cmd":"logins","url":"not even an address"})", command::Logins{"not even an address"}});
  cases.push_back({R"({"v":1,"cmd":"fill","url":"https://a.example/login","item":7})",
                   command::Fill{"https://a.example/login", 7}});
  // The title and user name of a new login lose their outer spaces.
  cases.push_back({R"({"v":1,"cmd":"save","url":"https://a.example","title":"  Mail  ","username":" me ","password":"pw"})",
                   command::Save{"https://a.example", "Mail", "me", SecretText("pw")}});
  // 128 bytes is the longest title allowed; the refusal table holds 129.
  cases.push_back({R"({"v":1,"cmd":"save","url":"https://a.example","title":")" + std::string(128, 't') +
                       R"(","username":"me","password":"pw"})",
                   command::Save{"https://a.example", std::string(128, 't'), "me", SecretText("pw")}});
  // The password sent here is ignored, and the missing length and symbols become 20 and true.
  cases.push_back({R"({"v":1,"cmd":"create","url":"https://a.example","title":"T","username":"me","password":"x"})",
                   command::Create{"https://a.example", "T", "me", 20, true}});
  // 64 is the upper limit, and an explicit false must win over the default of true.
  cases.push_back({R"({"v":1,"cmd":"create","url":"https://a.example","title":"T","username":"me","length":64,"symbols":false})",
                   command::Create{"https://a.example", "T", "me", 64, false}});
  // Plain http passes for localhost, while the refusal table shows it failing for another host.
  // The empty user name is valid too.
  cases.push_back({R"({"v":1,"cmd":"update","url":"http://localhost:8080/x","item":4,"username":"","password":"new"})",
                   command::Update{"http://localhost:8080/x", 4, "", SecretText("new")}});
  // An update keeps the spaces of the user name, unlike `save` above and `suggestions` below.
  cases.push_back({R"({"v":1,"cmd":"update","url":"https://a.example","item":4,"username":" me ","password":"new"})",
                   command::Update{"https://a.example", 4, " me ", SecretText("new")}});
  cases.push_back({R"({"v":1,"cmd":"suggestions","url":"https://a.example","username":"  me "})",
                   command::Suggestions{"https://a.example", "me"}});
  // An absent user name becomes empty text; a null one is refused in the other table.
  cases.push_back({R"({"v":1,"cmd":"suggestions","url":"https://a.example"})", command::Suggestions{"https://a.example", ""}});
  // The spaces of the label survive, although a label of spaces alone is refused.
  cases.push_back({R"({"v":1,"cmd":"fill_code","url":"https://a.example","item":2,"field":" OTP ",)"
                   R"("bypass_nonce":"n","host_connection":"1-2","trusted_gesture":true})",
                   command::FillCode{"https://a.example", " OTP ", 2}});
  // For this field null means the same as absent, in contrast to the user name of `suggestions`.
  cases.push_back({R"({"v":1,"cmd":"fill_code","url":"https://a.example","item":2,"field":null})",
                   command::FillCode{"https://a.example", std::nullopt, 2}});
  // The instance must come back with its case unchanged.
  cases.push_back({R"({"v":1,"cmd":"agent_wait","instance":")" + std::string(kInstance) + R"("})",
                   command::AgentWait{std::string(kInstance)}});
  // An empty address is allowed for the agent packets. `focused` is read and checked but has no
  // place in this command.
  cases.push_back({R"({"v":1,"cmd":"agent_blocked","instance":")" + std::string(kInstance) + R"(","url":"","focused":true})",
                   command::AgentBlocked{std::string(kInstance), ""}});
  // Uses every optional field at once. "password" stands twice to show that repeats are allowed
  // within the limit of three, and both flags are true so that neither can pass as a default.
  cases.push_back({R"({"v":1,"cmd":"agent_poll","instance":")" + std::string(kInstance) +
                       R"(","url":"https://a.example","document":{"window_id":1,"tab_id":2,"frame_id":0,)"
                       R"("document_id":"d","generation":"g"},"focused":true,"receipt":"r","filled":["password","password"],"exposed":true})",
                   command::AgentPoll{std::string(kInstance), "https://a.example", BrowserDocument{1, 2, 0, "d", "g"},
                                      "r", {"password", "password"}, true, true}});
  // The two commands without further fields; adding a scope or a gesture field makes them
  // unreadable.
  cases.push_back({R"({"v":1,"cmd":"bypass_status"})", command::BypassStatus{}});
  cases.push_back({R"({"v":1,"cmd":"bypass_end"})", command::BypassEnd{}});
  // Only the scope remains in the command. The nonce has lower-case digits; the same one in upper
  // case is refused in the other table.
  cases.push_back({R"({"v":1,"cmd":"bypass_request","scope":"five_minutes","bypass_nonce":"0123abcd-4567-89ef-0123-456789abcdef",)"
                   R"("host_connection":"4242-1734567890"})",
                   command::BypassRequest{bypass::BypassScope::five_minutes}});
  for (const auto& c : cases) {
    auto checked = Request::parse(c.line);
    // Must be an ASSERT: it leaves the test on an error, before the next line dereferences
    // `checked`.
    ASSERT_TRUE(checked) << c.line << ": " << checked.error().message;
    // Needs only `==` from the command, and a failure prints the request line, not the command's
    // contents.
    EXPECT_TRUE(*checked == c.command) << c.line;
  }
}

// Spaces between tokens and before the closing brace must not trouble the strict parser.
TEST(WireRequest, AMultiLineRequestMadeOneLineStillReads) {
  // The host turns line breaks into spaces; JSON takes them as white space.
  EXPECT_EQ(refusal("{\"v\":1, \"cmd\":\"status\" }"), "accepted");
}

TEST(WireTextRules, NewLoginsAndPageTexts) {
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's argument
  // at the commas inside the angle brackets and braces.
  EXPECT_EQ(new_login(" T ", " me "), (std::pair<std::string, std::string>{"T", "me"}));
  // Each half is left out in turn, since neither has a default.
  EXPECT_FALSE(new_login(std::nullopt, "me"));
  EXPECT_FALSE(new_login("T", std::nullopt));
  // One byte past the limit here and exactly 1024 below, so a `<` in place of `<=` would be
  // caught. The temporary string lives until the call is done, which is long enough for the view.
  EXPECT_FALSE(new_login("T", std::string(1025, 'u')));
  EXPECT_TRUE(new_login("T", std::string(1024, 'u')));
  EXPECT_TRUE(page_text(std::string(256, 'n')));
  EXPECT_FALSE(page_text(std::string(257, 'n')));
  EXPECT_FALSE(page_text("a\u200Bb"));
  // Empty text is no fault for `page_text`, whereas `new_login` refuses it.
  EXPECT_TRUE(page_text(""));
  EXPECT_TRUE(check_page_url("https://a.example"));
  // 2049 bytes fail on length before the parser runs, so the answer is the address message and not
  // a page error.
  EXPECT_EQ(check_page_url(std::string(2049, 'h')).error().message, "The request needs the address of the page.");
}

}  // namespace
}  // namespace tovrel::browser::wire
