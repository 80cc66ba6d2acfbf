/*
 * Pins down how AutoFill payloads are read into argument structs and how answers are written back
 * as JSON. The read tests parse a literal, then look at whether the reader accepts it and which
 * defaults it fills in. The last test compares whole dumps, so key order and left-out fields count
 * too.
 */
#include "native/autofill_calls.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::passkey_socket {
namespace {

// Dereferences the parse result unchecked, so the literals passed in must be well-formed JSON.
json::Json parse(std::string_view text) { return *json::parse_strict(text); }

TEST(AutoFillCalls, PayloadsAreReadStrictly) {
  auto list = read_list_args(parse(R"({"rp_id":"example.com"})"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->allowed.empty());
  // A missing field takes its default, but an explicit null does not count as missing.
  EXPECT_FALSE(read_list_args(parse(R"({"rp_id":"example.com","allowed":null})")));
  EXPECT_FALSE(read_list_args(parse(R"({"rp_id":"example.com","extra":1})")));
  EXPECT_TRUE(read_no_args(parse("{}")));
  EXPECT_FALSE(read_no_args(parse(R"({"x":null})")));
  EXPECT_EQ(read_item_args(parse(R"({"id":7})"))->id, 7u);
  // The id must be written as an unsigned integer: a minus sign, a decimal point or quotes are
  // enough to refuse it.
  for (const auto bad : {R"({"id":-7})", R"({"id":7.0})", R"({"id":"7"})"}) EXPECT_FALSE(read_item_args(parse(bad))) << bad;
  EXPECT_FALSE(read_domains_args(parse("{}")));
}

TEST(AutoFillCalls, NestedRecordsTakeTheirDefaults) {
  const std::string base = R"("id":1,"rp_id":"a.test","credential_id":"AA==","client_data_hash":"AA==")";
  auto no_prf = read_assert_args(parse("{" + base + R"(,"prf":null})"));
  ASSERT_TRUE(no_prf);
  EXPECT_FALSE(no_prf->prf);
  // An empty large_blob object is readable at this stage; large_blob_in is what refuses a request
  // with neither read nor write.
  auto prf = read_assert_args(parse("{" + base + R"(,"prf":{"first":"AA=="},"large_blob":{}})"));
  ASSERT_TRUE(prf);
  ASSERT_TRUE(prf->prf);
  EXPECT_FALSE(prf->prf->hashed);
  EXPECT_FALSE(prf->prf->second);
  EXPECT_FALSE(prf->large_blob->read);
  EXPECT_FALSE(prf->large_blob->write);
  // A record may also come as an array in field order: first, second, hashed.
  auto positional = read_assert_args(parse("{" + base + R"(,"prf":["AA==","AQ==",true]})"));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->prf->hashed);

  const std::string reg = R"("rp_id":"a.test","user_name":"alice","user_handle":"AQ==","client_data_hash":"AA==")";
  auto plain = read_register_args(parse("{" + reg + "}"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->algorithms.empty());
  EXPECT_EQ(plain->title, "");
  EXPECT_FALSE(read_register_args(parse("{" + reg + R"(,"title":null})")));
  EXPECT_EQ(read_register_args(parse("{" + reg + R"(,"algorithms":[-7,-257]})"))->algorithms,
            (std::vector<std::int64_t>{-7, -257}));
}

TEST(AutoFillCalls, AnswersLeaveOutWhatIsEmpty) {
  PlatformAssertion plain{"Y3JlZA==", "dQ==", "YXV0aA==", "c2ln", -7, std::nullopt, std::nullopt};
  EXPECT_EQ(plain.to_json().dump(),
            R"({"credential_id":"Y3JlZA==","user_handle":"dQ==","authenticator_data":"YXV0aA==","signature":"c2ln","algorithm":-7})");
  PlatformAssertion with_prf{"a", "b", "c", "d", -7, PlatformPrf{SecretText(std::string_view("Zg==")), std::nullopt},
                             PlatformLargeBlob{std::nullopt, true}};
  EXPECT_EQ(with_prf.to_json().dump(),
            R"({"credential_id":"a","user_handle":"b","authenticator_data":"c","signature":"d","algorithm":-7,)"
            R"("prf":{"first":"Zg=="},"large_blob":{"written":true}})");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Code{SecretText(std::string_view("123456")), 20}.to_json().dump()), R"({"code":"123456","remaining":20})");
}

}  // namespace
}  // namespace tovrel::desktop::passkey_socket
