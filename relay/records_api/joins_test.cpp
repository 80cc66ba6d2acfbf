/*
 * Checks the join records from the invite code to the confirmed join: request bodies refuse
 * unknown keys, while answers skip them but still need their required ones. The fault words are
 * compared in full, so they depend on the names and order of the fields.
 */
#include "relay/records_api/joins.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

TEST(JoinRecords, JoinRequestTakesTheCodeAloneAndNothingElse) {
  auto read = read_body<JoinRequest>(R"({"code":"c"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code.view(), "c");
  // The reader accepts a join without a device; refusing it is left to a later step of the relay.
  EXPECT_FALSE(read->name || read->device_name || read->public_key);
  EXPECT_TRUE(read_body<JoinRequest>(R"(["c"])"));
  EXPECT_EQ(fault_words(read_body<JoinRequest>(R"({"code":"c","team":"x"})")),
            "unknown field `team`, expected one of `code`, `name`, `device_name`, `public_key`");
  // The secret writer returns a wrapper, so its text is reached through `view()`. An absent name
  // leaves no key behind.
  EXPECT_EQ(secret_compact(JoinRequestRef{"c", std::nullopt, "mac", "pk"}).view(),
            R"({"code":"c","device_name":"mac","public_key":"pk"})");
  EXPECT_EQ(secret_compact(JoinRequestRef{"c", "bo", "mac", "pk"}).view(),
            R"({"code":"c","name":"bo","device_name":"mac","public_key":"pk"})");
}

TEST(JoinRecords, PendingAndJoinViewsReadLenientlyWithTheirRequiredKeys) {
  // The extra `n` is skipped, whereas a missing `by` is a fault in the next case.
  EXPECT_TRUE(read_answer<Pending>(R"({"id":1,"team_id":"t_abcdefghij","team":"T","safety":"a b","expires_at":1,"by":"x","n":0})"));
  EXPECT_EQ(fault_words(read_answer<Pending>(R"({"id":1,"team_id":"t_abcdefghij","team":"T","safety":"a b","expires_at":1})")),
            "missing field `by`");
  auto joins = read_answer<JoinList>(
      R"([{"id":1,"name":"bo","device_name":"mac","role":"member","grants":[],"invited_by":"ann","created_at":1,"expires_at":2}])");
  ASSERT_TRUE(joins);
  // A missing `shared` reads as false, and false is not written again, so the row keeps its keys
  // on the way back.
  EXPECT_FALSE((*joins)[0].shared);
  EXPECT_EQ(answer_text(*joins),
            R"([{"created_at":1,"device_name":"mac","expires_at":2,"grants":[],"id":1,"invited_by":"ann","name":"bo","role":"member"}])");
  EXPECT_EQ(fault_words(read_answer<JoinList>(
                R"([{"id":1,"name":"bo","device_name":"mac","role":"member","invited_by":"ann","created_at":1,"expires_at":2}])")),
            "missing field `grants`");
  // A default does not free a field's position in an array: the fifth element belongs to `shared`,
  // so the list meant as `grants` is refused as a non-boolean.
  EXPECT_EQ(fault_words(read_answer<JoinList>(R"([[1,"bo","mac","member",["a"]]])")),
            "invalid type: sequence, expected a boolean");
}

TEST(JoinRecords, ConfirmationsAreExact) {
  EXPECT_EQ(compact(ConfirmRequest{"apple tree"}), R"({"safety":"apple tree"})");
  EXPECT_EQ(fault_words(read_body<ConfirmRequest>(R"({"safety":null})")), "invalid type: null, expected a string");
  EXPECT_EQ(fault_words(read_body<ConfirmRequest>(R"({"safety":5})")), "invalid type: integer `5`, expected a string");
  // Ids are unsigned, so -3 is faulted as a bad value rather than as a wrong type.
  EXPECT_EQ(fault_words(read_answer<JoinConfirmed>(R"({"member_id":2,"device_id":-3})")),
            "invalid value: integer `-3`, expected u64");
  // The answer writer sorts the keys, which puts `device_id` first although `member_id` is
  // declared before it.
  EXPECT_EQ(answer_text(JoinConfirmed{ids::MemberId{2}, ids::DeviceId{3}}), R"({"device_id":3,"member_id":2})");
}

}  // namespace
}  // namespace tovrel_relay::api
