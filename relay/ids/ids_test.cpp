/*
 * Checks the exact text form of team ids, their random generation and JSON reading, and the
 * decimal form of the numeric ids.
 */
#include "relay/ids/ids.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tovrel_relay::ids {
namespace {

using tovrel::json::Json;

TEST(TeamId, ParsesExactlyTheTwelveByteForm) {
  struct Case {
    const char* text;
    bool parses;
  };
  // The alphabet's digits run from 2 to 7, so an ending of 27 parses while 28 and 01 do not. Upper
  // case, a trailing space and lengths of 11 or 13 fail too.
  const Case cases[] = {
      {"t_abcdefgh23", true},   {"t_abcdefgh27", true},   {"t_abcdefgh28", false},  {"t_abcdefgh01", false},
      {"t_ABCDEFGH23", false},  {"t_abcdefgh2", false},   {"t_abcdefgh234", false}, {"t_abcdefgh23 ", false},
      {"u_abcdefgh23", false},  {"t-abcdefgh23", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TeamId::parse(c.text).has_value(), c.parses) << c.text;
}

TEST(TeamId, GeneratedIdsParse) {
  for (int i = 0; i < 200; ++i) {
    auto id = TeamId::generate();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->str().size(), 12u);
    EXPECT_TRUE(TeamId::parse(id->str()));
  }
}

TEST(TeamId, JsonReadingSaysNotATeamIdOnlyForStrings) {
  auto bad = team_id_from_json(Json("t_abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a team id");
  // A number fails earlier, in the text reader, and keeps that reader's own error.
  auto number = team_id_from_json(Json(5));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message, "not a team id");
  EXPECT_EQ(to_json(*TeamId::parse("t_abcdefgh23")), Json("t_abcdefgh23"));
}

TEST(IntIds, ShowAsPlainDecimalNumbers) {
  EXPECT_EQ(CollectionId(0).str(), "0");
  EXPECT_EQ(AgentId(42).str(), CollectionId(42).str());
  // The largest 64-bit value shows that no signed conversion happens on the way.
  EXPECT_EQ(RunId(std::numeric_limits<std::uint64_t>::max()).str(), "18446744073709551615");
  EXPECT_EQ(to_json(ItemId(7)), Json(7u));
}

}  // namespace
}  // namespace tovrel_relay::ids
