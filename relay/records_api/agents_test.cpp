/*
 * Checks how agent and grant records read and write. Create bodies are strict and are compared
 * again in their compact form; lists tolerate extra keys, yet one bad row fails the whole read.
 * The same rows are written twice, as a sorted answer and as indented text in field order, to pin
 * down both layouts.
 */
#include "relay/records_api/agents.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

TEST(AgentRecords, AgentCreateTakesANameAndMaybeDays) {
  auto plain = read_body<AgentCreate>(R"({"name":"ci"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->days);
  EXPECT_EQ(compact(*plain), R"({"name":"ci"})");
  // With days set the key appears after the name; none leaves no trace of it, as the line above
  // shows.
  EXPECT_EQ(compact(AgentCreate{"ci", 7}), R"({"name":"ci","days":7})");
  // An explicit null reads the same as a missing key.
  EXPECT_FALSE(read_body<AgentCreate>(R"({"name":"ci","days":null})")->days);
  EXPECT_EQ(read_body<AgentCreate>(R"(["ci",7])")->days, 7u);
  // An array may stop early here because the field it leaves out, `days`, is defaulted.
  EXPECT_TRUE(read_body<AgentCreate>(R"(["ci"])"));
  // 0 and 366 read; the relay refuses them.
  EXPECT_EQ(read_body<AgentCreate>(R"({"name":"ci","days":366})")->days, 366u);
  // 4294967296 is 2^32, one more than a u32 can hold, so it is refused and not wrapped to 0. The
  // empty array fails because `name` is required; the fault still counts both fields.
  for (const ReadCase& c : {
           ReadCase{R"({"name":"ci","ttl":7})", "unknown field `ttl`, expected `name` or `days`"},
           ReadCase{"[]", "invalid length 0, expected struct AgentCreate with 2 elements"},
           ReadCase{R"({"name":"ci","days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           ReadCase{R"({"name":"ci","days":-1})", "invalid value: integer `-1`, expected u32"},
           ReadCase{R"({"days":1})", "missing field `name`"},
       }) {
    EXPECT_EQ(fault_words(read_body<AgentCreate>(c.input)), c.fault) << c.input;
  }
}

TEST(AgentRecords, GrantCreateIsWrittenInDeclarationOrder) {
  auto read = read_body<GrantCreate>(R"({"member_id":2,"collection_id":5})");
  ASSERT_TRUE(read);
  // The member came first in the body, but the text follows the field order, so equal grants give
  // equal bytes.
  EXPECT_EQ(compact(*read), R"({"collection_id":5,"member_id":2})");
  for (const ReadCase& c : {
           ReadCase{R"({"collection_id":5})", "missing field `member_id`"},
           ReadCase{R"({"collection_id":"5","member_id":2})", "invalid type: string \"5\", expected u64"},
           ReadCase{R"({"collection_id":5,"member_id":2,"x":0})",
                    "unknown field `x`, expected `collection_id` or `member_id`"},
       }) {
    EXPECT_EQ(fault_words(read_body<GrantCreate>(c.input)), c.fault) << c.input;
  }
}

TEST(AgentRecords, ListsSkipExtraKeysAndFailWhole) {
  // The value of the unknown key `new` is itself a list and is skipped whole.
  auto agents = read_answer<AgentList>(
      R"([{"id":1,"member_id":2,"name":"ci","created_at":3,"expires_at":4,"revoked":false,"new":[1]}])");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  // The first row is complete; the second lacks `revoked`, and no partial list is returned.
  EXPECT_EQ(fault_words(read_answer<AgentList>(
                R"([{"id":1,"member_id":2,"name":"ci","created_at":3,"expires_at":4,"revoked":false},)"
                R"({"id":1,"member_id":2,"name":"ci","created_at":3,"expires_at":4}])")),
            "missing field `revoked`");
  // A number isn't taken for a boolean, so 1 doesn't mean true.
  EXPECT_EQ(fault_words(read_answer<AgentList>(
                R"([{"id":1,"member_id":2,"name":"ci","created_at":3,"expires_at":4,"revoked":1}])")),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(answer_text(AgentList{}), "[]");
  EXPECT_TRUE(read_answer<AgentList>("[]")->empty());

  const AgentView agent{ids::AgentId{1}, ids::MemberId{2}, "ci", 3, 4, true};
  EXPECT_EQ(answer_text(AgentList{agent}),
            R"([{"created_at":3,"expires_at":4,"id":1,"member_id":2,"name":"ci","revoked":true}])");
  // Fields keep their declared order here, so `id` leads, where the sorted answer above starts
  // with `created_at`.
  EXPECT_EQ(indented(AgentList{agent}),
            "[\n  {\n    \"id\": 1,\n    \"member_id\": 2,\n    \"name\": \"ci\",\n    \"created_at\": 3,\n"
            "    \"expires_at\": 4,\n    \"revoked\": true\n  }\n]");
  const GrantView grant{ids::GrantId{1}, ids::CollectionId{5}, "prod", ids::MemberId{2}, "ann", 9};
  // A key that is the beginning of another sorts first: `collection` before `collection_id`,
  // `member` before `member_id`.
  EXPECT_EQ(answer_text(GrantList{grant}),
            R"([{"collection":"prod","collection_id":5,"created_at":9,"id":1,"member":"ann","member_id":2}])");
  auto grants = read_answer<GrantList>(R"([{"id":1,"collection_id":5,"collection":"prod","member_id":2,)"
                                       R"("member":"ann","created_at":9,"extra":null}])");
  ASSERT_TRUE(grants);
  EXPECT_EQ((*grants)[0].collection, "prod");
}

}  // namespace
}  // namespace tovrel_relay::api
