/*
 * Checks the JSON form of the tunnel records in both directions: bodies go in through read_body,
 * whose failures fault_words turns into text, and records come out through answer_text. The
 * expected strings are compared exactly, so a changed field, key order or error wording fails
 * here.
 */
#include "relay/records_api/tunnel.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;

TEST(TunnelRecords, BodiesAreStrictInBothForms) {
  EXPECT_EQ(fault_words(read_body<TunnelNodeRegister>(R"({"name":"n","pin":"p","extra":{"a":[null]}})")),
            "unknown field `extra`, expected `name` or `pin`");
  EXPECT_EQ(fault_words(read_body<TunnelNodeRegister>(R"({"name":"n","pin":null})")), "invalid type: null, expected a string");
  // A body may also be a JSON array, its elements taken in field order: the second element, acc_b,
  // lands in account_id.
  auto grant = read_body<TunnelGrantRequest>(R"(["node_abcdefghij","acc_b"])");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->account_id, "acc_b");
  EXPECT_EQ(fault_words(read_body<TunnelGrantRequest>(R"(["node_abcdefghij"])")),
            "invalid length 1, expected struct TunnelGrantRequest with 2 elements");
  EXPECT_EQ(fault_words(read_body<TunnelGrantRequest>("5")), "invalid type: integer `5`, expected struct TunnelGrantRequest");
}

TEST(TunnelRecords, AnswersAreWrittenWhole) {
  const TunnelNodeView node{"node_abcdefghij", "acc_a", "dev_a", "mac", "pin", "abcdefghij.example.net", false, 5};
  // Keys come out sorted by name, not in member order: account_id leads although node_id is
  // initialized first.
  EXPECT_EQ(answer_text(node),
            R"({"account_id":"acc_a","created_at":5,"device_id":"dev_a","name":"mac","node_id":"node_abcdefghij",)"
            R"("online":false,"pin":"pin","public_name":"abcdefghij.example.net"})");
  EXPECT_EQ(answer_text(TunnelNodeList{}), "[]");
  EXPECT_EQ(answer_text(TunnelGrantList{TunnelGrantView{"tgr_1", "node_abcdefghij", "acc_b", 6}}),
            R"([{"account_id":"acc_b","created_at":6,"grant_id":"tgr_1","node_id":"node_abcdefghij"}])");
  EXPECT_EQ(answer_text(TunnelGrantDeleted{"tgr_1", 0}), R"({"closed_streams":0,"grant_id":"tgr_1"})");
  EXPECT_EQ(answer_text(TunnelNodeDeleted{"node_abcdefghij"}), R"({"node_id":"node_abcdefghij"})");
}

}  // namespace
}  // namespace tovrel_relay::api
