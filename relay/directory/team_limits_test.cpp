/*
 * Pins down the bounds, the stored column text, the JSON shapes that can be read and the connect
 * presets of a team's limits. Changes go from JSON through TeamLimitsUpdate to apply, which
 * validates the merged limits, so a case sees the same refusal a caller would. Whole values are
 * compared where other fields must stay as they were, so an unexpected change in any of them fails
 * the case. Messages and stored text are spelled out in full, so a changed bound, default or
 * wording has to be changed here too.
 */
#include "relay/directory/team_limits.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::directory {
namespace {

using tovrel::json::Json;

TEST(TeamLimits, TheDefaultsOfEveryKindPass) {
  for (TeamKind kind : {TeamKind::operator_, TeamKind::connect, TeamKind::account}) {
    EXPECT_TRUE(TeamLimits::validate(TeamLimits::defaults(kind))) << kind_name(kind);
  }
}

TEST(TeamLimits, BoundsAreInclusiveAndTheFirstBrokenOneIsNamed) {
  struct Case {
    const char* field;
    std::uint64_t value;
    const char* message;  // nullptr: passes
  };
  // The values sit on the edges: for sync_bytes 67108864 passes and 67108865 fails, while 0 passes
  // although 1048575 fails, because 0 is a separate value below the range.
  const Case cases[] = {
      {"sync_bytes", 1048575, "sync_bytes must be 0 (no vault sync) or 1048576 to 67108864."},
      {"sync_bytes", 0, nullptr},
      {"sync_bytes", 67108864, nullptr},
      {"sync_bytes", 67108865, "sync_bytes must be 0 (no vault sync) or 1048576 to 67108864."},
      {"question_bytes", 268435456, nullptr},
      {"question_bytes", 268435457, "question_bytes must be 1048576 to 268435456."},
      {"feed_bytes", 1048576, nullptr},
      {"feed_bytes", 1048575, "feed_bytes must be 1048576 to 67108864."},
      {"agent_requests", 225, "agent_requests must be 1 to 224."},
      {"items", 1000001, "items must be 0 to 1000000."},
      {"device_open_questions", 0, "device_open_questions must be 1 to 1000."},
      {"feed_actions_per_hour", 0, "feed_actions_per_hour must be 1 to 1000000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    TeamLimitsUpdate update;
    auto parsed = TeamLimitsUpdate::from_json(Json{{c.field, c.value}});
    ASSERT_TRUE(parsed);
    // The other seventeen fields keep their in-class defaults, which are within bounds, so a
    // refusal can only come from the field under test.
    auto result = apply(TeamLimits{}, *parsed);
    if (c.message == nullptr) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, "invalid_request");
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  // Both fields are out of range; members comes first in field order, so its message is the one
  // returned.
  TeamLimits two;
  two.members = 0;
  two.items = 2000000;
  EXPECT_EQ(TeamLimits::validate(two).error().message, "members must be 1 to 1000000.");
}

TEST(TeamLimits, AnUpdateReplacesOnlyItsFieldsAndARefusalKeepsTheOldLimits) {
  const TeamLimits connect = TeamLimits::defaults(TeamKind::connect);
  auto ten = apply(connect, *TeamLimitsUpdate::from_json(Json{{"members", 10}}));
  ASSERT_TRUE(ten);
  TeamLimits expected = connect;
  expected.members = 10;
  EXPECT_EQ(*ten, expected);
  EXPECT_FALSE(apply(connect, *TeamLimitsUpdate::from_json(Json{{"sync_transfers", 9}})));
  EXPECT_EQ(connect, TeamLimits::defaults(TeamKind::connect));
}

TEST(TeamLimits, StoredTextLeavesOutDefaultsAndReadsBackForItsKind) {
  // The nine question and feed fields equal their defaults and are left out, while the other nine
  // are written even though they hold defaults too.
  EXPECT_EQ(*TeamLimits::stored_json(TeamLimits{}, TeamKind::operator_),
            R"({"agent_requests":56,"agents":100,"items":500,"members":50,"pending_runs":50,"runs_per_hour":1000,)"
            R"("sync_bytes":67108864,"sync_pushes_per_hour":600,"sync_transfers":2})");
  const TeamLimits connect = TeamLimits::defaults(TeamKind::connect);
  const auto text = TeamLimits::stored_json(connect, TeamKind::connect);
  ASSERT_TRUE(text);
  // A NULL column gives a connect team question_bytes 8388608, as checked below, so the 2097152 of
  // defaults(connect) has to be written out to survive the round trip.
  EXPECT_NE(text->find("\"question_bytes\":2097152"), std::string::npos);
  EXPECT_EQ(text->find("feed"), std::string::npos);
  // Searching for the bare word also covers member_open_questions and device_open_questions.
  EXPECT_EQ(text->find("open_questions"), std::string::npos);
  EXPECT_EQ(TeamLimits::from_stored(*text, TeamKind::connect), connect);

  auto null_column = TeamLimits::from_stored(std::nullopt, TeamKind::connect);
  ASSERT_TRUE(null_column);
  TeamLimits expected;
  expected.feed_bytes = 1048576;
  EXPECT_EQ(*null_column, expected);
  // An array, an unknown key and text that is not JSON each fail the read instead of falling back
  // to the defaults.
  EXPECT_FALSE(TeamLimits::from_stored(std::string("[]"), TeamKind::operator_));
  EXPECT_FALSE(TeamLimits::from_stored(std::string(R"({"seats":3})"), TeamKind::operator_));
  EXPECT_FALSE(TeamLimits::from_stored(std::string("not json"), TeamKind::operator_));
}

TEST(TeamLimits, JsonReadingRefusesUnknownKeysAndWrongTypes) {
  EXPECT_FALSE(TeamLimits::from_json(Json{{"seats", 1}}));
  EXPECT_FALSE(TeamLimits::from_json(Json{{"members", "1"}}));
  EXPECT_FALSE(TeamLimits::from_json(Json{{"members", -1}}));
  auto text = TeamLimits::from_json(Json("x"));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("struct TeamLimits"), std::string::npos);
  // An array fills fields by position, here 7 for members and 8 for items, and the rest keep their
  // defaults. Nineteen elements, one more than there are fields, are refused.
  auto array = TeamLimits::from_json(Json::array({7, 8}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->members, 7u);
  EXPECT_EQ(array->items, 8u);
  EXPECT_EQ(array->agents, 100u);
  EXPECT_FALSE(TeamLimits::from_json(Json(std::vector<int>(19, 1))));

  auto update = TeamLimitsUpdate::from_json(Json{{"members", nullptr}, {"items", 3}});
  ASSERT_TRUE(update);
  // Index 0 is members: its null counts as absent, not as 0.
  EXPECT_FALSE(update->fields[0]);
  EXPECT_EQ(update->to_json().dump(), R"({"items":3})");
  EXPECT_EQ(TeamLimitsUpdate{}.to_json().dump(), "{}");
  EXPECT_FALSE(TeamLimitsUpdate::from_json(Json{{"seats", 1}}));
}

TEST(TeamLimits, ConnectPresetsAreRecognised) {
  TeamLimits l = TeamLimits::defaults(TeamKind::connect);
  EXPECT_TRUE(TeamLimits::is_connect_preset(l, 0));
  EXPECT_TRUE(TeamLimits::is_connect_preset(l, 5242880));
  l.sync_pushes_per_hour = 600;
  EXPECT_TRUE(TeamLimits::is_connect_preset(l, 0));
  // Now the second argument decides: sync_bytes 1048576 matches a preset size of 1048576 but not
  // one of 0.
  l.sync_bytes = 1048576;
  EXPECT_FALSE(TeamLimits::is_connect_preset(l, 0));
  EXPECT_TRUE(TeamLimits::is_connect_preset(l, 1048576));
  l.members = 2;
  EXPECT_FALSE(TeamLimits::is_connect_preset(l, 1048576));
}

}  // namespace
}  // namespace tovrel_relay::server::directory
