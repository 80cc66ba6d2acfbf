/*
 * Pins the JSON form of the release body and the waiting-run list, including the exact fault
 * words. Those words quote field names in declared order, so renaming or reordering fields in the
 * records changes the expected texts here. `request` builds one valid row in which a case swaps
 * the suggestion or the items.
 */
#include "relay/records_api/host_release.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

TEST(HostReleaseRecords, ReleaseRequestIsStrictWithAnOptionalReason) {
  auto read = read_body<ReleaseRequest>(R"({"sealed_keys":"c","nonce":"not base64!","host_key":"a"})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->reason);
  // The nonce is no base64, yet it reads unchanged, since this layer checks only that it is a
  // string.
  EXPECT_EQ(read->nonce, "not base64!");
  EXPECT_FALSE(read_body<ReleaseRequest>(R"({"host_key":"a","nonce":"b","sealed_keys":"c","reason":null})")->reason);
  // An array fills the fields by position in declared order; the fourth, `reason`, may be missing
  // from the end.
  EXPECT_FALSE(read_body<ReleaseRequest>(R"(["a","b","c"])")->reason);
  EXPECT_EQ(compact(ReleaseRequest{"a", "b", "c", "ok"}), R"({"host_key":"a","nonce":"b","sealed_keys":"c","reason":"ok"})");
  for (const ReadCase& c : {
           ReadCase{R"({"host_key":"a","nonce":"b","sealed_keys":"c","run_id":1})",
                    "unknown field `run_id`, expected one of `host_key`, `nonce`, `sealed_keys`, `reason`"},
           ReadCase{R"(["a","b"])", "invalid length 2, expected struct ReleaseRequest with 4 elements"},
           ReadCase{R"({"host_key":"a","nonce":"b"})", "missing field `sealed_keys`"},
           ReadCase{R"({"host_key":1,"nonce":"b","sealed_keys":"c"})", "invalid type: integer `1`, expected a string"},
       }) {
    EXPECT_EQ(fault_words(read_body<ReleaseRequest>(c.input)), c.fault) << c.input;
  }
}

// Both arguments are raw JSON, so a word needs its own quotes. The extra `newer` key shows that
// answers skip unknown keys where strict bodies refuse them.
std::string request(const std::string& suggestion, const std::string& items = "[]") {
  return R"([{"run_id":7,"agent":"ci","member":"","items":)" + items +
         R"(,"command":["ls"],"purpose":"p","user_request":null,"cwd":null,"ttl_secs":600,"flags":[],"suggestion":)" +
         suggestion + R"(,"note":"n","run_key":"k","expires_at":0,"newer":true}])";
}

TEST(HostReleaseRecords, TheHostReadsOnlyTheTwoSuggestions) {
  // A suggestion may also arrive as an object with the word as its key and null as its value; it
  // is written back below as the plain word.
  auto list = read_answer<HostRequestList>(request(R"({"allow":null})", R"([{"uid":"u","id":3,"name":"gh","env_name":"GH"}])"));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ((*list)[0].suggestion, Suggestion::allow);
  EXPECT_EQ((*list)[0].items[0].env_name, "GH");
  // `answer_text` sorts keys by name at each level, unlike `compact`, which keeps the declared
  // order.
  EXPECT_EQ(answer_text(*list),
            R"([{"agent":"ci","command":["ls"],"cwd":null,"expires_at":0,"flags":[],)"
            R"("items":[{"env_name":"GH","id":3,"name":"gh","uid":"u"}],"member":"","note":"n","purpose":"p",)"
            R"("run_id":7,"run_key":"k","suggestion":"allow","ttl_secs":600,"user_request":null}])");
  // The last case lacks many keys, but the fault names `items`, the first missing one in declared
  // order.
  for (const ReadCase& c : {
           ReadCase{request(R"("Allow")"), "unknown variant `Allow`, expected `allow` or `ask`"},
           ReadCase{request(R"("deny")"), "unknown variant `deny`, expected `allow` or `ask`"},
           ReadCase{request("1"), "expected value"},
           ReadCase{R"([{"run_id":7,"agent":"ci","member":""}])", "missing field `items`"},
       }) {
    EXPECT_EQ(fault_words(read_answer<HostRequestList>(c.input)), c.fault) << c.input;
  }
}

}  // namespace
}  // namespace tovrel_relay::api
