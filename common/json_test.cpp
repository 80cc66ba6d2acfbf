#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tovrel::json {
namespace {

TEST(StrictJson, DuplicateKeysAreRefusedAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"k":true,"k":false}})", R"([{"v":0},{"w":1,"w":1}])"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "invalid_json");
    EXPECT_NE(r.error().message.find("twice"), std::string::npos) << r.error().message;
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

TEST(StrictJson, MarkingRepeatsKeepsTheLaterValueAndNamesTheKey) {
  auto doc = parse_marking_repeats(R"({"a":1,"b":{"c":"x","c":"y"},"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"], 2);
  EXPECT_TRUE(repeated(*doc, "a"));
  EXPECT_FALSE(repeated(*doc, "b"));
  EXPECT_EQ((*doc)["b"]["c"], "y");
  EXPECT_TRUE(repeated((*doc)["b"], "c"));
  EXPECT_FALSE(parse_marking_repeats(R"({"a":1} {"a":1})"));
}

TEST(StrictJson, SyntaxErrorsAndDepthAreReported) {
  EXPECT_FALSE(parse_strict(R"({"a":)"));
  EXPECT_FALSE(parse_strict(R"({"a":1} x)"));
  EXPECT_FALSE(parse_strict(""));
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nested"), std::string::npos);
  EXPECT_TRUE(parse_strict(std::string(10, '[') + std::string(10, ']')));
}

TEST(StrictJson, BuildsTheSameDocumentAsThePlainParser) {
  const char* text = R"({"v":0,"kind":"run","list":[1,-2,3.5,"x",null,true],"o":{"n":{"m":[]}}})";
  auto r = parse_strict(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::parse(text));
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_line(*ordered), R"({"z":1,"a":2})");
}

TEST(StrictJson, TypedReadsRefuseWrongTypes) {
  const Json doc = Json::parse(R"({"s":"x","n":5,"b":true,"f":1.5,"big":18446744073709551615,"nul":null})");
  EXPECT_EQ(*get_string(doc, "s"), "x");
  EXPECT_EQ(*get_int(doc, "n"), 5);
  EXPECT_EQ(*get_bool(doc, "b"), true);
  struct Bad {
    const char* key;
    const char* want;
  };
  for (const Bad& b : {Bad{"n", "a text"}, Bad{"missing", "a text"}}) {
    auto r = get_string(doc, b.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_input");
    EXPECT_EQ(r.error().message, std::string("The field \"") + b.key + "\" must be " + b.want + ".");
  }
  EXPECT_FALSE(get_int(doc, "f"));
  EXPECT_FALSE(get_int(doc, "big"));
  EXPECT_FALSE(get_bool(doc, "n"));
  EXPECT_EQ(*get_optional_string(doc, "nul"), std::nullopt);
  EXPECT_EQ(*get_optional_int(doc, "missing"), std::nullopt);
  EXPECT_FALSE(get_optional_bool(doc, "s"));
  EXPECT_TRUE(refuse_unknown_fields(doc, {"s", "n", "b", "f", "big", "nul"}));
  EXPECT_FALSE(refuse_unknown_fields(doc, {"s"}));
}

TEST(StrictJson, LaterValueWinsOnlyInTheNamedMapMember) {
  struct Case {
    const char* text;
    bool reads;
    const char* kept;  // the value of params.a when it reads
  };
  for (const Case& c : {
           Case{R"({"params":{"a":"1","b":"x","a":"2"}})", true, "2"},
           Case{R"({"x":{"params":{"a":"1","a":{"n":1},"a":"3"}}})", true, "3"},
           Case{R"({"params":{"a":"1"},"params":{"a":"2"}})", false, nullptr},    // the record itself
           Case{R"({"params":{"a":{"k":1,"k":2}}})", false, nullptr},             // an object inside the map
           Case{R"({"other":{"a":"1","a":"2"}})", false, nullptr},
           Case{R"({"params":[{"a":"1","a":"2"}]})", false, nullptr},             // not the member's own value
       }) {
    auto r = parse_strict(c.text, kDefaultMaxDepth, "params");
    ASSERT_EQ(r.has_value(), c.reads) << c.text;
    if (!c.reads) continue;
    const Json& params = r->contains("params") ? (*r)["params"] : (*r)["x"]["params"];
    EXPECT_EQ(params["a"], c.kept) << c.text;
    EXPECT_EQ(params.size(), params.contains("b") ? 2u : 1u) << c.text;
  }
  EXPECT_FALSE(parse_strict(R"({"params":{"a":"1","a":"2"}})"));
}

// Reads {"s":..., "n":..., "o":...} where s is required, n and o optional.
struct Read {
  std::string s;
  std::optional<std::uint64_t> n;
  std::optional<std::string> o;
};

Result<Read> read(std::string_view text, RecordReader::Listed listed) {
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  RecordReader r(*doc, "rec", {"s", "n", "o"}, "bad_rec", listed);
  Read out{r.text("s"), r.optional_u64("n"), r.optional_text("o")};
  if (auto status = r.finish(); !status) return fail(status.error());
  return out;
}

TEST(RecordReader, RefusesWhatTheRecordDoesNotAllowWithANamedFault) {
  using Listed = RecordReader::Listed;
  struct Case {
    const char* text;
    Listed listed;
    const char* fault;  // nullptr: reads
  };
  for (const Case& c : {
           Case{R"({"s":"x"})", Listed::may_be_absent, nullptr},
           Case{R"({"s":"x","n":null,"o":null})", Listed::may_be_absent, nullptr},
           Case{R"({"s":"x","n":7,"o":"y"})", Listed::must_be_present, nullptr},
           Case{R"({"s":"x","n":null,"o":null})", Listed::must_be_present, nullptr},
           Case{R"({"s":"x","n":null})", Listed::must_be_present, "rec lacks \"o\""},
           Case{R"([1])", Listed::may_be_absent, "rec must be a JSON object"},
           Case{R"({"s":"x","z":1})", Listed::may_be_absent, "rec has the unknown member \"z\""},
           Case{R"({"n":1})", Listed::may_be_absent, "rec lacks \"s\""},
           Case{R"({"s":null})", Listed::may_be_absent, "rec lacks \"s\""},
           Case{R"({"s":1})", Listed::may_be_absent, "rec.s: must be a string"},
           Case{R"({"s":"x","n":-0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":7.0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":7e0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":18446744073709551616})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           // The first fault is the one reported.
           Case{R"({"s":2,"n":"x","o":3})", Listed::may_be_absent, "rec.s: must be a string"},
       }) {
    auto r = read(c.text, c.listed);
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, "bad_rec");
    EXPECT_EQ(r.error().message, c.fault) << c.text;
  }
  auto full = read(R"({"o":"y","n":18446744073709551615,"s":"x"})", RecordReader::Listed::may_be_absent);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->s, "x");
  EXPECT_EQ(full->n, 18446744073709551615u);
  EXPECT_EQ(full->o, "y");
}

}  // namespace
}  // namespace tovrel::json
