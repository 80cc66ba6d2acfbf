/*
 * Checks the list of waiting runs by building rows as text, reading them with `read_answer` and
 * writing them back. Optional fields that were left out must return as null, unknown keys are
 * skipped, and a fault in a row or in one of its items fails the list.
 */
#include "relay/records_api/approvals.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

const std::string kItem = R"({"id":3,"name":"gh","collection":"dev","environment":"staging"})";

// Builds a row around the given items text, without `user_request` and `cwd`. `extra` is pasted
// before the closing brace, so it must begin with its own comma.
std::string view(const std::string& items, const std::string& extra = "") {
  return R"({"run_id":9,"agent_id":2,"agent":"ci","member":"","items":)" + items +
         R"(,"command":["git","push"],"purpose":"ship","flags":[],"note":"n","created_at":5,"expires_at":0)" + extra +
         "}";
}

TEST(ApprovalRecords, AViewWithoutRequestAndDirectoryWritesBothAsNull) {
  auto list = read_answer<ApprovalList>("[" + view("[" + kItem + "]") + "]");
  ASSERT_TRUE(list) << list.error().message;
  const ApprovalView& v = (*list)[0];
  EXPECT_FALSE(v.user_request || v.cwd);
  EXPECT_EQ(v.expires_at, 0u);
  EXPECT_EQ(v.member, "");
  EXPECT_EQ(answer_text(*list),
            R"([{"agent":"ci","agent_id":2,"command":["git","push"],"created_at":5,"cwd":null,"expires_at":0,)"
            R"("flags":[],"items":[{"collection":"dev","environment":"staging","id":3,"name":"gh"}],"member":"",)"
            R"("note":"n","purpose":"ship","run_id":9,"user_request":null}])");
  const std::string printed = indented(*list);
  // The indented form follows the field order, so `run_id` comes first; the sorted answer has it
  // near the end.
  EXPECT_LT(printed.find("\"run_id\""), printed.find("\"agent_id\""));
  EXPECT_NE(printed.find("\"user_request\": null"), std::string::npos);
}

TEST(ApprovalRecords, OneBadItemMakesTheWholeListUnreadable) {
  EXPECT_TRUE(read_answer<ApprovalList>("[" + view("[]", R"(,"from_newer_relay":{"a":[1]})") + "]"));
  // The row of eight elements stops after `user_request`, so later fields such as `flags` have no
  // value. In the next case the row is short as well, but its item is read first and lacks the
  // fourth element, so the fault names `ApprovalItem` with length 3. Likewise 9.5 is refused as a
  // `run_id` before the missing keys count.
  for (const ReadCase& c : {
           ReadCase{"[" + view(R"([{"id":3,"name":"gh","collection":"dev"}])") + "]", "missing field `environment`"},
           ReadCase{"[" + view("[]", R"(,"cwd":"/a","cwd":"/b")") + "]", "duplicate field `cwd`"},
           ReadCase{"[" + view("[]", R"(,"user_request":5)") + "]", "invalid type: integer `5`, expected a string"},
           ReadCase{R"([{"run_id":9}])", "missing field `agent_id`"},
           ReadCase{R"([[9,2,"ci","",[],["ls"],"p",null]])",
                    "invalid length 8, expected struct ApprovalView with 13 elements"},
           ReadCase{R"([[9,2,"ci","",[[3,"gh","dev"]]]])",
                    "invalid length 3, expected struct ApprovalItem with 4 elements"},
           ReadCase{R"(["x"])", "invalid type: string \"x\", expected struct ApprovalView"},
           ReadCase{R"([{"run_id":9.5}])", "invalid type: floating point `9.5`, expected u64"},
       }) {
    EXPECT_EQ(fault_words(read_answer<ApprovalList>(c.input)), c.fault) << c.input;
  }
  EXPECT_TRUE(read_answer<ApprovalList>("[]")->empty());
}

}  // namespace
}  // namespace tovrel_relay::api
