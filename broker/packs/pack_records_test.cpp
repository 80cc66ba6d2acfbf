// Pack records in their two JSON forms, copies and equality.
#include <gtest/gtest.h>

#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {
namespace {

using nlohmann::json;

// Turns a result into text, so that a case which wrongly succeeds shows up as "ok" in the failure
// output.
template <class T>
std::string error_or_ok(const Read<T>& r) {
  return r ? std::string("ok") : r.error();
}

TEST(PackRecords, ArrayFormReadsWithDefaultsAndExactLengths) {
  auto two = read_flag_rule(json::parse(R"(["r", "data_loss"])"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->id, "r");
  EXPECT_EQ(two->flag, "data_loss");
  EXPECT_FALSE(two->dry_run);
  EXPECT_FALSE(two->note);
  EXPECT_TRUE(two->when.is_empty());

  struct Case {
    const char* record;
    const char* text;
    std::string error;
  };
  // Each `error` is only a part of the expected message, so "u64" is enough for the number cases.
  // `record` selects the reader, and any name other than the first three goes to read_matcher.
  const std::vector<Case> cases = {
      {"flag", R"(["r"])", "invalid length 1, expected struct FlagRule with 5 elements"},
      {"flag", R"(["r", "f", null, null, {}, 1])", "invalid length 6, expected fewer elements in array"},
      {"safe", R"([null])", "invalid type: null, expected a string"},
      {"operands", R"([])", "invalid length 1, expected struct OperandMatch with 10 elements"},
      {"operands", R"([false, null, null, null, 1, null, null, null, false])",
       "invalid length 9, expected struct OperandMatch with 10 elements"},
      {"matcher", "\"git\"", "invalid type: string \"git\", expected struct Matcher"},
      {"flag", R"({"id": "r", "flag": "f", "when": null})", "invalid type: null, expected struct Matcher"},
      {"flag", R"({"id": "r", "flag": "f", "dry_run": "Skip"})", "unknown variant `Skip`, expected `skip` or `skip_with_n`"},
      {"flag", R"({"id": "r"})", "missing field `flag`"},
      {"matcher", R"({"programs": ["git"]})", "unknown field `programs`"},
      {"matcher", R"({"operands": {"as_written": null, "min": 1}})", "invalid type: null, expected a boolean"},
      {"matcher", R"({"arg_count": -1})", "u64"},
      {"matcher", R"({"arg_count": 1.5})", "u64"},
      {"matcher", R"({"sql": "deletes"})", "unknown variant `deletes`"},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.text);
    const std::string r = c.record;
    std::string got;
    if (r == "flag") {
      got = error_or_ok(read_flag_rule(v));
    } else if (r == "safe") {
      got = error_or_ok(read_safe_rule(v));
    } else if (r == "operands") {
      got = error_or_ok(read_operand_match(v));
    } else {
      got = error_or_ok(read_matcher(v));
    }
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave: " << got;
  }

  auto safe = read_safe_rule(json::parse(R"(["s", null])"));
  ASSERT_TRUE(safe);
  EXPECT_FALSE(safe->note);
  auto script = read_script_match(json::parse(R"([["test"]])"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->base, Texts{"test"});
  EXPECT_TRUE(script->not_contains.empty());
  // Null stands for absent in every position, so forty of them make the empty matcher, while
  // thirty-nine fail on length although no value is missing.
  auto nulls = read_matcher(json(std::vector<json>(40, nullptr)));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_TRUE(nulls->is_empty());
  EXPECT_FALSE(read_matcher(json(std::vector<json>(39, nullptr))));
  // Null is fine for the optional `trim_start`, in contrast to the `as_written` case above.
  EXPECT_TRUE(read_matcher(json::parse(R"({"operands": {"trim_start": null, "min": 1}})")));
  auto enum_object = read_flag_rule(json::parse(R"({"id": "r", "flag": "f", "dry_run": {"skip_with_n": null}})"));
  ASSERT_TRUE(enum_object) << enum_object.error();
  EXPECT_EQ(enum_object->dry_run, DryRun::skip_with_n);
}

TEST(PackRecords, BothFormsMixAndReadTheSame) {
  json array_matcher = json(std::vector<json>(40, nullptr));
  // Position 5 is `subcommand` in the matcher's table, which makes this array equal to the object
  // form below.
  array_matcher[5] = json::array({"push"});
  auto from_array = read_flag_rule(json{{"id", "r"}, {"flag", "f"}, {"when", array_matcher}});
  auto from_object = read_flag_rule(json::parse(R"({"id": "r", "flag": "f", "when": {"subcommand": ["push"]}})"));
  ASSERT_TRUE(from_array && from_object);
  EXPECT_EQ(*from_array, *from_object);
  // One list holds an array-form and an object-form condition, since the form is chosen anew for
  // each value.
  auto mixed = read_matcher(json{{"any_of", json::array({array_matcher, json::parse(R"({"any_arg": ["-f"]})")})}});
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->any_of->size(), 2u);
}

TEST(PackRecords, EqualityIsExactAndCopiesAreIndependent) {
  auto m = [](const char* text) { return *read_matcher(json::parse(text)); };
  // A present but empty list is still a condition, so this matcher is not the empty one.
  EXPECT_NE(m(R"({"program": []})"), Matcher{});
  EXPECT_NE(m(R"({"program": ["a", "b"]})"), m(R"({"program": ["b", "a"]})"));
  EXPECT_NE(m(R"({"program": ["git"]})"), m(R"({"program": ["Git"]})"));
  // Two chains that end in the same condition but differ in length are unequal; a double "not" is
  // not simplified away.
  EXPECT_NE(m(R"({"not": {"not": {"any_arg": ["x"]}}})"), m(R"({"not": {"any_arg": ["x"]}})"));
  EXPECT_EQ(m(R"({"not": {"not": {"any_arg": ["x"]}}})"), m(R"({"not": {"not": {"any_arg": ["x"]}}})"));
  TextPattern empty_equals;
  empty_equals.equals = Texts{};
  EXPECT_NE(empty_equals, TextPattern{});

  std::optional<Matcher> source = m(R"({"any_of": [{"any_arg": ["-f"]}], "not": {"subcommand": ["x"]}})");
  // Taken before the source is destroyed, to have something to compare the copy with.
  const Matcher expected = *source;
  Matcher copy = *source;
  // Destroys the source with its `any_of` list and "not" box; the copy still has to compare equal,
  // which needs deep copies of both.
  source.reset();
  EXPECT_EQ(copy, expected);
}

TEST(PackRecords, DeepNestingIsRefusedNotACrash) {
  std::string deep;
  // Far beyond the limit of 64, so the reader has to give up early instead of recursing through
  // all 10000 levels.
  for (int i = 0; i < 10000; ++i) deep += R"({"not": )";
  deep += "{}";
  for (int i = 0; i < 10000; ++i) deep += "}";
  auto r = read_matcher(json::parse(deep));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested"), std::string::npos);
  std::string ok;
  // Fifty `any_of` levels and the innermost condition make 51 nested matchers, which stays within
  // the limit of 64.
  for (int i = 0; i < 50; ++i) ok += R"({"any_of": [)";
  ok += R"({"any_arg": ["x"]})";
  for (int i = 0; i < 50; ++i) ok += "]}";
  EXPECT_TRUE(read_matcher(json::parse(ok)));
}

}  // namespace
}  // namespace tovrel::broker::packs
