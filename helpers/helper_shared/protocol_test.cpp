/*
 * Fixes the helper protocol to the byte: which lines count as requests, the sentences of the
 * refusals and the encoded answers. The expected texts are written out in full, so a changed
 * message, limit or key order in the protocol code shows up as a failing test.
 */
#include "helpers/helper_shared/protocol.hpp"

#include <gtest/gtest.h>

namespace tovrel::helpers {
namespace {

TEST(HelperRequest, ParsingRefusesWhatIsNoCommandObject) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::string no_cmd = "The request has no \"cmd\" string.";
  const Case cases[] = {
      {"[1]", "The request is not a JSON object."},
      {"\"ping\"", "The request is not a JSON object."},
      {"{", "The request is not a JSON object."},
      {R"({"cmd":"a","cmd":"b"})", "The request is not a JSON object."},
      {"{}", no_cmd},
      {R"({"cmd":""})", no_cmd},
      {R"({"cmd":5})", no_cmd},
  };
  for (const auto& c : cases) {
    auto parsed = Request::parse(c.line);
    // Ends the test if a line is accepted, since error() must not be called on a result that holds
    // a value.
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().code, ErrorCode::invalid_request);
    EXPECT_EQ(parsed.error().message, c.message) << c.line;
  }
}

TEST(HelperRequest, ALineOfExactlyTheLimitIsReadAndOneMoreIsRefused) {
  std::string line = R"({"cmd":"ping","pad":")";
  // The opening is 21 bytes and the closing quote and brace are 2, so 131,072 - 21 - 2 = 131,049
  // letters fill the line exactly.
  line += std::string(kMaxRequestBytes - line.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxRequestBytes);
  EXPECT_TRUE(Request::parse(line));
  // Goes in before the closing quote, so the line stays valid JSON and only its length can cause
  // the refusal.
  line.insert(line.size() - 2, "x");
  auto refused = Request::parse(line);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The request is larger than 131072 bytes.");
}

TEST(HelperRequest, FieldReadersNameTheFieldInTheirRefusals) {
  auto request = Request::parse(
      R"({"cmd":"x","n":5,"long":"12345678901","bad":"a\nb","id":"ok.id-1","id2":"no space","title":7,"emoji":"👍🏽"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->string("n").error().message, "The field \"n\" must be a string.");
  EXPECT_EQ(request->string("missing").error().message, "The field \"missing\" must be a string.");
  EXPECT_EQ(request->text("long", 1, 10).error().message,
            "The field \"long\" must have 1 to 10 characters and no control characters.");
  // Its three characters fit the range, so the refusal comes from the line feed that the JSON
  // escape turns into.
  EXPECT_FALSE(request->text("bad", 1, 10));
  // One user-perceived character though it is two scalars.
  EXPECT_TRUE(request->text("emoji", 1, 1));
  EXPECT_EQ(*request->identifier("id"), "ok.id-1");
  EXPECT_EQ(request->identifier("id2").error().message,
            "The field \"id2\" must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'.");
  // A title of another type is refused, not replaced by the default.
  EXPECT_EQ(request->authentication_title().error().message, "The field \"title\" must be a string.");
  EXPECT_EQ(*Request::parse(R"({"cmd":"x"})")->authentication_title(), "Confirm with Touch ID");
}

TEST(HelperAnswer, KeysAreSortedSlashesKeptAndFailuresHaveThreeKeys) {
  EXPECT_EQ(answer_line(Json::object()), "{\"ok\":true}\n");
  EXPECT_EQ(answer_line(Json{{"path", "/a/b"}, {"b", 1}}), "{\"b\":1,\"ok\":true,\"path\":\"/a/b\"}\n");
  EXPECT_EQ(error_line({ErrorCode::caller_not_allowed, "No."}),
            "{\"error\":\"caller_not_allowed\",\"message\":\"No.\",\"ok\":false}\n");
  // The byte ff occurs in no valid UTF-8, so encoding throws and the fixed line comes back, with
  // "ok" false although the object set none.
  EXPECT_EQ(answer_line(Json{{"bad", std::string("\xff")}}),
            "{\"error\":\"internal\",\"message\":\"The helper could not encode its response.\",\"ok\":false}\n");
}

TEST(HelperLines, BlankLinesAreSpacesAndTabsOnly) {
  EXPECT_TRUE(is_blank_line(""));
  // A no-break space is trimmed like a plain one.
  EXPECT_TRUE(is_blank_line(" \t \u00a0"));
  EXPECT_FALSE(is_blank_line(" x "));
}

}  // namespace
}  // namespace tovrel::helpers
