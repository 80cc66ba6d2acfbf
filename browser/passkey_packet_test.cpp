/*
 * Sends whole JSON lines through Request::parse and checks the resulting command or the exact
 * error message for both passkey requests. Two helpers build a valid line, and each case changes a
 * part of it. Since a refusal reports the first broken rule, the cases also fix the order of the
 * checks. The accepted cases sit at the limits and show which values are decoded and which stay
 * text.
 */
#include "browser/passkey_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"

namespace tovrel::browser::wire {
namespace {

// The one answer for every line of the wrong shape, whichever key is at fault.
constexpr std::string_view kUnreadable = "The request is not valid browser wire JSON.";
constexpr std::string_view kBytes = "A byte field is not canonical standard base64 of the allowed length.";

// A valid sign-in line with `extra` members spliced in after the required ones.
std::string get_line(std::string_view extra = "", std::string_view allowed = R"(["AQID"])",
                     std::string_view head = R"("v":1,"cmd":"passkey_get","rid":"0123abcd-4567-89ef-0123-456789abcdef")") {
  // `head` carries v, cmd and rid together, so that a case can replace them; a second rid in
  // `extra` makes a repeated key instead. The extra text has to begin with its own comma.
  return "{" + std::string(head) +
         R"(,"origin":"https://login.example.com","rp_id":"example.com","client_data_json":"e30=","allowed":)" +
         std::string(allowed) + std::string(extra) + "}";
}

// Gives one member another raw JSON value, so strings need their quotes in `change_value`. An
// empty value leaves the member out, and a key that is not in the list changes nothing.
std::string create_line(std::string_view change_key = "", std::string_view change_value = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"v", "1"},
      {"cmd", R"("passkey_create")"},
      {"rid", R"("0123abcd-4567-89ef-0123-456789abcdef")"},
      {"origin", R"("https://login.example.com")"},
      {"rp_id", R"("example.com")"},
      {"client_data_json", R"("e30=")"},
      {"user_handle", R"("AQID")"},
      {"user_name", R"("me@example.com")"},
      {"user_display_name", R"("Me")"},
      {"algorithms", "[-7,-257]"},
      {"excluded", "[]"},
      {"title", R"("  Example  ")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (key == change_key && change_value.empty()) continue;
    // The opening brace makes the length 1, so the comma is skipped until a member has been
    // written, even if the first one was left out.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + (key == change_key ? std::string(change_value) : value);
  }
  return out + "}";
}

std::string message(std::string_view line) {
  auto checked = Request::parse(line);
  return checked ? "accepted" : checked.error().message;
}

// The caller must first assert that parsing succeeded, because the result is dereferenced
// unchecked. The reference lives only as long as `checked`.
const PasskeyGetRequest& get_request(const Checked& checked) {
  return std::get<command::PasskeyGet>(*checked).request;
}

TEST(PasskeyPacket, SignInRefusalsInCheckOrder) {
  struct Case {
    std::string line;
    std::string message;
  };
  // BAUG stands for the bytes 4, 5, 6, while the default allowed list holds AQID, the bytes 1, 2,
  // 3, so the PRF input has no matching passkey.
  const std::string mismatched = R"(,"prf":{"eval_by_credential":{"BAUG":{"first":""}}})";
  // The first row also has a bad rid, yet the version message must win. The rid without hyphens
  // has 36 characters, the length of a proper one, so length alone is not enough. "AQI" lacks its
  // padding, and "AQ==" has padding that a base64url id may not have. The PRF input of 1025 bytes
  // is one over the limit.
  const std::vector<Case> cases = {
      {get_line("", R"(["AQID"])", R"("v":2,"cmd":"passkey_get","rid":"x")"),
       "This Tovrel extension does not match the app. Load the extension from the same Tovrel.app."},
      {get_line(R"(,"extra":1)"), std::string(kUnreadable)},
      {get_line(R"(,"rid":"0123abcd-4567-89ef-0123-456789abcdef")"), std::string(kUnreadable)},
      {R"({"v":1,"cmd":"passkey_get","rid":"0123abcd-4567-89ef-0123-456789abcdef","origin":"https://login.example.com",)"
       R"("rp_id":"example.com","client_data_json":"e30="})",
       std::string(kUnreadable)},
      {get_line(R"(,"prf":{"eval":{"first":"","third":""}})"), std::string(kUnreadable)},
      {get_line(R"(,"large_blob":{"read":null})"), std::string(kUnreadable)},
      {get_line("", R"(["AQID"])", R"("v":1,"cmd":"passkey_get","rid":"0123ABCD-4567-89EF-0123-456789ABCDEF")"),
       "A passkey request needs a request ID."},
      {get_line("", R"(["AQID"])", R"("v":1,"cmd":"passkey_get","rid":"0123abcd456789ef0123456789abcdef0000")"),
       "A passkey request needs a request ID."},
      {get_line("", R"(["-_8="])"), std::string(kBytes)},
      {get_line("", R"(["AQI"])"), std::string(kBytes)},
      {get_line(mismatched), "A PRF input names a passkey that the request does not allow."},
      {get_line(mismatched, "[]"), "A PRF input names a passkey that the request does not allow."},
      {get_line(R"(,"prf":{"eval_by_credential":{"AQ==":{"first":""}}})"),
       "A credential ID is not canonical base64url of the allowed length."},
      {get_line(R"(,"prf":{"eval":{"first":")" + codec::base64_encode(std::vector<std::uint8_t>(1025, 1)) + R"("}})"),
       std::string(kBytes)},
      {get_line(R"(,"large_blob":{})"), "The large blob request needs read or write."},
      {get_line(R"(,"large_blob":{"read":true,"write":""})"), "The large blob request needs read or write."},
      {get_line(R"(,"large_blob":{"write":""})", R"(["AQID","BAUG"])"),
       "A large blob write needs exactly one allowed passkey."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.line), c.message) << c.line;

  // The origin and the relying party do not fit together here, and the allowed list is empty; both
  // pass, because this stage checks each field's form.
  const std::string rp_localhost = R"({"v":1,"cmd":"passkey_get","rid":"0123abcd-4567-89ef-0123-456789abcdef",)"
                                   R"("origin":"https://other.example","rp_id":"localhost","client_data_json":"e30=","allowed":[]})";
  EXPECT_EQ(message(rp_localhost), "accepted") << "the relying party is matched to the page later";
  // An empty string is valid base64 of zero bytes, but client data needs at least one.
  const std::string empty_client_data = R"({"v":1,"cmd":"passkey_get","rid":"0123abcd-4567-89ef-0123-456789abcdef",)"
                                        R"("origin":"https://a.example","rp_id":"a.example","client_data_json":"","allowed":[]})";
  EXPECT_EQ(message(empty_client_data), kBytes);
}

TEST(PasskeyPacket, SignInKeepsItsExtensionInputs) {
  // A null extension record counts as absent. Inside a record it can still be an error, as
  // "read":null above shows.
  auto plain = Request::parse(get_line(R"(,"prf":null,"large_blob":null)", "[]"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(get_request(plain).prf);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get_request(plain).large_blob));
  EXPECT_EQ(get_request(plain).allowed, std::vector<std::string>{});

  // An empty PRF object must stay distinct from none: the request holds a PRF value with nothing
  // in it.
  auto empty_prf = Request::parse(get_line(R"(,"prf":{})"));
  ASSERT_TRUE(empty_prf);
  EXPECT_EQ(get_request(empty_prf).prf, PasskeyPrfRequest{});

  // Keys in byte order, the last of a repeated key winning, each id among the allowed ones.
  auto prf = Request::parse(get_line(
      R"(,"prf":{"eval":{"first":"","second":"AQ=="},"eval_by_credential":{"BAUG":{"first":"AA=="},"AQID":{"first":"AQ=="},"BAUG":{"first":"Ag=="}}},"large_blob":{"read":true})",
      R"(["AQID","BAUG"])"));
  ASSERT_TRUE(prf) << prf.error().message;
  // BAUG comes first in the line but second here, since the map sorts its keys. Its first value
  // "AA==" (byte 0) gives way to the later "Ag==" (byte 2). The empty "first" becomes zero bytes,
  // and "AQ==" becomes the byte 1.
  const PasskeyPrfRequest expected{PasskeyPrfValues{{}, Bytes{1}},
                                   {{Bytes{1, 2, 3}, PasskeyPrfValues{{1}, std::nullopt}},
                                    {Bytes{4, 5, 6}, PasskeyPrfValues{{2}, std::nullopt}}}};
  EXPECT_EQ(get_request(prf).prf, expected);
  EXPECT_TRUE(std::holds_alternative<LargeBlobRead>(get_request(prf).large_blob));
  EXPECT_EQ(get_request(prf).allowed, (std::vector<std::string>{"AQID", "BAUG"}));

  // The default line allows exactly one passkey, which a write requires, so the empty data is
  // accepted.
  auto write = Request::parse(get_line(R"(,"large_blob":{"write":""})"));
  ASSERT_TRUE(write);
  EXPECT_EQ(std::get<LargeBlobWrite>(get_request(write).large_blob).data, Bytes{});
}

TEST(PasskeyPacket, CreationChecks) {
  struct Case {
    std::string key, value, message;
  };
  // Values just over a limit are a user handle of 65 bytes, a name of 257 and a list of 17
  // algorithms. The last row has an empty value, which drops the title and so makes the line
  // unreadable, unlike the blank title that gets its own message.
  const std::vector<Case> cases = {
      {"v", "2", "This Tovrel extension does not match the app. Load the extension from the same Tovrel.app."},
      {"prf", "{}", std::string(kUnreadable)},
      {"algorithms", "[-7.5]", std::string(kUnreadable)},
      {"user_handle", R"("")", std::string(kBytes)},
      {"user_handle", "\"" + codec::base64_encode(std::vector<std::uint8_t>(65, 1)) + "\"", std::string(kBytes)},
      {"user_name", "\"" + std::string(257, 'n') + "\"", "A name from the page is too long or has a control character."},
      {"user_display_name", R"("a\u200Bb")", "A name from the page is too long or has a control character."},
      {"algorithms", "[]", "A new passkey needs 1 to 16 algorithms."},
      {"algorithms", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]", "A new passkey needs 1 to 16 algorithms."},
      {"excluded", R"(["-_8="])", std::string(kBytes)},
      {"title", R"("   ")", "A new passkey needs a title of 1 to 128 bytes without a control character."},
      {"title", R"("a\tb")", "A new passkey needs a title of 1 to 128 bytes without a control character."},
      {"title", "", std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    std::string line = create_line(c.key, c.value);
    // A creation line has no "prf" member to replace, so the closing brace is cut off and the key
    // is added by hand.
    if (c.key == "prf") line = line.substr(0, line.size() - 1) + R"(,"prf":{}})";
    EXPECT_EQ(message(line), c.message) << line;
  }

  // A name of 256 bytes is the longest that passes. The same line shows that the title comes out
  // trimmed while the user handle stays base64 text.
  auto created = Request::parse(create_line("user_name", "\"" + std::string(256, 'n') + "\""));
  ASSERT_TRUE(created) << created.error().message;
  const auto& request = std::get<command::PasskeyCreate>(*created).request;
  EXPECT_EQ(request.title, "Example");
  EXPECT_EQ(request.algorithms, (std::vector<std::int64_t>{-7, -257}));
  EXPECT_EQ(request.user_handle, "AQID");
  // The raw title has 130 bytes and is accepted, because the limit of 128 counts what is left
  // after trimming.
  auto long_title = Request::parse(create_line("title", "\" " + std::string(128, 't') + " \""));
  ASSERT_TRUE(long_title);
  EXPECT_EQ(std::get<command::PasskeyCreate>(*long_title).request.title, std::string(128, 't'));
}

}  // namespace
}  // namespace tovrel::browser::wire
