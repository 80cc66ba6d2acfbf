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

}  // namespace
}  // namespace tovrel::json
