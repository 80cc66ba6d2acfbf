/*
 * Runs `raw_member` over a table of objects and expects the value's own spelling, or none.
 */
#include "relay/cli/raw_id.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tovrel_relay::cli::raw_id {
namespace {

TEST(RawMember, IsTheTopLevelValueAsWritten) {
  // Among the cases are numbers a parser would rewrite, an "id" inside a nested object or a string
  // before the real one, brackets within strings, an escaped name, and an array as the outer
  // value, which has no members.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", "1e2"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"(  {  "id"  :  -0  ,  "a" : 1 }  )", "-0"},
      {R"({"id":1.50})", "1.50"},
      {R"({"a":{"id":5},"id":"x"})", R"("x")"},
      {R"({"a":"\"id\":7","id":8})", "8"},
      {R"({"id":"a\"}b\\"})", R"("a\"}b\\")"},
      {R"({"\u0069d":"\u00e9"})", R"("\u00e9")"},
      {R"({"params":[1,{"id":2}],"id":[3,"]"]})", R"([3,"]"])"},
      {R"({"idx":1,"id":{"a":[{}]}})", R"({"a":[{}]})"},
      {R"({"id":null})", "null"},
      {"{\"id\"\t:\r\ntrue}", "true"},
      {R"({"a":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
  };
  for (const auto& [text, raw] : cases) {
    // `raw_member` requires text that a strict parser accepts, so a faulty table entry stops the
    // test here.
    ASSERT_TRUE(tovrel::json::parse_strict(text)) << text;
    EXPECT_EQ(raw_member(text, "id"), raw) << text;
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::raw_id
