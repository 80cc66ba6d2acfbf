/*
 * Checks the link records against exact JSON text, in both directions. A record is written from
 * views or read from a literal, then compared with the expected bytes or with the exact fault
 * words. Answers come out with their keys sorted by name, while the compact and indented forms
 * keep the declaration order of `fields()`.
 */
#include "relay/records_api/links.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

TEST(LinkRecords, LinkCodesTravelOnlyInWipedText) {
  const std::string code = "tvr_link___t_abcdefghij_" + std::string(64, '0');
  const SecretText created = secret_answer_text(LinkCreatedRef{code, 600});
  EXPECT_EQ(created.view(), R"({"expires_at":600,"secret":")" + code + R"("})");
  // The unknown key `newer` is passed over because `LinkCreated` is not strict, so a relay that
  // adds keys does not break this reader.
  auto read = read_answer<LinkCreated>(R"({"secret":")" + code + R"(","expires_at":600,"newer":{}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->secret.view(), code);
  EXPECT_EQ(fault_words(read_answer<LinkCreated>(R"({"secret":"c"})")), "missing field `expires_at`");

  const SecretText request = secret_compact(LinkRequestRef{code, "phone", "pk"});
  EXPECT_EQ(request.view(), R"({"code":")" + code + R"(","device_name":"phone","public_key":"pk"})");
  auto body = read_body<LinkRequest>(request.view());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->code.view(), code);
}

TEST(LinkRecords, BodiesRefuseExtraAndRepeatedKeys) {
  EXPECT_EQ(fault_words(read_body<LinkRequest>(R"({"code":"c","device_name":"d","public_key":"p","x":1})")),
            "unknown field `x`, expected one of `code`, `device_name`, `public_key`");
  // A repeated key is refused even when both values are equal.
  EXPECT_EQ(fault_words(read_body<LinkCancel>(R"({"code":"c","code":"c","public_key":"p"})")), "duplicate field `code`");
  EXPECT_EQ(fault_words(read_body<LinkCancel>(R"({"code":null,"public_key":"p"})")), "invalid type: null, expected a string");
  // A body may also come as an array in field order, but then every element must stand.
  EXPECT_EQ(fault_words(read_body<LinkCancel>(R"(["c"])")), "invalid length 1, expected struct LinkCancel with 2 elements");
}

TEST(LinkRecords, LinkViewsDefaultTheirKeyAndAlwaysWriteIt) {
  auto list = read_answer<LinkList>(R"([{"id":1,"device_name":"phone","created_at":2,"expires_at":3}])");
  ASSERT_TRUE(list);
  // The key is missing from the input, so the defaulted field stays empty, and the writer below
  // still emits it.
  EXPECT_EQ((*list)[0].public_key, "");
  EXPECT_EQ(answer_text(*list), R"([{"created_at":2,"device_name":"phone","expires_at":3,"id":1,"public_key":""}])");
  EXPECT_EQ(answer_text(LinkList{}), "[]");
  EXPECT_TRUE(read_answer<LinkList>("[]")->empty());
  EXPECT_EQ(indented(*list),
            "[\n  {\n    \"id\": 1,\n    \"device_name\": \"phone\",\n    \"created_at\": 2,\n    \"expires_at\": 3,\n"
            "    \"public_key\": \"\"\n  }\n]");
}

}  // namespace
}  // namespace tovrel_relay::api
