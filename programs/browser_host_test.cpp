// The host's answer to one request, against a browser socket served by the test.
#include "programs/browser_host.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/fake_line_socket.hpp"
#include "tests/support/hostile_json.hpp"

namespace tovrel::browser::relay {
namespace {

using json::Json;
using testing::FakeLineSocket;

// In the lower-case form that is accepted as a request id; a case below uses the same digits in
// upper case.
constexpr std::string_view kRid = "0123abcd-4567-89ab-cdef-0123456789ab";
// Compared as text where it comes back, so a host that reformatted the answer would fail.
constexpr std::string_view kAppAnswer = R"({"ok":true,"code":"ok","message":"","data":{"type":"none"}})";

struct Asked {
  int parent_checks = 0;
};

// Calls answer() directly, without frames, queue or threads. The Watch is new for each call and
// stays open, so no "cancelled" answer can arise. The default verdict lets the parent check pass.
std::string answer_to(std::string_view body, const std::filesystem::path& socket, Asked& asked,
                      std::expected<void, Refusal> verdict = {}) {
  Watch watch;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  return std::string(answer(bytes, socket, [&] {
                       ++asked.parent_checks;
                       return verdict;
                     }, watch).view());
}

// Callers compare parsed values, so the order of members does not matter.
Json error_of(std::string_view code, std::string_view message) {
  return Json{{"ok", false}, {"code", code}, {"message", message}, {"data", {{"type", "none"}}}};
}

TEST(BrowserHostAnswer, RequestsThatAssertHostFactsOrCannotBeReadGoNowhere) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kAppAnswer)));
  const std::string provenance = "A browser cannot supply host provenance.";
  // The cut-off body fails the object test although it starts with a brace, because that test
  // reads the whole text.
  const std::pair<std::string, Json> cases[] = {
      {"[1]", error_of("bad_request", "The request is not a JSON object.")},
      {"{\"cmd\":", error_of("bad_request", "The request is not a JSON object.")},
      {R"({"cmd":"fill","owner_window_host":7})", error_of("bad_request", provenance)},
      {R"({"cmd":"status","owner_window_host":null})", error_of("bad_request", provenance)},
      {R"({"cmd":"fill_code","host_connection":"1-2"})", error_of("bad_request", provenance)},
      {R"({"cmd":"fill","trusted_gesture":"yes"})", error_of("bad_request", provenance)},
      {R"({"cmd":5})", error_of("bad_request", "The request is not valid browser wire JSON.")},
      // A second "cmd" could name one command here and another to the app.
      {R"({"cmd":"status","cmd":"fill"})", error_of("bad_request", "The request is not valid browser wire JSON.")},
  };
  for (const auto& [body, expected] : cases) {
    Asked asked;
    EXPECT_EQ(Json::parse(answer_to(body, app.path(), asked)), expected) << body;
    // Holds for the guarded commands "fill" and "fill_code" too: these refusals come before the
    // parent check.
    EXPECT_EQ(asked.parent_checks, 0) << body;
  }
  // One look after the loop is enough, since a single forwarded body would leave a line.
  EXPECT_TRUE(app.lines().empty());
}

// The expected message is the strict parser's, not "not a JSON object": deep input gets through
// the first test and is stopped by the second.
TEST(BrowserHostAnswer, DeepRequestsAreRefusedAndTheHostAnswersTheNextOne) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kAppAnswer)));
  for (const auto& input : testing::hostile_json("cmd")) {
    Asked asked;
    // Shallow inputs may be forwarded to the same socket, so the count is taken anew for each
    // input.
    const auto forwarded = app.lines().size();
    const auto reply = json::parse_strict(answer_to(input.text, app.path(), asked));
    ASSERT_TRUE(reply) << input.name;
    if (!input.deep) continue;  // read, and then the app's to judge
    EXPECT_EQ(*reply, error_of("bad_request", "The request is not valid browser wire JSON.")) << input.name;
    EXPECT_EQ(app.lines().size(), forwarded) << input.name;
  }
  Asked asked;
  // The same app socket must still serve an ordinary request after the refused ones.
  EXPECT_EQ(answer_to(R"({"cmd":"fill","trusted_gesture":true})", app.path(), asked), kAppAnswer);
}

TEST(BrowserHostAnswer, HostFactsAreAppendedOnlyAfterTheChecks) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kAppAnswer)));
  const std::string connection = R"("host_connection":")" + connection_id() + "\"";
  struct Case {
    std::string body;
    std::string forwarded;
    int parent_checks;
  };
  // The second case checks the parent but adds nothing, for want of a gesture. The upper-case rid
  // gets the connection but no nonce. A trailing blank goes when a member is appended, as in the
  // bypass_request case, and stays when the body is only copied, as in the last one, where CR and
  // LF become two blanks.
  const Case cases[] = {
      {R"({"cmd":"fill","trusted_gesture":true})", R"({"cmd":"fill","trusted_gesture":true,"owner_window_host":1})", 1},
      {R"({"cmd":"fill","trusted_gesture":false})", R"({"cmd":"fill","trusted_gesture":false})", 1},
      {R"({"cmd":"passkey_get","rid":")" + std::string(kRid) + "\"}",
       R"({"cmd":"passkey_get","rid":")" + std::string(kRid) + R"(","bypass_nonce":")" + std::string(kRid) + "\"," +
           connection + "}",
       1},
      {R"({"cmd":"passkey_get","rid":"0123ABCD-4567-89AB-CDEF-0123456789AB"})",
       R"({"cmd":"passkey_get","rid":"0123ABCD-4567-89AB-CDEF-0123456789AB",)" + connection + "}", 1},
      {R"({"cmd":"bypass_request","rid":"x"} )", R"({"cmd":"bypass_request","rid":"x",)" + connection + "}", 0},
      {"{\"cmd\":\"status\",\r\n\"v\":1}\n", "{\"cmd\":\"status\",  \"v\":1} ", 0},
  };
  for (const auto& c : cases) {
    Asked asked;
    const std::size_t before = app.lines().size();
    EXPECT_EQ(answer_to(c.body, app.path(), asked), kAppAnswer) << c.body;
    // Exactly one new line: neither lost nor sent twice.
    ASSERT_EQ(app.lines().size(), before + 1) << c.body;
    EXPECT_EQ(app.lines().back(), c.forwarded);
    // Members are spliced in as text, so the result is parsed again to show that it is still JSON.
    EXPECT_TRUE(Json::accept(app.lines().back())) << app.lines().back();
    EXPECT_EQ(asked.parent_checks, c.parent_checks) << c.body;
  }
}

TEST(BrowserHostAnswer, FailuresOfTheParentCheckAndTheAppBecomeErrorAnswers) {
  Asked asked;
  {
    FakeLineSocket app(FakeLineSocket::reply(std::string(kAppAnswer)));
    const Refusal refusal{"unsupported", "Tovrel cannot verify this browser, so the browser handles this request itself."};
    // "save" is a guarded command. The refusal's code and message must reach the browser
    // unchanged, and the app must see nothing.
    EXPECT_EQ(Json::parse(answer_to(R"({"cmd":"save"})", app.path(), asked, std::unexpected(refusal))),
              error_of(refusal.code, refusal.message));
    EXPECT_TRUE(app.lines().empty());
  }
  // There is no socket at this path, so connect itself fails.
  tovrel::testing::TempDir empty;
  EXPECT_EQ(Json::parse(answer_to(R"({"cmd":"fill"})", empty / "browser.sock", asked)),
            error_of("not_running", "Open Tovrel to fill logins."));
  {
    // The handler sends nothing back, so the connection ends without an answer line.
    FakeLineSocket app([](const std::string&, int) {});
    EXPECT_EQ(Json::parse(answer_to(R"({"cmd":"status"})", app.path(), asked)),
              error_of("stopped", "Tovrel stopped before it answered. Nothing was filled."));
  }
  {
    // One byte over the limit: 1,048,577 characters fill the host's buffer before a line feed can
    // be stored.
    FakeLineSocket app(FakeLineSocket::reply(std::string(kMaxAnswerBytes + 1, 'x')));
    EXPECT_EQ(Json::parse(answer_to(R"({"cmd":"status"})", app.path(), asked)),
              error_of("bad_response", "The answer of Tovrel is too large."));
  }
  {
    // The longest answer passes unchanged.
    const std::string longest = "\"" + std::string(kMaxAnswerBytes - 2, 'x') + "\"";
    // 1,048,574 characters and two quotes make 1,048,576 bytes; with the line feed they fill the
    // buffer to its last byte, and the line feed is found before the buffer is tested for being
    // full.
    FakeLineSocket app(FakeLineSocket::reply(longest));
    EXPECT_EQ(answer_to(R"({"cmd":"status"})", app.path(), asked), longest);
  }
}

}  // namespace
}  // namespace tovrel::browser::relay
