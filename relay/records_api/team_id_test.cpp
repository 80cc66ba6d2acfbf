/*
 * Checks the one accepted form of a team id, first by parsing and then inside a record, where a
 * bad id fails the whole read.
 */
#include "relay/ids/ids.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/joins.hpp"
#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::ids {
namespace {

TEST(RelayIds, TeamIdsHaveOneForm) {
  EXPECT_TRUE(TeamId::parse("t_abcdefgh27"));
  // In order: one character short, one too long, a capital, the digits 1 and 8, another prefix,
  // and empty text.
  for (const char* text : {"t_abcdefgh2", "t_abcdefgh271", "t_Abcdefgh27", "t_abcdefgh18", "x_abcdefgh27", ""}) {
    EXPECT_FALSE(TeamId::parse(text)) << text;
  }
}

TEST(RelayIds, ATeamIdOfAnotherFormFailsTheRecordThatHoldsIt) {
  using api::testing::fault_of;
  const std::string tail = R"(,"team":"T","safety":"a b","expires_at":1,"by":"ann"})";
  EXPECT_TRUE(api::read_answer<api::Pending>(R"({"id":1,"team_id":"t_abcdefgh27")" + tail));
  // Column 25 is the closing quote of the id: 18 characters come before the value, which takes 7.
  EXPECT_EQ(fault_of(api::read_answer<api::Pending>(R"({"id":1,"team_id":"t_ABC")" + tail)), "not a team id at line 1 column 25");
  EXPECT_EQ(fault_of(api::read_answer<api::Pending>(R"({"id":1,"team_id":7)" + tail)),
            "invalid type: integer `7`, expected a string at line 1 column 19");
}

}  // namespace
}  // namespace tovrel_relay::ids
