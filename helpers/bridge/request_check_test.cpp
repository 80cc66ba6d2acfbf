/*
 * Pins down the exact refusal texts, defaults and output bytes of the request check and of the
 * app's lines. Bodies are written as raw JSON and run through the public functions, and small
 * helpers reduce each outcome to one string, so passing and failing cases compare alike. Many
 * cases sit one step either side of a limit. A change to a message, a key order or a bound should
 * therefore show up here.
 */
#include "helpers/bridge/request_check.hpp"

#include <gtest/gtest.h>

#include "helpers/bridge/lines.hpp"

namespace tovrel::helpers::bridge {
namespace {

const std::string kHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes

// Gives "(passed)" for an accepted body, a text that no refusal uses, so one comparison covers
// both outcomes.
std::string refusal(const std::string& body) {
  auto checked = check_request(body);
  return checked ? std::string("(passed)") : checked.error().message;
}

TEST(BridgeRequestCheck, RefusesWhatNamesNoCallOrCarriesOtherFields) {
  EXPECT_EQ(refusal("[]"), "The request is not a JSON object.");
  // Just the capital letter is wrong, which shows that call names are matched by case.
  EXPECT_EQ(refusal(R"({"op":"Autofill_list","domains":[]})"), "The request names no call of AutoFill.");
  EXPECT_EQ(refusal(R"({"op":"credential_identities","x":1})"), "The request has a field that this call does not take.");
  EXPECT_EQ(check_request(R"({"op":"credential_identities"})")->payload, (Json{{"op", "credential_identities"}}));
  // One byte over the limit and not valid JSON either: getting the size message proves that the
  // size is tested before the parse.
  EXPECT_EQ(refusal(std::string(kMaxRequestBytes + 1, ' ')), "The request is too large.");
}

TEST(BridgeRequestCheck, FieldRulesNameTheFieldAndTheirTail) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string id_tail = "The field \"id\" must be a whole number.";
  const std::string hash_tail = "The field \"client_data_hash\" is not valid base64 of the right size.";
  const std::string rp_tail = "The field \"rp_id\" is not a valid website.";
  // Ends after a comma with the object still open, so each case adds the hash and the closing
  // brace. "AQ==" decodes to one byte, the smallest credential id allowed.
  const std::string assert_start = R"({"op":"passkey_assert","id":1,"rp_id":"example.com","credential_id":"AQ==",)";
  // The ids fail as a fraction, a boolean, a negative and a number one above the limit, and the
  // limit itself passes. "AAAA" is valid base64 but just 3 bytes, and cutting kHash to 43
  // characters removes its padding. The domain of 2049 bytes is one over its limit.
  const Case cases[] = {
      {R"({"op":"autofill_code","id":1.5})", id_tail},
      {R"({"op":"autofill_code","id":true})", id_tail},
      {R"({"op":"autofill_code","id":-1})", id_tail},
      {R"({"op":"autofill_code","id":9007199254740992})", id_tail},
      {R"({"op":"autofill_code","id":9007199254740991})", "(passed)"},
      {assert_start + R"("client_data_hash":"AAAA"})", hash_tail},
      {assert_start + R"("client_data_hash":")" + kHash.substr(0, 43) + "\"}", hash_tail},
      {assert_start + R"("client_data_hash":")" + kHash + "\"}", "(passed)"},
      {R"({"op":"passkey_list","rp_id":"a..b"})", rp_tail},
      {R"({"op":"passkey_list","rp_id":".a"})", rp_tail},
      {R"({"op":"passkey_list","rp_id":"a-"})", rp_tail},
      {R"({"op":"passkey_list","rp_id":"a b"})", rp_tail},
      {R"({"op":"passkey_list","rp_id":"bücher.de"})", rp_tail},
      {R"({"op":"passkey_list","rp_id":"Login_1.Example.COM"})", "(passed)"},
      {R"({"op":"autofill_list","domains":[]})", "(passed)"},
      {R"({"op":"autofill_list"})", "The field \"domains\" must be a list of at most 16 values."},
      {R"({"op":"autofill_list","domains":[")" + std::string(2049, 'a') + "\"]}",
       "The field \"domains\" has a value that is not a website."},
      {R"({"op":"passkey_list","rp_id":"a.b","allowed":[""]})", "The field \"allowed\" has a value that is not valid base64."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.body;
}

// Holds just the required fields. The extra text must be empty or start with a comma, because it
// lands right before the closing brace.
std::string registration(const std::string& extra) {
  return R"({"op":"passkey_register","rp_id":"example.com","user_name":"ann","user_handle":"AQ==","client_data_hash":")" +
         kHash + "\"" + extra + "}";
}

TEST(BridgeRequestCheck, ARegistrationGetsItsDefaultsAndBothAttachFieldsOrNone) {
  auto checked = check_request(registration(""));
  ASSERT_TRUE(checked);
  // Compares the whole payload, so a stray key would fail as well: the missing optional fields
  // appear as empty strings and arrays, while the attach fields do not appear at all.
  EXPECT_EQ(checked->payload, (Json{{"op", "passkey_register"}, {"rp_id", "example.com"}, {"user_name", "ann"},
                                    {"user_display_name", ""}, {"user_handle", "AQ=="}, {"client_data_hash", kHash},
                                    {"algorithms", Json::array()}, {"excluded", Json::array()}, {"title", ""}}));
  EXPECT_EQ(refusal(registration(R"(,"attach_id":5,"attach_revision":null)")),
            "Adding a passkey to a login needs its id and its revision.");
  // Two nulls count as absent, so the registration passes and the keys stay out of the payload.
  EXPECT_FALSE(check_request(registration(R"(,"attach_id":null,"attach_revision":null)"))->payload.contains("attach_id"));
  EXPECT_EQ(check_request(registration(R"(,"attach_id":5,"attach_revision":2)"))->payload["attach_revision"], 2);
  // Negative numbers are parsed as signed and take the second branch of algorithms().
  EXPECT_EQ(refusal(registration(R"(,"algorithms":[-7,-257])")), "(passed)");
  EXPECT_EQ(refusal(registration(R"(,"algorithms":[1.5])")), "The field \"algorithms\" has a value that is not an algorithm number.");
  EXPECT_EQ(refusal(registration(R"(,"algorithms":[true])")), "The field \"algorithms\" has a value that is not an algorithm number.");
  // The raw string leaves the escape for the JSON parser, which turns it into a zero-width space.
  // The text is far below the length limit, so the hidden character alone causes the refusal.
  EXPECT_EQ(refusal(registration(R"(,"user_display_name":"a\u200bb")")),
            "The field \"user_display_name\" is too long or has control characters.");
  EXPECT_EQ(refusal(registration(R"(,"title":"x\u202e")")), "The field \"title\" is too long or has control characters.");
}

// Checks the two optional inputs of an assertion, each added to a request that is otherwise valid,
// so a refusal can come from the added field alone.
TEST(BridgeRequestCheck, PrfAndLargeBlobInputsHaveOneShapeEach) {
  const std::string start = R"({"op":"passkey_assert","id":1,"rp_id":"a.b","credential_id":"AQ==","client_data_hash":")" + kHash + "\"";
  auto body = [&](const std::string& extra) { return start + "," + extra + "}"; };
  // An empty input is fine while "hashed" is false; the next case changes just that flag and then
  // needs 32 decoded bytes.
  EXPECT_EQ(refusal(body(R"("prf":{"first":"","hashed":false})")), "(passed)");
  EXPECT_EQ(refusal(body(R"("prf":{"first":"","hashed":true})")),
            "The field \"prf\" has an input that is not valid base64 of the right size.");
  // 0 is a number, not a boolean, so the shape message comes before any input is judged.
  EXPECT_EQ(refusal(body(R"("prf":{"first":"","hashed":0})")),
            "The field \"prf\" must have \"first\", an optional \"second\", and \"hashed\".");
  EXPECT_EQ(refusal(body(R"("prf":{"first":"","hashed":false,"third":""})")),
            "The field \"prf\" must have \"first\", an optional \"second\", and \"hashed\".");
  EXPECT_EQ(check_request(body(R"("large_blob":{"read":true})"))->payload["large_blob"], (Json{{"read", true}}));
  const std::string blob_tail = "The field \"large_blob\" must be {\"read\": true} or a write of at most 64 KiB.";
  EXPECT_EQ(refusal(body(R"("large_blob":{"read":false})")), blob_tail);
  EXPECT_EQ(refusal(body(R"("large_blob":{"write":""})")), blob_tail);
  // Either member would pass alone; together they break the rule of exactly one.
  EXPECT_EQ(refusal(body(R"("large_blob":{"read":true,"write":"AQ=="})")), blob_tail);
}

TEST(BridgeLines, LinesAreSortedOneLineJsonAndRequestsCarryTheCheckedPayload) {
  // Keys come out sorted whatever order the builder lists them in, the slashes stay unescaped, and
  // the line feed is part of the expected text.
  EXPECT_EQ(*ready_line("/h/Library/Group Containers/x/bridge/cp.sock"),
            "{\"socket\":\"/h/Library/Group Containers/x/bridge/cp.sock\",\"type\":\"ready\",\"v\":1}\n");
  auto checked = check_request(R"({"op":"autofill_code","id":7})");
  // Aggregate initialisation follows the member order of Provenance, so reordering its string
  // members would still compile but put values under the wrong keys.
  Provenance peer{"code_signature", "com.ostrun.tovrel.autofill", "TEAM", 42, "/A.app/Contents/PlugIns/TovrelAutoFill.appex"};
  // "RID" is not a UUID, yet it passes: request_line writes the id as given, and just
  // parse_app_line checks its form. The nested objects are sorted too.
  EXPECT_EQ(*request_line("RID", *checked, peer),
            "{\"owner_check\":true,\"payload\":{\"id\":7,\"op\":\"autofill_code\"},\"peer\":{\"check\":\"code_signature\","
            "\"path\":\"/A.app/Contents/PlugIns/TovrelAutoFill.appex\",\"pid\":42,\"signing_identifier\":"
            "\"com.ostrun.tovrel.autofill\",\"source\":\"macos_autofill_extension\",\"team\":\"TEAM\"},"
            "\"rid\":\"RID\",\"type\":\"request\",\"v\":1}\n");
  EXPECT_EQ(*cancel_line("RID", CancelReason::timeout), "{\"reason\":\"timeout\",\"rid\":\"RID\",\"type\":\"cancel\",\"v\":1}\n");
}

TEST(BridgeLines, TheAppsLinesAreCheckedBeforeAutoFillSeesThem) {
  const std::string rid = "0F0E5C1A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
  auto message = [&](const std::string& line) {
    auto parsed = parse_app_line(line);
    return parsed ? std::string("(passed)") : parsed.error().message;
  };
  // Inserts the result text without escaping, which lets a case close the result early and add a
  // member to the outer object.
  auto response = [&](const std::string& result) {
    return "{\"type\":\"response\",\"rid\":\"" + rid + "\",\"result\":" + result + "}";
  };
  const std::string bad_failure = "A failed result must have an error with a code and a message.";
  EXPECT_EQ(message(response(R"({"ok":true,"result":{}})")), "(passed)");
  EXPECT_EQ(message(R"({"type":"shutdown","why":1})"), "(passed)");
  EXPECT_EQ(message(R"({"type":"hello"})"), "The app sent an unknown line type.");
  EXPECT_EQ(message(R"({"rid":1})"), "The line of the app is not a JSON object with a type.");
  // The bad id is reported although the empty result would fail too, because the shape of the line
  // is checked before check_result runs.
  EXPECT_EQ(message("{\"type\":\"response\",\"rid\":\"no\",\"result\":{}}"), "The response of the app has a wrong shape.");
  EXPECT_EQ(message(response("[]")), "The response of the app has a wrong shape.");
  // The result itself is valid here; the extra "x" lands beside it in the response and causes the
  // refusal.
  EXPECT_EQ(message(response(R"({"ok":true,"result":{}}, "x":1)")), "The response of the app has a wrong shape.");
  EXPECT_EQ(message(response(R"({"ok":1,"result":{}})")), "The result has no \"ok\" boolean.");
  EXPECT_EQ(message(response(R"({"ok":true,"result":{},"error":{}})")), "A successful result must have a \"result\" object.");
  // Covers a capital letter, empty text, a leading digit, a leading underscore and 65 characters,
  // one more than is_error_code allows.
  for (const std::string& code : std::vector<std::string>{"Not_found", "", "1x", "_x", std::string(65, 'a')})
    EXPECT_EQ(message(response(R"({"ok":false,"error":{"code":")" + code + R"(","message":"m"}})")), bad_failure) << code;
  // A message of 1024 characters is the longest that passes; the next case adds one more.
  EXPECT_EQ(message(response(R"({"ok":false,"error":{"code":"not_found","message":")" + std::string(1024, 'm') + "\"}}")),
            "(passed)");
  EXPECT_EQ(message(response(R"({"ok":false,"error":{"code":"not_found","message":")" + std::string(1025, 'm') + "\"}}")),
            bad_failure);
  // The string alone fills kMaxResponseBytes, so the JSON around it pushes the body over the limit
  // and no frame is made.
  EXPECT_FALSE(result_frame(Json{{"ok", true}, {"result", {{"x", std::string(kMaxResponseBytes, 'a')}}}}));
}

}  // namespace
}  // namespace tovrel::helpers::bridge
