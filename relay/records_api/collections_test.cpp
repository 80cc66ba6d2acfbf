/*
 * Checks the policy in its three settings: as a request body, as stored text and as part of an
 * answer. The same record behaves differently in each. A body or a stored text with an unknown key
 * does not read, while inside a collection view such a key is skipped. Stored text keeps the
 * declared key order and answers sort it, so the expected texts differ for equal policies.
 */
#include "relay/records_api/collections.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_words;
using testing::ReadCase;

// In declared order, with both absent limits written as null. A change to the order of `fields()`
// or to a default changes this text, and with it what gets stored.
constexpr std::string_view kDefaultText =
    R"({"mode":"bouncer","rule":{"allowed_prefixes":[],"forbidden_words":[],"expires_at":null,"max_runs_per_hour":null,"instruction":""}})";

TEST(CollectionRecords, APolicyDefaultsEveryKey) {
  // The array forms leave trailing fields to their defaults: `[]` gives neither mode nor rule, and
  // the inner `[]` of the last text is a rule with none of its five fields.
  for (const char* text : {"{}", "[]", R"({"rule":{}})", R"(["bouncer"])", R"(["bouncer",[]])"}) {
    auto read = read_body<Policy>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, Policy{}) << text;
  }
  EXPECT_EQ(read_body<Policy>(R"({"mode":"ask"})")->mode, PolicyMode::ask);
  // Null is a value for the two optional limits and reads as no limit; the strings and lists below
  // refuse it.
  auto rule = read_body<Policy>(R"({"rule":{"forbidden_words":["rm"],"max_runs_per_hour":null,"expires_at":5}})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->rule.forbidden_words, std::vector<std::string>{"rm"});
  EXPECT_EQ(rule->rule.expires_at, 5u);
  for (const ReadCase& c : {
           // A default stands in for a missing key, never for a null one. Mode words match by
           // exact case, and 4294967296 is one more than a u32 can hold.
           ReadCase{R"({"mode":null})", "expected value"},
           ReadCase{R"({"mode":"Ask"})", "unknown variant `Ask`, expected `bouncer` or `ask`"},
           ReadCase{R"({"mode":"ask","owner":"x"})", "unknown field `owner`, expected `mode` or `rule`"},
           ReadCase{R"({"rule":{"prefixes":[]}})",
                    "unknown field `prefixes`, expected one of `allowed_prefixes`, `forbidden_words`, `expires_at`, "
                    "`max_runs_per_hour`, `instruction`"},
           ReadCase{R"({"rule":{"instruction":null}})", "invalid type: null, expected a string"},
           ReadCase{R"({"rule":{"allowed_prefixes":null}})", "invalid type: null, expected a sequence"},
           ReadCase{R"({"rule":{"max_runs_per_hour":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
           ReadCase{R"({"rule":null})", "invalid type: null, expected struct ExecRule"},
           ReadCase{R"({"mode":"ask","mode":"ask"})", "duplicate field `mode`"},
       }) {
    EXPECT_EQ(fault_words(read_body<Policy>(c.input)), c.fault) << c.input;
  }
}

TEST(CollectionRecords, ThePolicyIsStoredAsItsCompactTextAndAStrangeTextAsksTheOwner) {
  EXPECT_EQ(stored_text(Policy{}), kDefaultText);
  Policy ask{PolicyMode::ask, ExecRule{{"git "}, {"--force"}, 99, 3, "be careful"}};
  EXPECT_EQ(stored_text(ask),
            R"({"mode":"ask","rule":{"allowed_prefixes":["git "],"forbidden_words":["--force"],"expires_at":99,)"
            R"("max_runs_per_hour":3,"instruction":"be careful"}})");
  EXPECT_EQ(stored_policy(stored_text(ask)), ask);
  EXPECT_EQ(stored_policy(kDefaultText), Policy{});
  // The first text names a valid mode, bouncer, and still gives ask because of its extra key. The
  // others are empty, cut short, or name an unknown mode.
  for (const char* damaged : {R"({"mode":"bouncer","extra":1})", "", "{", R"({"mode":"later"})"}) {
    EXPECT_EQ(stored_policy(damaged), (Policy{PolicyMode::ask, ExecRule{}})) << damaged;
  }
}

TEST(CollectionRecords, CreateBodiesAlwaysCarryTheWholePolicy) {
  auto read = read_body<CollectionCreate>(R"({"name":"prod"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->policy, Policy{});
  // The body that was read had no policy, yet the written one spells out every default, so the
  // receiver does not depend on its own defaults.
  EXPECT_EQ(compact(*read), R"({"name":"prod","policy":)" + std::string(kDefaultText) + "}");
  EXPECT_TRUE(read_body<CollectionCreate>(R"(["prod"])"));
  EXPECT_EQ(fault_words(read_body<CollectionCreate>(R"({"policy":{}})")), "missing field `name`");
  // Both records are strict, so an unknown key is refused inside the nested policy as well.
  EXPECT_EQ(fault_words(read_body<CollectionCreate>(R"({"name":"prod","policy":{"mode":"ask","x":1}})")),
            "unknown field `x`, expected `mode` or `rule`");
}

TEST(CollectionRecords, ViewsGoOutSortedAndSkipWhatANewerRelayAdds) {
  const CollectionView view{ids::CollectionId{3}, "prod", Policy{}, 0, 7};
  // The rule's keys are sorted here, with `expires_at` ahead of `forbidden_words`, unlike in the
  // stored text of the same policy.
  EXPECT_EQ(answer_text(view),
            R"({"created_at":7,"id":3,"item_count":0,"name":"prod","policy":{"mode":"bouncer","rule":)"
            R"({"allowed_prefixes":[],"expires_at":null,"forbidden_words":[],"instruction":"","max_runs_per_hour":null}}})");
  EXPECT_EQ(to_value(view).dump(), answer_text(view));
  const std::string printed = indented(CollectionList{view});
  EXPECT_LT(printed.find("\"id\""), printed.find("\"name\""));
  EXPECT_LT(printed.find("\"policy\""), printed.find("\"item_count\""));
  EXPECT_LT(printed.find("\"allowed_prefixes\""), printed.find("\"expires_at\""));
  // Eight spaces: the view's keys stand at four inside the list, the policy's at six and the
  // rule's at eight. Empty lists stay on one line.
  EXPECT_NE(printed.find("\"forbidden_words\": [],\n        \"expires_at\": null,"), std::string::npos) << printed;

  // Inside an answer a newer relay's keys are skipped at every depth, policy and rule too.
  auto newer = read_answer<CollectionView>(
      R"({"id":3,"name":"prod","policy":{"mode":"ask","tier":2,"rule":{"instruction":"i","hosts_only":true}},)"
      R"("item_count":1,"created_at":7,"colour":"red"})");
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_EQ(newer->policy.mode, PolicyMode::ask);
  EXPECT_EQ(newer->policy.rule.instruction, "i");
  // A duplicate key inside the nested policy is still a fault, although unknown keys there are
  // skipped.
  EXPECT_EQ(fault_words(read_answer<CollectionView>(
                R"({"id":3,"name":"prod","policy":{"mode":"ask","mode":"ask"},"item_count":1,"created_at":7})")),
            "duplicate field `mode`");
  // `policy` has a default in a create body but is required in a view, so an answer without it
  // fails instead of passing for the default policy.
  EXPECT_EQ(fault_words(read_answer<CollectionView>(R"({"id":3,"name":"prod","item_count":1,"created_at":7})")),
            "missing field `policy`");
  // The three values fill `id`, `name` and `policy`; `item_count` and `created_at` have no default
  // to fall back on.
  EXPECT_EQ(fault_words(read_answer<CollectionList>(R"([[3,"prod",{}]])")),
            "invalid length 3, expected struct CollectionView with 5 elements");
}

}  // namespace
}  // namespace tovrel_relay::api
