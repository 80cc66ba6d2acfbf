/*
 * Checks how the audit log and an agent's access view are read and written, by comparing whole
 * texts and exact fault words. Each writer has its own key order: answer text sorts the keys at
 * every depth, while the indented print follows the order in `fields()`. Reading skips unknown
 * keys in these records, yet still refuses duplicates, missing required fields and values out of
 * range. Where a table of cases is used, the input is streamed on failure so that the failing row
 * can be told apart.
 */
#include "relay/records_api/audit_access.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_of;
using testing::fault_words;
using testing::ReadCase;

TEST(AuditRecords, EntriesKeepTheirDetailWhateverItHolds) {
  auto page = read_answer<AuditPage>(
      R"([{"id":1,"at":2,"actor":"member:1","action":"policy_changed","detail":{"policy":{"mode":"ask"},"collection_id":3}},)"
      R"({"id":2,"at":3,"actor":"agent:4","action":"run","run_id":null,"detail":null,"x":{"y":[]}}])");
  ASSERT_TRUE(page) << page.error().message;
  // Entry one has no `run_id` key and entry two has a null one; both read as no run, and both go
  // out again without the key.
  EXPECT_FALSE((*page)[0].run_id);
  EXPECT_EQ((*page)[0].detail["collection_id"], 3);
  EXPECT_TRUE((*page)[1].detail.is_null());
  EXPECT_EQ(answer_text(*page),
            R"([{"action":"policy_changed","actor":"member:1","at":2,"detail":{"collection_id":3,"policy":{"mode":"ask"}},"id":1},)"
            R"({"action":"run","actor":"agent:4","at":3,"detail":null,"id":2}])");
  EXPECT_EQ(to_value(*page).dump(), answer_text(*page));
  (*page)[1].run_id = ids::RunId{8};
  // With a run set, `run_id` appears, and it stands between `action` and `detail` as in
  // `fields()`, not where sorting would put it.
  EXPECT_EQ(indented(AuditPage{(*page)[1]}),
            "[\n  {\n    \"id\": 2,\n    \"at\": 3,\n    \"actor\": \"agent:4\",\n    \"action\": \"run\",\n"
            "    \"run_id\": 8,\n    \"detail\": null\n  }\n]");
  // A detail object lists its keys in byte order in the print too.
  EXPECT_NE(indented(AuditPage{(*page)[0]}).find("\"detail\": {\n      \"collection_id\": 3,\n      \"policy\": {\n"),
            std::string::npos);
  for (const ReadCase& c : {
           // A null `detail` is accepted but a missing one is not, so the key itself is required.
           ReadCase{R"([{"id":1,"at":2,"actor":"a","action":"b"}])", "missing field `detail`"},
           ReadCase{R"([[1,2,"a","b",null]])", "invalid length 5, expected struct AuditEntry with 6 elements"},
           ReadCase{R"([[1,2,"a","b"]])", "invalid length 4, expected struct AuditEntry with 6 elements"},
           ReadCase{R"([{"id":1,"at":2,"actor":"a","action":"b","detail":[1,2,]}])", "trailing comma"},
           ReadCase{R"([{"id":1,"at":2,"actor":"a","action":"b","detail":[1,2,}])", "expected value"},
       }) {
    EXPECT_EQ(fault_words(read_answer<AuditPage>(c.input)), c.fault) << c.input;
  }
  EXPECT_TRUE(read_answer<AuditPage>(R"([[1,2,"a","b",null,{}]])"));
  // The 127 brackets sit inside the page array and the entry object, so the text nests 129 levels
  // deep.
  const std::string deep = R"([{"id":1,"at":2,"actor":"a","action":"b","detail":)" + std::string(127, '[') +
                           std::string(127, ']') + "}]";
  EXPECT_EQ(fault_words(read_answer<AuditPage>(deep)), "recursion limit exceeded");
}

// Builds a view with one item around the given rule text. `extra` lands right after the rule,
// inside the item, so it has to begin with its own comma.
std::string access(const std::string& rule, const std::string& extra = "") {
  return R"({"agent_id":1,"agent":"ci","member":"ann","note":"n","items":[{"item_id":4,"item_name":"gh",)"
         R"("collection":"dev","env_name":"GH","hosts":["github.com"],"environment":"production",)"
         R"("base_url_vars":["TOVREL_BASE_GH"],"approval":"a","rule":)" +
         rule + extra + "}]}";
}

TEST(AccessRecords, AnAccessViewReadsPastWhatANewerRelayAdds) {
  auto read = read_answer<AccessView>(access("{}", R"(,"tier":1)"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->items[0].rule, ExecRule{});
  // The rule is strict where it is a body, but inside this answer a key that a newer relay
  // adds to it must not make every older client's access list unreadable.
  auto newer_rule = read_answer<AccessView>(access(R"({"instruction":"i","allowed_hosts":["x"]})"));
  ASSERT_TRUE(newer_rule) << newer_rule.error().message;
  EXPECT_EQ(newer_rule->items[0].rule.instruction, "i");
  // Leniency covers unknown keys only. A repeated key, a null in place of the rule object, a
  // negative count and a missing list are still faults inside an answer.
  for (const ReadCase& c : {
           ReadCase{access(R"({"instruction":"i","instruction":"j"})"), "duplicate field `instruction`"},
           ReadCase{access("null"), "invalid type: null, expected struct ExecRule"},
           ReadCase{access(R"({"max_runs_per_hour":-1})"), "invalid value: integer `-1`, expected u32"},
           ReadCase{R"({"agent_id":1,"agent":"ci","member":"ann","note":"n"})", "missing field `items`"},
       }) {
    EXPECT_EQ(fault_words(read_answer<AccessView>(c.input)), c.fault) << c.input;
  }
}

TEST(AccessRecords, AnAccessViewGoesOutSortedAtEveryDepth) {
  const AccessView empty{ids::AgentId{1}, "ci", "ann", {}, std::string(kAccessNoteNoGrant)};
  EXPECT_EQ(answer_text(empty),
            R"({"agent":"ci","agent_id":1,"items":[],"member":"ann","note":"No collection is granted to your member yet. )"
            R"(Ask the owner for a grant."})");
  EXPECT_TRUE(read_answer<AccessView>(answer_text(empty))->items.empty());
  // The rule is filled by position: one allowed prefix, no forbidden words, no expiry, 5 runs per
  // hour and an empty instruction.
  const AccessView one{ids::AgentId{1}, "ci", "ann",
                       {AccessItem{ids::ItemId{4}, "gh", "dev", "GH", {"github.com"}, "production", {"TOVREL_BASE_GH"},
                                   "a", ExecRule{{"gh "}, {}, std::nullopt, 5, ""}}},
                       std::string(kAccessNote)};
  // Sorting reaches into the rule, so `expires_at` comes before `forbidden_words` here, the
  // reverse of their declared order. Only the start is compared; `member` and `note` follow it.
  EXPECT_TRUE(answer_text(one).starts_with(
            R"({"agent":"ci","agent_id":1,"items":[{"approval":"a","base_url_vars":["TOVREL_BASE_GH"],"collection":"dev",)"
            R"("env_name":"GH","environment":"production","hosts":["github.com"],"item_id":4,"item_name":"gh",)"
            R"("rule":{"allowed_prefixes":["gh "],"expires_at":null,"forbidden_words":[],"instruction":"",)"
            R"("max_runs_per_hour":5}}],)"));
  EXPECT_EQ(to_value(one).dump(), answer_text(one));
  const std::string printed = indented(one);
  // `approval` sorts before `item_id` but is declared after it, so this order shows that the print
  // does not sort.
  EXPECT_LT(printed.find("\"item_id\""), printed.find("\"approval\""));
  EXPECT_LT(printed.find("\"forbidden_words\""), printed.find("\"expires_at\""));
  auto back = read_answer<AccessView>(answer_text(one));
  ASSERT_TRUE(back) << fault_of(back);
  EXPECT_EQ(back->items[0].rule.max_runs_per_hour, 5u);
}

}  // namespace
}  // namespace tovrel_relay::api
